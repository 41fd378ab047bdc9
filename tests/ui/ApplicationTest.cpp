// Routing of native events: key equivalents, the Tab chain, closing windows,
// delegates, menus, the status item, hints, the per-event autorelease pool
// and calls from another thread.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "ui/NSButton.h"
#include "ui/NSImage.h"
#include "ui/NSMenu.h"
#include "ui/NSMenuItem.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "ui/NSTableView.h"
#include "ui/NSTextView.h"
#include "ui/QtGuiThread.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

class ApplicationTest : public UiTest {};

// Callers may drop the result: the first test does so and relies on the content view to keep the
// button. A null key means a button without key equivalent.
Ref<NSButton> addButton(NSWindow* window, UiRecorder* target, const char* action, const char* key) {
    // The buttons share one rectangle and cover each other within a window. That does no harm to
    // key equivalents, and the test that clicks adds a single button.
    Ref<NSButton> button = NSButton::alloc()->initWithFrame(MakeRect(10, 10, 80, 25));
    button->setTitle(NSSTR("Go"));
    button->setTarget(target);
    // The action is written with its colon, while the recorder notes the call without it:
    // "pressed:" arrives as "pressed".
    button->setAction(SelectorFromString(NSString::stringWithUTF8String(action)));
    if (key) button->setKeyEquivalent(NSString::stringWithUTF8String(key));
    window->contentView()->addSubview(button);
    return button;
}

QWidget* activate(NSWindow* window) {
    QWidget* top = window->hWnd();
    top->show();
    // Qt gives the keyboard focus to a widget only in the active window, so the focus tests must
    // wait for the activation before they ask for focusWidget().
    QApplication::setActiveWindow(top);
    EXPECT_TRUE(QTest::qWaitForWindowActive(top));
    return top;
}

TEST_F(ApplicationTest, ReturnPerformsTheDefaultButtonsOfTheFieldsWindowInOrder) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSWindow> other = makeWindow();
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSTextField> field = addField(window, MakeRect(10, 100, 100, 20));
    addButton(window, rec, "pressed:", "\r");
    addButton(window, rec, "other:", "\r");
    // This button has the same key and action but sits in another window. A third entry in the
    // recorder would show that Return had left the field's window.
    addButton(other, rec, "pressed:", "\r");
    addButton(window, rec, "pressed:", "\x1b");

    QTest::keyClick(field->hWnd(), Qt::Key_Return);
    // Both default buttons of the window fire, in the order in which they were added, not just the
    // first.
    ASSERT_EQ(rec->calls, (std::vector<std::string>{"pressed", "other"}));
    // The sender is the field, not the button.
    EXPECT_EQ(rec->senders[0], field.get());
    EXPECT_EQ(rec->senders[1], field.get());

    QTest::keyClick(field->hWnd(), Qt::Key_Escape);
    // Escape adds one call to the two from Return, from the single button whose key is the escape
    // character.
    EXPECT_EQ(rec->calls.size(), 3u);
    EXPECT_EQ(rec->senders[2], field.get());
}

TEST_F(ApplicationTest, ClickingAButtonPerformsItsActionWithItselfAsSender) {
    Ref<NSWindow> window = makeWindow();
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSButton> button = addButton(window, rec, "pressed:", nullptr);
    QTest::mouseClick(button->hWnd(), Qt::LeftButton);
    ASSERT_EQ(rec->calls, (std::vector<std::string>{"pressed"}));
    // A click names the button as sender, whereas a key equivalent names the field that had the
    // key.
    EXPECT_EQ(rec->senders[0], button.get());
}

TEST_F(ApplicationTest, TabAndShiftTabFollowTheResponderChain) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> first = addField(window, MakeRect(10, 200, 100, 20));
    Ref<NSTextField> second = addField(window, MakeRect(10, 170, 100, 20));
    Ref<NSSecureTextField> third =
        NSSecureTextField::alloc()->initWithFrame(MakeRect(10, 140, 100, 20));
    window->contentView()->addSubview(third);
    // Only the forward links are set; the check below shows that setNextResponder() also records
    // the way back, on which Shift+Tab depends.
    first->setNextResponder(second);
    second->setNextResponder(third);
    EXPECT_EQ(second->previousResponder(), first.get());
    activate(window);
    window->makeFirstResponder(first);
    // The focus change may need events to be processed, so the test waits for it before sending
    // the first key.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == first->hWnd(); }));

    QTest::keyClick(first->hWnd(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), second->hWnd());
    QTest::keyClick(second->hWnd(), Qt::Key_Tab);
    // The last field is a secure one, so the chain has to work across different kinds of field.
    EXPECT_EQ(QApplication::focusWidget(), third->hWnd());
    // The end of the chain: Tab goes nowhere.
    QTest::keyClick(third->hWnd(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), third->hWnd());
    QTest::keyClick(third->hWnd(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), second->hWnd());
    QTest::keyClick(second->hWnd(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), first->hWnd());
    // No previous responder: the focus stays.
    QTest::keyClick(first->hWnd(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), first->hWnd());
    // Each Shift+Tab above was pressed and released, so the application must not still believe
    // that Shift is held.
    EXPECT_FALSE(app->isShiftDown());
}

