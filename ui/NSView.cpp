/*
 * Keeps a view's links to superview and window, its frame with a bottom-left origin, and its
 * native widget if there is one. addSubview sets the links first, since parentHWnd reads them to
 * find where a new widget goes. It then has a control or scroll view create its widget through
 * hWnd, at once or, under an async view, when runAwaited works through the queue.
 */
#include "ui/NSView.h"

#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "ui/NSControl.h"
#include "ui/NSScrollView.h"
#include "ui/NSWindow.h"
#include "ui/QtGuiThread.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

QEL_DEFINE_CLASS(NSView)

NSView::NSView() = default;
NSView::~NSView() = default;

Ref<NSView> NSView::initWithFrame(NSRect frame) {
    bounds_ = frame;
    return Ref<NSView>(this);
}

Ref<NSView> NSView::initWithHWnd(QWidget* handle) {
    hWnd_ = handle;
    views()->setObject_forKey(this, handleNumber(handle));
    async_ = true;
    awaited_ = NSMutableArray::arrayWithCapacity(10);
    return Ref<NSView>(this);
}

NSMutableDictionary* NSView::views() {
    // The leaked map is never released, so it is still there for code that runs during exit.
    static NSMutableDictionary* const map = NSDictionary::dictionaryWithCapacity(10).leak();
    return map;
}

Ref<NSNumber> NSView::handleNumber(const void* handle) {
    // A double holds whole numbers exactly up to 2^53, so addresses below that keep distinct keys.
    return NSNumber::numberWithDouble(static_cast<double>(reinterpret_cast<uintptr_t>(handle)));
}

QWidget* NSView::hWnd() {
    return hWnd_.data();
}

QWidget* NSView::currentHWnd() const {
    return hWnd_.data();
}

void NSView::setHidden(bool hidden) {
    hidden_ = hidden;
    if (QWidget* widget = currentHWnd())
        QtGuiThread::perform(widget, [widget, hidden] { widget->setVisible(!hidden); });
}

void NSView::setToolTip(NSString* toolTip) {
    toolTip_ = toolTip;
}

void NSView::addSubview(NSView* view) {
    if (!view) return;
    view->setSuperview(this);
    view->setWindow(window_);
    if (auto* scroll = as<NSScrollView>(this)) scroll->noteSubview(view);
    // Other views are linked but neither queued nor asked for a widget.
    if (!as<NSControl>(view) && !as<NSScrollView>(view)) return;
    if (async_) {
        addAwaited(view);
        return;
    }
    view->hWnd();
}

void NSView::addAwaited(NSObject* operation) {
    if (!awaited_) awaited_ = NSMutableArray::arrayWithCapacity(10);
    awaited_->addObject(operation);
}

void NSView::runAwaited() {
    if (!awaited_ || awaited_->count() == 0) return;
    // Creating a control may add more; those wait for the next tick.
    Ref<NSMutableArray> pending = NSMutableArray::arrayWithArray(awaited_);
    awaited_->removeAllObjects();
    // Entries that are not views are dropped, the list being empty already.
    for (uint32_t i = 0; i < pending->count(); ++i)
        if (auto* view = as<NSView>(pending->objectAtIndex(i))) view->hWnd();
}

void NSView::setNativeFrame(int x, int y, int width, int height) {
    QWidget* widget = currentHWnd();
    if (!widget) return;
    QtGuiThread::perform(widget, [widget, x, y, width, height] {
        widget->setGeometry(x, y, std::max(0, width), std::max(0, height));
        widget->update();
    });
}

QRect NSView::nativeRect() const {
    float superHeight = superview_ ? superview_->bounds().size.height : 0;
    int left = static_cast<int>(bounds_.origin.x);
    // Flips the vertical axis: in a superview 300 high, y 20 and height 50 give top 230. Without a
    // superview the height counts as 0, giving -70.
    int top = static_cast<int>((superHeight - bounds_.origin.y) - bounds_.size.height);
    return QRect(left, top, static_cast<int>(bounds_.size.width),
                 static_cast<int>(bounds_.size.height));
}

QWidget* NSView::parentHWnd() {
    // Widgets need a QApplication; a plain QCoreApplication, or none, yields null here.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    if (superview_ && superview_->currentHWnd()) return superview_->currentHWnd();
    if (window_) return window_->clientHWnd();
    return nullptr;
}

void NSView::prepareNative(QWidget* widget) {
    // No dialog manager: Tab moves focus only along the toolkit's chain.
    widget->setFocusPolicy(Qt::ClickFocus);
    // Mouse moves stay with the control under the mouse, as native messages do.
    widget->setAttribute(Qt::WA_NoMousePropagation);
}
