/*
 * Backs a window object with a Qt widget that hWnd() builds on first demand. Frame, title and menu
 * set before then are held in the object and applied during the build; once the widget exists,
 * changes reach it through QtGuiThread::perform, which may run them at once, carry them to the
 * graphical thread or queue them. Calls that need no new widget, such as close() and frame(),
 * start from currentHWnd(), which may be null. The QPointers hWnd_ and client_ turn null when Qt
 * deletes the widgets.
 */
#include "ui/NSWindow.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSControl.h"
#include "ui/NSImage.h"
#include "ui/NSMenu.h"
#include "ui/NSView.h"
#include "ui/QtGuiThread.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

QEL_DEFINE_CLASS(NSWindow)

NSWindow::NSWindow() = default;

NSWindow::~NSWindow() {
    if (QWidget* top = hWnd_.data()) {
        // The menu bar is detached; the menu itself lives on.
        if (auto* bar = top->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
            bar->clear();
    }
}

Ref<NSWindow> NSWindow::initWithContentRect_styleMask_backing_defer(NSRect rect, uint32_t, int,
                                                                    bool) {
    // The rectangle is kept as the outer frame, so a height of 600 leaves a content view 565 high.
    frame_ = rect;
    contentView_ = NSView::alloc()->initWithFrame(MakeRect(
        rect.origin.x, rect.origin.y, rect.size.width, rect.size.height - kFrameAllowance));
    contentView_->setWindow(this);
    NSApplication::windowWasMade(this);
    return Ref<NSWindow>(this);
}

QWidget* NSWindow::currentHWnd() const {
    return hWnd_.data();
}

QWidget* NSWindow::hWnd() {
    // Null comes back when the widget cannot be made now, for instance on another thread while no
    // loop runs; callers must test for it.
    return QtGuiThread::createOnce(this, hWnd_, [this]() -> QWidget* {
        // Widgets need a QApplication. Without one the slot stays empty, so a later call tries
        // again.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
        NSImage::ensureApplicationIcon();
        auto* top = new QWidget(nullptr);
        top->setWindowTitle(title_ ? NSControl::toQString(title_) : QStringLiteral("Window title"));
        if (Ref<NSImage> icon = NSImage::applicationIcon(); icon->icon())
            top->setWindowIcon(*icon->icon());
        auto* layout = new QVBoxLayout(top);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* client = new QWidget(top);
        client->setObjectName(QStringLiteral("client"));
        layout->addWidget(client, 1);
        top->move(static_cast<int>(frame_.origin.x), static_cast<int>(frame_.origin.y));
        // Qt's resize() excludes the title bar, hence the allowance: a frame of 800 by 600 gives a
        // widget of 800 by 565. The lower bound of 1 keeps tiny frames from giving a zero or
        // negative size.
        top->resize(std::max(1, static_cast<int>(frame_.size.width)),
                    std::max(1, static_cast<int>(frame_.size.height) - kFrameAllowance));
        // Must be set before attachMenuBar() below, which reads hWnd_ and returns without doing
        // anything while it is null.
        hWnd_ = top;
        client_ = client;
        NSApplication::installWindowHandler(top);
        if (NSApplication* app = NSApplication::shared()) app->registerWindow(this);
        if (menu_) attachMenuBar();
        return top;
    });
}

QWidget* NSWindow::clientHWnd() {
    // Called for its side effect: building the top-level widget is what fills client_.
    hWnd();
    return client_.data();
}

namespace {

// A window about to be shown lies wholly on the screen it is mostly on (or
// the primary one), inside its available area: a frame or offset meant for
// a larger screen does not put it beyond the edge. Smaller than the area it
// keeps its place; larger it is made to fit.
void keepOnScreen(QWidget* top) {
    if (top->isVisible()) return;
    QRect frame(top->pos(), QSize(top->width(), top->height() + NSWindow::kFrameAllowance));
    // Null when the centre lies on no screen; the primary screen then takes over.
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    if (area.isEmpty() || area.contains(frame)) return;
    int width = std::min(frame.width(), area.width());
    int height = std::min(frame.height(), area.height());
    // The width was cut to the area first, so the upper bound cannot fall below the lower one, as
    // std::clamp requires. With an area from 0 to 1920 and a frame 400 wide at x 1800, x becomes
    // 1520.
    int x = std::clamp(frame.x(), area.left(), area.left() + area.width() - width);
    int y = std::clamp(frame.y(), area.top(), area.top() + area.height() - height);
    if (width != frame.width() || height != frame.height())
        top->resize(width, std::max(1, height - NSWindow::kFrameAllowance));
    top->move(x, y);
}

} // namespace

void NSWindow::orderFront(NSObject*) {
    if (QWidget* top = hWnd())
        QtGuiThread::perform(top, [top] {
            keepOnScreen(top);
            top->show();
        });
}

void NSWindow::makeKeyAndOrderFront(NSObject*) {
    if (QWidget* top = hWnd())
        QtGuiThread::perform(top, [top] {
            if (top->isMinimized()) top->showNormal();
            // Has to come before show(), since it leaves visible windows where they are.
            keepOnScreen(top);
            top->show();
            top->raise();
            top->activateWindow();
        });
}

void NSWindow::close() {
    if (QWidget* top = currentHWnd()) QtGuiThread::perform(top, [top] { top->hide(); });
}

void NSWindow::setTitle(NSString* title) {
    // Stored before hWnd() is called, so a widget built by that call already starts with the new
    // title.
    title_ = title;
    if (QWidget* top = hWnd()) {
        // Converted here so that the work, which may run later, holds its own text and not a
        // pointer to title.
        QString text = NSControl::toQString(title);
        QtGuiThread::perform(top, [top, text] { top->setWindowTitle(text); });
    }
}

NSRect NSWindow::frame() {
    QWidget* top = currentHWnd();
    if (!top) return frame_;
    // Position comes from the real outer frame, but the height is the widget's plus the allowance,
    // mirroring setFrame_display: 600 set becomes 565 in Qt and reads back as 600. frame_ answers
    // when the graphical thread cannot be asked.
    return QtGuiThread::read(
        [top] {
            QRect outer = top->frameGeometry();
            // Outer size: the client size plus the title bar and border allowance.
            return MakeRect(outer.x(), outer.y(), top->width(), top->height() + kFrameAllowance);
        },
        frame_);
}

void NSWindow::setFrame_display(NSRect frame, bool) {
    frame_ = frame;
    QWidget* top = currentHWnd();
    if (!top) return;
    QtGuiThread::perform(top, [top, frame] {
        top->move(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y));
        top->resize(std::max(1, static_cast<int>(frame.size.width)),
                    std::max(1, static_cast<int>(frame.size.height) - kFrameAllowance));
    });
}

