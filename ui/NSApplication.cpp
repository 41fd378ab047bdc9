/*
 * Ties Qt's event loop to the toolkit's targets and delegates. sharedApplication creates the
 * single object, and init makes the registries that the register functions fill with native
 * handles as keys. Event filters, one shared instance per handler class, catch native events and
 * pass them to the handle functions, which look the handle up and then call a delegate, a button's
 * action or the hint field. An unregistered handle is mostly ignored, but a control whose handler
 * cannot find it ends the process. The main window is kept outside the object, so it can be set
 * before the application exists.
 */
#include "ui/NSApplication.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "foundation/NSValue.h"
#include "foundation/NSWindowDidBecomeKeyNotification.h"
#include "foundation/NSWindowDidResizeNotification.h"
#include "ui/NSButton.h"
#include "ui/NSMenu.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"
#include "ui/QtApplication.h"
#include "ui/QtGuiThread.h"

#include <QAbstractScrollArea>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

QEL_DEFINE_CLASS(NSApplication, QEL_METHOD("terminate:", &NSApplication::terminate))

namespace {

NSApplication* theApplication = nullptr; // lives until the process ends
// The main window, owned here; the holder is never destroyed, so the window
// is not released while the process is ending.
Ref<NSWindow>& theMainWindow = *new Ref<NSWindow>();

// Windows and controls are keyed by pointer value, table views and tab views by handle number. A
// lookup must build the same kind of key as the registration did, or it finds nothing.
Ref<NSValue> pointerKey(const void* handle) {
    return NSValue::valueWithPointer(handle);
}

Ref<NSNumber> numberKey(const void* handle) {
    return NSView::handleNumber(handle);
}

// Sends the window's delegate sel with a notification of that class and
// name, if the delegate implements it.
template <class Notification> void tellWindowDelegate(NSWindow* window, SEL sel, NSString* name) {
    // A null window is accepted, so callers can pass the result of windowForHandle unchecked.
    NSObject* delegate = window ? window->delegate() : nullptr;
    if (!delegate || !delegate->respondsToSelector(sel)) return;
    Ref<NSNotification> note = Notification::notificationWithName_object(name, window);
    delegate->performSelector_withObject(sel, note);
}

// A delegate's answer read as a boolean: any non-zero result is yes.
bool yes(const Ref<NSObject>& answer) {
    // No answer at all counts as no. A number is tested against zero, so 0 is no and 0.5 is yes;
    // an object of another class is yes.
    if (!answer) return false;
    if (auto* n = as<NSNumber>(answer.get())) return n->doubleValue() != 0;
    return true;
}

void desktopBeep() {
    // Without a Qt GUI application the bell character goes to stderr, flushed at once since it
    // carries no newline.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        fputc('\a', stderr);
        fflush(stderr);
        return;
    }
    if (QtGuiThread::isGuiThread()) {
        QApplication::beep();
        return;
    }
    // On another thread the beep is queued to the application's thread and the caller does not
    // wait for it.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QApplication::beep(); }, Qt::QueuedConnection);
}

// The top-level window handler: close, resize and activation.
class QtWindowHandler : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        NSApplication* app = NSApplication::shared();
        auto* widget = qobject_cast<QWidget*>(watched);
        // Only top-level widgets are handled; events of child widgets pass through untouched.
        if (!app || !widget || !widget->isWindow()) return false;
        switch (event->type()) {
        case QEvent::Close:
            if (app->handleClose(widget))
                event->accept();
            else
                event->ignore();
            // True keeps the event from the widget's own close handling, so the accept or ignore
            // chosen above is final.
            return true;
        case QEvent::Resize:
            app->handleResize(widget);
            return false;
        case QEvent::WindowActivate:
            app->handleActivate(widget);
            return false;
        default:
            return false;
        }
    }
};

// Tab page: the hint is emptied when the mouse moves over the page itself.
class QtPageHandler : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove)
            if (NSApplication* app = NSApplication::shared()) app->handleMouseMove(nullptr);
        return false;
    }
};