TEST_F(ApplicationTest, ClosingAWindowAsksItsDelegateAndOnlyHidesIt) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = addField(window, MakeRect(10, 100, 100, 20));
    field->setStringValue(NSSTR("kept"));
    Ref<UiRecorder> delegate = UiRecorder::alloc();
    window->setDelegate(delegate);
    QWidget* top = window->hWnd();

    // The recorder's answer to the question whether the window may close. On false the native
    // close must be refused and the window stays visible.
    delegate->allow = false;
    top->close();
    EXPECT_TRUE(top->isVisible());
    ASSERT_EQ(delegate->count("windowShouldClose"), 1);
    EXPECT_EQ(delegate->senders[0], window.get());

    delegate->allow = true;
    top->close();
    EXPECT_FALSE(top->isVisible());
    // The handle still leads to the window after closing, so the native widget was hidden and not
    // destroyed; the text typed before survives for the same reason.
    EXPECT_EQ(app->windowForHandle(top), window.get());

    window->orderFront(nullptr);
    EXPECT_TRUE(top->isVisible());
    EXPECT_STREQ(field->stringValue()->UTF8String(), "kept");

    // Without a delegate the window is hidden as well.
    Ref<NSWindow> plain = makeWindow();
    plain->hWnd()->close();
    EXPECT_FALSE(plain->hWnd()->isVisible());
}

TEST_F(ApplicationTest, ClosingTheMainWindowAsksTheApplicationDelegateAndEndsTheLoop) {
    Ref<NSWindow> window = makeWindow();
    // Being the main window changes who is asked: the question goes to the application's delegate
    // as applicationShouldTerminate, with the application as sender.
    app->setMainWindow(window);
    Ref<UiRecorder> delegate = UiRecorder::alloc();
    app->setDelegate(delegate);

    delegate->allow = false;
    window->hWnd()->close();
    EXPECT_TRUE(window->hWnd()->isVisible());
    ASSERT_EQ(delegate->count("applicationShouldTerminate"), 1);
    EXPECT_EQ(delegate->senders[0], app);

    delegate->allow = true;
    // The close has to happen inside run(), because ending that loop is what is tested. A timer of
    // zero fires once the loop processes events.
    QTimer::singleShot(0, [&] { window->hWnd()->close(); });
    // A bound, so a broken loop fails instead of hanging.
    bool timedOut = false;
    QTimer::singleShot(5000, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    app->run();
    EXPECT_FALSE(timedOut);
    // One question from the refused close before the loop and one from the accepted close inside
    // it.
    EXPECT_EQ(delegate->count("applicationShouldTerminate"), 2);
}

TEST_F(ApplicationTest, ResizeAndActivationReachTheWindowDelegate) {
    Ref<NSWindow> window = makeWindow();
    Ref<UiRecorder> delegate = UiRecorder::alloc();
    window->setDelegate(delegate);
    window->setFrame_display(MakeRect(50, 50, 500, 400), true);
    QCoreApplication::processEvents();
    // A lower bound, because one change of frame may be reported more than once.
    ASSERT_GE(delegate->count("windowDidResize"), 1);
    size_t last = 0;
    // calls and senders run in parallel, so the index of the last resize call also finds its
    // argument. The assertion above guarantees that there is one.
    for (size_t i = 0; i < delegate->calls.size(); ++i)
        if (delegate->calls[i] == "windowDidResize") last = i;
    // The window delegate gets a notification as argument, and the window is found through its
    // object(). In the close question the argument is the window itself.
    auto* note = as<NSNotification>(delegate->senders[last]);
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note->name()->UTF8String(), "NSWindowDidResizeNotification");
    EXPECT_STREQ(note->className()->UTF8String(), "NSWindowDidResizeNotification");
    EXPECT_EQ(note->object(), window.get());
    NSRect frame = window->frame();
    EXPECT_EQ(frame.size.width, 500);
    EXPECT_EQ(frame.size.height, 400);

    activate(window);
    ASSERT_TRUE(waitUntil([&] { return delegate->count("windowDidBecomeKey") >= 1; }));
    // Each activation that was reported is checked, however many there were.
    for (size_t i = 0; i < delegate->calls.size(); ++i)
        if (delegate->calls[i] == "windowDidBecomeKey") {
            auto* key = as<NSNotification>(delegate->senders[i]);
            EXPECT_STREQ(key->name()->UTF8String(), "NSWindowDidBecomeKeyNotification");
            EXPECT_EQ(key->object(), window.get());
        }
}

