// NSWindow: a top-level window with a content view, a title, an optional
// menu bar and a delegate.
//
// The native window (a QWidget with a client area below the menu bar) is
// made on first demand and registered with the application. Its frame is in
// screen pixels from the top left, title bar and borders included: the
// client area is 35 pixels lower than the frame, and the content view has
// that height. Closing a window other than the main window only hides it.
#pragma once

#include "foundation/Geometry.h"
#include "ui/NSResponder.h"

#include <QPointer>
#include <QWidget>

class NSString;
class NSView;
class QWidget;

class NSWindow : public NSResponder {
    QEL_CLASS(NSWindow, NSResponder)
public:
    NSWindow();
    ~NSWindow() override;

    // Title bar and borders: the content view is this much lower than the
    // window's frame.
    static constexpr int kFrameAllowance = 35;

    // Style mask, backing and defer are accepted and ignored.
    Ref<NSWindow> initWithContentRect_styleMask_backing_defer(NSRect rect, uint32_t styleMask,
                                                              int backing, bool defer);

    NSObject* delegate() const { return delegate_.get(); }
    void setDelegate(NSObject* delegate) { delegate_ = delegate; }

    void orderFront(NSObject* sender);
    // Restores a minimised window, shows it and gives it the focus.
    void makeKeyAndOrderFront(NSObject* sender);
    // Hides the window; orderFront shows it again unchanged.
    void close();

    void setTitle(NSString* title);
    NSString* title() const { return title_.get(); }
    NSView* contentView() const { return contentView_.get(); }

    // The outer rectangle in screen pixels, from the native window if any.
    NSRect frame();
    // Moves and sizes the window to an outer rectangle.
    void setFrame_display(NSRect frame, bool display);

    // The top-level native window, made on first call.
    QWidget* hWnd();
    QWidget* currentHWnd() const;
    // The client area below the menu bar: parent of the content's controls.
    QWidget* clientHWnd();

    bool isSetup() const { return setup_; }
    void setSetup(bool setup) { setup_ = setup; }
    NSView* initialFirstResponder() const { return initialFirstResponder_; }
    void setInitialFirstResponder(NSView* view) { initialFirstResponder_ = view; }
    // Focuses the responder's existing native control; always true.
    bool makeFirstResponder(NSResponder* responder);

    void setMenu(NSMenu* menu) override;

private:
    void attachMenuBar();

    NSRect frame_;
    QPointer<QWidget> hWnd_;
    QPointer<QWidget> client_;
    Ref<NSView> contentView_;
    bool setup_ = false;
    Ref<NSString> title_;
    NSView* initialFirstResponder_ = nullptr;
    Ref<NSObject> delegate_;
};