// Both control handlers find their control by handle; a handled widget that
// is not registered is a broken invariant.
NSControl* controlOrDie(NSApplication* app, QObject* watched) {
    NSControl* control = app->controlForHandle(qobject_cast<QWidget*>(watched));
    if (!control) {
        LogMessage("oops");
        // _Exit need not flush stdio buffers, so the log line is pushed out first.
        fflush(nullptr);
        std::_Exit(1);
    }
    return control;
}

class QtEditHandler : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        NSApplication* app = NSApplication::shared();
        if (!app) return false;
        QEvent::Type type = event->type();
        // Other event types leave before the lookup, so events such as show or paint may reach a
        // field that is not registered yet.
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::MouseMove)
            return false;
        NSControl* control = controlOrDie(app, watched);
        if (type == QEvent::MouseMove) {
            app->handleMouseMove(control);
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        // A true result swallows the key, so the field never sees it.
        return app->handleEditKey(control, key->key(), type == QEvent::KeyPress);
    }
};

class QtListHandler : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseMove) return false;
        NSApplication* app = NSApplication::shared();
        if (!app) return false;
        // A table's mouse moves arrive at its viewport.
        QObject* owner = watched;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(watched->parent()))
            if (area->viewport() == watched) owner = area;
        app->handleMouseMove(controlOrDie(app, owner));
        return false;
    }
};

// One handler per class, owned by the Qt application. The QPointer turns null when that
// application is destroyed, so the next call makes a fresh handler instead of using a dangling
// one.
template <class Handler> Handler* handlerInstance() {
    static QPointer<Handler> instance;
    if (!instance) instance = new Handler(QCoreApplication::instance());
    return instance;
}

} // namespace

NSApplication::NSApplication() = default;
NSApplication::~NSApplication() = default;

NSApplication* NSApplication::sharedApplication() {
    if (theApplication) return theApplication;
    if (!QCoreApplication::instance()) {
        // Has to come before the QtApplication is built, because Qt picks its platform during
        // construction. If any of the three variables has a value, the choice is left to Qt.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
            qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            LogMessage("no display: using the offscreen platform");
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        // Static because Qt keeps referring to argc and argv for as long as the application object
        // lives.
        static int argc = 1;
        static char name[] = "qel";
        static char* argv[] = {name, nullptr};
        new QtApplication(argc, argv);
    }
    // Never released: the application object lives until the process ends.
    theApplication = NSApplication::alloc()->init().leak();
    return theApplication;
}

NSApplication* NSApplication::shared() {
    return theApplication;
}

Ref<NSApplication> NSApplication::init() {
    // The registries exist only from here on; the register functions use them without a null
    // check, so init must run first.
    controls_ = NSMutableArray::arrayWithCapacity(16);
    tableViews_ = NSDictionary::dictionaryWithCapacity(16);
    tabViews_ = NSDictionary::dictionaryWithCapacity(16);
    mapOfControls_ = NSDictionary::dictionaryWithCapacity(16);
    windows_ = NSDictionary::dictionaryWithCapacity(16);
    keyEquivalents_ = NSDictionary::dictionaryWithCapacity(16);
    SetBeepHandler(&desktopBeep);
    // Windows other than the main window are only hidden; the loop ends at
    // the quit message alone.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        gui->setQuitOnLastWindowClosed(false);
    return Ref<NSApplication>(this);
}

void NSApplication::run() {
    if (!QCoreApplication::instance()) return;
    // The flag is raised before exec and dropped only after it returns, so the whole life of the
    // loop is covered.
    QtGuiThread::setLoopRunning(true);
    QCoreApplication::exec();
    QtGuiThread::setLoopRunning(false);
    // Calls carried here before the loop state fell are waiting for this.
    QCoreApplication::sendPostedEvents();
}

void NSApplication::terminate(NSObject*) {
    SEL ask = SELNAME("applicationShouldTerminate:");
    // Without a delegate, or with one that lacks the method, termination is allowed; a delegate
    // that has it must answer yes.
    if (delegate_ && delegate_->respondsToSelector(ask) &&
        !yes(delegate_->performSelector_withObject(ask, this)))
        return;
    // _Exit runs no destructors or exit handlers, so open stdio streams are flushed by hand.
    fflush(nullptr);
    std::_Exit(0);
}