TEST_F(ApplicationTest, MenuCommandsPerformTheChosenItemOnce) {
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSMenu> mainMenu = NSMenu::alloc()->initWithTitle(NSSTR("Main menu"));
    Ref<NSMenuItem> fileItem =
        NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(NSSTR("File"), nullptr, NSSTR(""));
    Ref<NSMenu> fileMenu = NSMenu::alloc()->initWithTitle(NSSTR("File"));
    // Only this entry has an action and a target. The File item above has neither and serves to
    // hold the submenu.
    Ref<NSMenuItem> quit = NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(
        NSSTR("Quit"), SELNAME("pressed:"), NSSTR("q"));
    quit->setTarget(rec);
    fileMenu->addItem(quit);
    fileItem->setSubmenu(fileMenu);
    mainMenu->addItem(fileItem);

    EXPECT_GT(fileItem->itemId(), 15000u);
    // Identifiers are handed out to items in the order of creation: if File has 15001, Quit has
    // 15002. The menu created between them takes no number.
    EXPECT_EQ(quit->itemId(), fileItem->itemId() + 1);
    EXPECT_TRUE(fileItem->hasSubmenu());

    Ref<NSWindow> window = makeWindow();
    window->setMenu(mainMenu);
    // The native bar is looked up among the window's children, so the test covers what setMenu()
    // built and not just the menu objects.
    auto* bar = window->hWnd()->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions()[0]->text(), QStringLiteral("File"));
    QMenu* native = bar->actions()[0]->menu();
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(native->actions().size(), 1);

    native->actions()[0]->trigger();
    ASSERT_EQ(rec->calls, (std::vector<std::string>{"pressed"}));
    EXPECT_EQ(rec->senders[0], quit.get());

    // An identifier that names no item does nothing; trigger walks submenus.
    mainMenu->trigger(quit->itemId() + 1000);
    // The count is still the one from the native trigger.
    EXPECT_EQ(rec->calls.size(), 1u);
    // Quit is not a direct entry of the main menu, so this call succeeds only by searching the
    // submenu of File.
    mainMenu->trigger(quit->itemId());
    EXPECT_EQ(rec->calls.size(), 2u);
}

TEST_F(ApplicationTest, AStatusItemClickPerformsItsActionAndShowsItsMenu) {
    Ref<NSWindow> window = makeWindow();
    // The main window is set before the status item is created, since the item's icon data must
    // name that window as owner.
    app->setMainWindow(window);
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSStatusItem> item = NSStatusBar::systemStatusBar()->statusItemWithLength(0);
    EXPECT_EQ(item->uid(), 0x84D2u);
    // 80 characters, more than the tip can hold: both the icon data and the native tooltip must be
    // cut to 63.
    std::string longTitle(80, 'x');
    item->setTitle(NSString::stringWithStdString(longTitle));
    item->setTarget(rec);
    item->setAction(SELNAME("pressed:"));
    Ref<NSMenu> menu = NSMenu::alloc()->initPopupMenuWithTitle(NSSTR("Status"));
    Ref<NSMenuItem> entry = NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(
        NSSTR("Entry"), SELNAME("other:"), nullptr);
    menu->addItem(entry);
    item->setMenu(menu);
    item->setImage(NSImage::applicationIcon());

    EXPECT_EQ(item->notifyIconData().tip.size(), 63u);
    EXPECT_EQ(item->notifyIconData().owner, window->currentHWnd());
    ASSERT_NE(item->trayIcon(), nullptr);
    EXPECT_EQ(item->trayIcon()->toolTip().size(), 63);

    // The tray's signal is emitted directly, as a test has no icon to click. The Context reason
    // must not run the action; the Trigger reason below must run it and open the menu.
    emit item->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(rec->calls.empty());
    emit item->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_GE(rec->count("pressed"), 1);
    EXPECT_EQ(rec->senders[0], item.get());
    EXPECT_TRUE(menu->hMenu()->isVisible());
    // The popup is closed again so that it does not stay open over the following tests.
    menu->hMenu()->hide();

    // Removal takes away the native tray icon only. The item stays usable through the test's own
    // reference, which lets the next line ask it.
    NSStatusBar::systemStatusBar()->removeStatusItem(item);
    EXPECT_EQ(item->trayIcon(), nullptr);
}

