// NSView: a rectangle in its superview, and the base of every control.
//
// A view exists before its native widget does: subclasses create the widget
// the first time hWnd is asked for. bounds is the frame in the superview's
// coordinates, origin at the bottom left; native widgets are placed from
// the top left (nativeRect). A view made for an existing native window (a
// tab page) is asynchronous: controls added to it are created later, by the
// page's timer, from its awaited list. Event-loop thread; native work asked
// for on another thread is carried to it.
#pragma once

#include "foundation/Geometry.h"
#include "ui/NSResponder.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

class NSMutableArray;
class NSMutableDictionary;
class NSNumber;
class NSString;
class NSWindow;
class QWidget;

class NSView : public NSResponder {
    QEL_CLASS(NSView, NSResponder)
public:
    NSView();
    ~NSView() override;

    Ref<NSView> initWithFrame(NSRect frame);
    // A view for an existing native window: entered in views(), asynchronous.
    Ref<NSView> initWithHWnd(QWidget* handle);

    // Native handle (as a number) to the view made for it by initWithHWnd.
    static NSMutableDictionary* views();
    // A native handle as the number that keys views() and the application's
    // tab and table registries.
    static Ref<NSNumber> handleNumber(const void* handle);

    // The native widget, created on first call by subclasses; a plain view
    // has none of its own.
    virtual QWidget* hWnd();
    // The native widget if it exists; never creates one.
    QWidget* currentHWnd() const;

    NSRect bounds() const { return bounds_; }
    void setBounds(NSRect bounds) { bounds_ = bounds; }
    NSWindow* window() const { return window_; }
    void setWindow(NSWindow* window) { window_ = window; }
    NSView* superview() const { return superview_; }
    void setSuperview(NSView* view) { superview_ = view; }

    bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden);
    bool isAsync() const { return async_; }
    void setAsync(bool async) { async_ = async; }

    NSString* toolTip() const { return toolTip_.get(); }
    void setToolTip(NSString* toolTip);

    void addSubview(NSView* view);

    NSMutableArray* awaited() const { return awaited_.get(); }
    // A deferred creation: when the page's timer runs it, a view entry has
    // its native widget created.
    void addAwaited(NSObject* operation);
    // Runs and empties the awaited list (the tab page's timer).
    void runAwaited();

    // Moves and sizes the existing native widget, in its parent's pixels
    // from the top left, and repaints it; nothing without a native widget.
    virtual void setNativeFrame(int x, int y, int width, int height);

    // The native position of bounds inside the superview, truncated to
    // whole pixels: top = superview height - y - height.
    QRect nativeRect() const;

protected:
    // Where a new native widget goes: the superview's widget if it has one,
    // else the window's client area; nullptr when there is neither (or no Qt
    // application), and then no native widget is made.
    QWidget* parentHWnd();
    // Common settings of every native control the toolkit makes.
    static void prepareNative(QWidget* widget);

    NSRect bounds_;
    NSWindow* window_ = nullptr;
    NSView* superview_ = nullptr;
    QPointer<QWidget> hWnd_;
    bool hidden_ = false;
    bool async_ = false;
    Ref<NSMutableArray> awaited_;
    Ref<NSString> toolTip_;
};