bool NSWindow::makeFirstResponder(NSResponder* responder) {
    if (auto* view = as<NSView>(responder))
        if (QWidget* widget = view->currentHWnd())
            QtGuiThread::perform(widget, [widget] { widget->setFocus(Qt::OtherFocusReason); });
    return true;
}

void NSWindow::setMenu(NSMenu* menu) {
    NSResponder::setMenu(menu);
    // The work may be queued, so it holds a reference that keeps this window alive until it has
    // run.
    Ref<NSWindow> self(this);
    if (QWidget* top = hWnd()) QtGuiThread::perform(top, [self] { self->attachMenuBar(); });
}

void NSWindow::attachMenuBar() {
    QWidget* top = hWnd_.data();
    if (!top) return;
    // The cast relies on hWnd() having given the widget a QVBoxLayout; change both together.
    auto* layout = static_cast<QVBoxLayout*>(top->layout());
    auto* bar = qobject_cast<QMenuBar*>(layout->menuBar());
    if (!menu_) {
        if (bar) bar->clear();
        return;
    }
    if (!bar) {
        bar = new QMenuBar(top);
        bar->setNativeMenuBar(false);
        layout->setMenuBar(bar);
    }
    // Emptying the bar first makes repeated calls harmless; otherwise the items would be added a
    // second time.
    bar->clear();
    NSMenu* menu = menu_.get();
    menu->setCommandWindow(top);
    menu->addNativeItemsTo(bar);
}