NSWindow* NSApplication::mainWindow() const {
    return theMainWindow.get();
}

void NSApplication::setMainWindow(NSWindow* window) {
    theMainWindow = window;
}

void NSApplication::windowWasMade(NSWindow* window) {
    // Only an empty slot is filled: of three windows made in turn, the first stays the main
    // window. After setMainWindow(nullptr) the next new window takes the place.
    if (theMainWindow || !window) return;
    theMainWindow = window;
}

void NSApplication::setHintField(NSTextField* field) {
    hintField_ = field;
}

void NSApplication::addControl(NSControl* control) {
    // Nothing here checks for duplicates, and handleCommand walks this list, so a button added
    // twice performs its action twice per command.
    controls_->addObject(control);
}

void NSApplication::registerControl(NSControl* control) {
    // The key is the handle the control has at this moment. If the control later gets another
    // native widget, it must be registered again to be found under it.
    mapOfControls_->setObject_forKey(control, pointerKey(control->currentHWnd()));
}

void NSApplication::registerTableView(NSTableView* tableView) {
    tableViews_->setObject_forKey(tableView, numberKey(tableView->currentHWnd()));
}

void NSApplication::registerTabView(NSTabView* tabView) {
    tabViews_->setObject_forKey(tabView, numberKey(tabView->currentHWnd()));
}

void NSApplication::registerWindow(NSWindow* window) {
    windows_->setObject_forKey(window, pointerKey(window->currentHWnd()));
}

void NSApplication::registerButton_forKeyEquiv(NSButton* button, NSString* key) {
    if (!button || !key) return;
    auto* list = as<NSMutableArray>(keyEquivalents_->objectForKey(key));
    // The first button for a key creates the list; later ones are appended, so they act in order
    // of registration.
    if (!list) {
        Ref<NSMutableArray> made = NSMutableArray::array();
        keyEquivalents_->setObject_forKey(made, key);
        list = made;
    }
    list->addObject(button);
}

NSMutableArray* NSApplication::buttonsForKeyEquiv(NSString* key) const {
    return key ? as<NSMutableArray>(keyEquivalents_->objectForKey(key)) : nullptr;
}

NSWindow* NSApplication::windowForHandle(QWidget* handle) const {
    return handle ? as<NSWindow>(windows_->objectForKey(pointerKey(handle))) : nullptr;
}

NSControl* NSApplication::controlForHandle(QWidget* handle) const {
    return handle ? as<NSControl>(mapOfControls_->objectForKey(pointerKey(handle))) : nullptr;
}

NSTableView* NSApplication::tableViewForHandle(QWidget* handle) const {
    return handle ? as<NSTableView>(tableViews_->objectForKey(numberKey(handle))) : nullptr;
}

NSTabView* NSApplication::tabViewForHandle(QWidget* handle) const {
    return handle ? as<NSTabView>(tabViews_->objectForKey(numberKey(handle))) : nullptr;
}

bool NSApplication::handleClose(QWidget* handle) {
    NSWindow* window = windowForHandle(handle);
    // The main window is recognised by its handle, not through the registry, so it is treated as
    // such even if it was never registered.
    if (theMainWindow && theMainWindow->currentHWnd() == handle) {
        SEL ask = SELNAME("applicationShouldTerminate:");
        if (delegate_ && delegate_->respondsToSelector(ask) &&
            !yes(delegate_->performSelector_withObject(ask, this)))
            return false;
        // The quit message: the running loop ends when it reaches it. (Not
        // QEvent::Quit: Qt would first try to close every window.)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return true;
    }
    // A native window the toolkit does not know may simply close.
    if (!window) return true;
    SEL ask = SELNAME("windowShouldClose:");
    NSObject* delegate = window->delegate();
    if (delegate && delegate->respondsToSelector(ask) &&
        !yes(delegate->performSelector_withObject(ask, window)))
        return false;
    // Hidden and the close refused, so the native widget is kept and the window can be shown
    // again.
    handle->hide();
    return false;
}