// sendEvent delivers the event before it returns, so the hint can be checked on the next line
// without waiting. The point (2, 2) lies inside each widget used here.
void moveMouseOver(QWidget* widget) {
    QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

TEST_F(ApplicationTest, MouseMovesShowToolTipsInTheHintField) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> hint = addField(window, MakeRect(10, 5, 300, 20));
    app->setHintField(hint);
    Ref<NSTextField> withTip = NSTextField::alloc()->initWithFrame(MakeRect(10, 100, 100, 20));
    withTip->setToolTip(NSSTR("Customer name"));
    window->contentView()->addSubview(withTip);
    Ref<NSTextField> withoutTip = addField(window, MakeRect(10, 150, 100, 20));

    moveMouseOver(withTip->hWnd());
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "Customer name");
    // A field without a tip leaves the hint as it was; it does not clear it.
    moveMouseOver(withoutTip->hWnd());
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "Customer name");

    // A tip set after the native field exists still reaches the hint.
    withoutTip->setToolTip(NSSTR("Later"));
    moveMouseOver(withoutTip->hWnd());
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "Later");
    // The native tooltip stays empty, so Qt has no text for a tip window of its own and the hint
    // field is the only place that shows it.
    EXPECT_TRUE(withoutTip->hWnd()->toolTip().isEmpty());

    // Lists take part too: a pop-up, and a table (its moves reach the viewport).
    Ref<NSPopUpButton> popup = NSPopUpButton::alloc()->initWithFrame(MakeRect(150, 100, 100, 80));
    popup->setToolTip(NSSTR("Kind of customer"));
    window->contentView()->addSubview(popup);
    moveMouseOver(popup->hWnd());
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "Kind of customer");
    Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(150, 200, 200, 80));
    table->setToolTip(NSSTR("Records"));
    window->contentView()->addSubview(table);
    moveMouseOver(static_cast<QAbstractScrollArea*>(table->hWnd())->viewport());
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "Records");
}

TEST_F(ApplicationTest, EachDispatchedEventDrainsItsOwnAutoreleasePool) {
    Ref<UiRecorder> rec = UiRecorder::alloc();
    // The timer makes the block run as an event of the loop and not directly in the test, so that
    // the pool under test is the one around that event.
    QTimer::singleShot(0, [&] {
        Ref<NSObject> temporary = NSObject::alloc();
        temporary->setReleaseCallbackWithTarget_action(rec, SELNAME("objectReleased:"));
        // The object now has two references: the local one, gone when the block ends, and one
        // owned by the pool. The callback can therefore come only after the pool is drained.
        temporary->retain()->autorelease();
    });
    ASSERT_TRUE(waitUntil([&] { return rec->count("objectReleased") == 1; }));
}

TEST_F(ApplicationTest, CallsFromAnotherThreadRunOnTheGraphicalThread) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = addField(window, MakeRect(10, 100, 100, 20));
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSButton> button = addButton(window, rec, "pressed:", nullptr);
    // Taken on the test's thread, the same one that calls run() below and so counts as the
    // graphical thread.
    Qt::HANDLE guiThread = QThread::currentThreadId();
    Qt::HANDLE setterThread = nullptr;
    // Connected without a receiver object, the lambda runs on the thread that emits the signal. It
    // thus records which thread really changed the native field.
    QObject::connect(static_cast<QLineEdit*>(field->hWnd()), &QLineEdit::textChanged,
                     [&] { setterThread = QThread::currentThreadId(); });
    std::string read;
    std::thread worker([&] {
        // The worker waits for the loop because its calls are carried out on the graphical thread,
        // which has to be processing events to serve them.
        while (!QtGuiThread::isLoopRunning())
            std::this_thread::yield();
        field->setStringValue(NSSTR("from the worker"));
        read = field->stringValue()->stdString();
        // Queued to the application object, so the exit happens on the graphical thread after both
        // calls of the worker have returned.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    // Ends the loop after five seconds if the worker never gets that far, and the expectations
    // below then fail.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    app->run();
    // After the join the worker no longer touches its variables, so they can be read without a
    // lock.
    worker.join();
    EXPECT_EQ(read, "from the worker");
    EXPECT_EQ(setterThread, guiThread);
}

TEST_F(ApplicationTest, TerminateAsksTheDelegateFirst) {
    Ref<UiRecorder> delegate = UiRecorder::alloc();
    delegate->allow = false;
    app->setDelegate(delegate);
    // Reaching the next line is part of the test: when the delegate refuses, terminate() must
    // return and the process goes on.
    app->terminate(nullptr);
    EXPECT_EQ(delegate->count("applicationShouldTerminate"), 1);

    // In this style the child process starts the test program afresh and runs this test up to the
    // exit statement, instead of going on from a bare fork. That matters in a program that may
    // have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    delegate->allow = true;
    // The terminating call runs in the child process, so the test program itself survives and can
    // check that the exit code was 0.
    EXPECT_EXIT(app->terminate(nullptr), ::testing::ExitedWithCode(0), "");
}

} // namespace