void NSApplication::handleResize(QWidget* handle) {
    tellWindowDelegate<NSWindowDidResizeNotification>(windowForHandle(handle),
                                                      SELNAME("windowDidResize:"),
                                                      NSSTR("NSWindowDidResizeNotification"));
}

void NSApplication::handleActivate(QWidget* handle) {
    tellWindowDelegate<NSWindowDidBecomeKeyNotification>(windowForHandle(handle),
                                                         SELNAME("windowDidBecomeKey:"),
                                                         NSSTR("NSWindowDidBecomeKeyNotification"));
}

void NSApplication::handleCommand(QWidget* handle, uint32_t command, bool fromMenu) {
    // A button press skips the menu; only menu commands are offered to it first.
    if (fromMenu) {
        NSWindow* window = windowForHandle(handle);
        if (window && window->menu()) window->menu()->trigger(command);
    }
    // No index by identifier: every press walks all controls ever made.
    for (uint32_t i = 0; i < controls_->count(); ++i) {
        auto* button = as<NSButton>(controls_->objectAtIndex(i));
        // The walk does not stop at a match: if two buttons share identifier 7, command 7 performs
        // both actions.
        if (button && static_cast<uint32_t>(button->uid()) == command)
            button->performAction(button);
    }
}

QWidget* NSApplication::selectedPage(QWidget* tabControl) const {
    NSTabView* tabView = tabViewForHandle(tabControl);
    if (!tabView) return nullptr;
    // The index comes from the native control, so it is checked against the toolkit's own item
    // list before use. With nothing selected or no matching item there is no page.
    int index = tabView->nativeSelectedIndex();
    if (index < 0 || static_cast<uint32_t>(index) >= tabView->numberOfTabViewItems())
        return nullptr;
    NSView* page = tabView->tabViewItemAtIndex(index)->view();
    return page ? page->currentHWnd() : nullptr;
}

void NSApplication::handleTabChanging(QWidget* tabControl) {
    // Must run while the old tab is still the current one, since the page to hide is found through
    // the present selection. handleTabChange is its counterpart and runs once the new tab is
    // current.
    if (QWidget* page = selectedPage(tabControl)) page->hide();
}

void NSApplication::handleTabChange(QWidget* tabControl) {
    if (QWidget* page = selectedPage(tabControl)) page->show();
}

void NSApplication::handleListItemChanged(QWidget* list) {
    NSTableView* tableView = tableViewForHandle(list);
    if (!tableView) return;
    int first = tableView->firstSelectedNativeRow();
    // A change that leaves nothing selected keeps the last recorded row.
    if (first == -1 || first == tableView->selectedRow()) return;
    // Recorded before the notification, so observers that ask for the selected row get the new
    // one.
    tableView->setSelectedRow(first);
    tableView->postSelectionDidChange();
}

void NSApplication::handleColumnClick(QWidget* list, int column) {
    NSTableView* tableView = tableViewForHandle(list);
    // The native column number indexes tableColumns directly. With three columns 0 to 2 are valid;
    // -1 or 3 is dropped.
    if (!tableView || column < 0 ||
        static_cast<uint32_t>(column) >= tableView->tableColumns()->count())
        return;
    auto* tableColumn = as<NSTableColumn>(tableView->tableColumns()->objectAtIndex(column));
    NSTableHeaderCell* cell = tableColumn ? tableColumn->headerCell() : nullptr;
    // The sender is the column, not its header cell, so the target can tell which column was
    // clicked.
    if (cell && cell->target())
        cell->target()->performSelector_withObject(cell->action(), tableColumn);
}

void NSApplication::handleStatusItemMessage(QWidget* window, uint32_t lParam) {
    // Acting on the button's release alone gives one reaction per click; other mouse messages are
    // ignored.
    if (lParam != kLeftButtonUp) return;
    NSMutableArray* items = NSStatusBar::systemStatusBar()->items();
    for (uint32_t i = 0; i < items->count(); ++i) {
        auto* item = as<NSStatusItem>(items->objectAtIndex(i));
        if (!item || item->uid() != kStatusItemMessage) continue;
        // Action and menu do not exclude each other: an item with both performs the action first
        // and then opens its menu.
        if (item->target() && item->target()->respondsToSelector(item->action()))
            item->target()->performSelector_withObject(item->action(), item);
        if (NSMenu* menu = item->menu()) {
            // popup returns without waiting for a choice, so the command window has to be set
            // before the menu opens.
            menu->setCommandWindow(window);
            if (QMenu* native = menu->hMenu()) native->popup(QCursor::pos());
        }
    }
}

void NSApplication::performKeyEquivalent(NSString* key, NSControl* field) {
    NSMutableArray* buttons = buttonsForKeyEquiv(key);
    if (!buttons) return;
    for (uint32_t i = 0; i < buttons->count(); ++i) {
        // The window test below keeps Return or Escape in one window from pressing buttons
        // registered by another.
        auto* button = as<NSButton>(buttons->objectAtIndex(i));
        // The sender is the field the key was pressed in, not the button.
        if (button && button->window() == field->window()) button->performAction(field);
    }
}

bool NSApplication::handleEditKey(NSControl* control, int key, bool press) {
    // Both press and release are recorded, so shiftDown_ follows the key as seen by the text
    // fields. The event still goes on to the field.
    if (key == Qt::Key_Shift) {
        shiftDown_ = press;
        return false;
    }
    // Dropping releases here makes Tab, Return and Escape act once per stroke, not a second time
    // when the key comes up.
    if (!press) return false;
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
        // Qt usually reports Shift+Tab as Key_Backtab, yet a plain Key_Tab with Shift held is
        // taken the same way: both go to the previous responder.
        NSResponder* next = (shiftDown_ || key == Qt::Key_Backtab) ? control->previousResponder()
                                                                   : control->nextResponder();
        // If the responder is not a view, or has no native widget, the focus stays where it is.
        if (auto* view = as<NSView>(next))
            if (QWidget* widget = view->hWnd()) widget->setFocus(Qt::TabFocusReason);
        // The field wants every key: without a next responder Tab does nothing.
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The buttons act first; the false below then lets the field handle the key as well.
        performKeyEquivalent(NSSTR("\r"), control);
        return false;
    case Qt::Key_Escape:
        performKeyEquivalent(NSSTR("\x1b"), control);
        return false;
    default:
        return false;
    }
}

void NSApplication::handleMouseMove(NSControl* control) {
    if (!hintField_) return;
    if (!control) {
        hintField_->setStringValue(NSSTR(""));
        return;
    }
    // A control without a tool tip leaves the previous hint standing; only a move over the page
    // background empties it.
    if (control->toolTip()) hintField_->setStringValue(control->toolTip());
}

void NSApplication::installWindowHandler(QWidget* window) {
    window->installEventFilter(handlerInstance<QtWindowHandler>());
}

void NSApplication::installPageHandler(QWidget* page) {
    // Without tracking, Qt sends mouse moves only while a button is held, and the hint would not
    // follow the pointer.
    page->setMouseTracking(true);
    page->installEventFilter(handlerInstance<QtPageHandler>());
    // The page's timer creates the controls added to the page, inside the
    // event loop; it runs as long as the page exists.
    auto* timer = new QTimer(page);
    QPointer<QWidget> guard(page);
    QObject::connect(timer, &QTimer::timeout, page, [guard] {
        if (!guard) return;
        // The view is looked up again on each tick, so a page that has no view in the table yet is
        // skipped and picked up by a later tick.
        auto* view = as<NSView>(NSView::views()->objectForKey(numberKey(guard.data())));
        if (view) view->runAwaited();
    });
    // At 100 ms a control added to the page waits about a tenth of a second at most while the loop
    // is idle.
    timer->start(100);
}

void NSApplication::installEditHandler(QWidget* field) {
    field->setMouseTracking(true);
    // The field must be registered through registerControl before its first key press or mouse
    // move, because controlOrDie ends the process for an unknown handle.
    field->installEventFilter(handlerInstance<QtEditHandler>());
}

void NSApplication::installListHandler(QWidget* list) {
    list->setMouseTracking(true);
    // For a table the widget passed in is the viewport, while the control has to be registered
    // under the scroll area around it, since QtListHandler looks that one up.
    list->installEventFilter(handlerInstance<QtListHandler>());
}
