// NSControl: a view with a target and action, a control identifier and a
// text.
//
// Every control is appended to the application's controls when it is
// initialised (identifiers count up from 0). Its text and enabled flag can
// be set before the native control exists; they are used when it is made.
// With a native control, stringValue reads what the control shows; on
// another thread while no loop runs it is the text last set or read.
#pragma once

#include "ui/NSView.h"
#include "ui/QtGuiThread.h"

#include <cstdint>

class NSCell;
class QString;

class NSControl : public NSView {
    QEL_CLASS(NSControl, NSView)
public:
    NSControl();
    ~NSControl() override;

    Ref<NSControl> initWithFrame(NSRect frame);

    SEL action() const { return action_; }
    void setAction(SEL action) { action_ = action; }
    NSObject* target() const { return target_; }
    void setTarget(NSObject* target) { target_ = target; }
    int32_t uid() const { return uid_; }

    virtual void setStringValue(NSString* value);
    virtual Ref<NSString> stringValue();

    virtual void setEnabled(bool enabled);
    bool isEnabled() const { return enabled_; }
    bool isUnicode() const { return unicode_; }

    Ref<NSCell> cell();

    // Performs the action on the target with sender (nothing without a
    // target).
    void performAction(NSObject* sender);

    // Text of any native control the toolkit makes.
    static QString nativeText(QWidget* widget);
    static void setNativeText(QWidget* widget, const QString& text);
    static QString toQString(NSString* text);
    static Ref<NSString> fromQString(const QString& text);

protected:
    // The native control, made once on the graphical thread inside
    // parentHWnd (nothing without one): make(parent) builds the widget, which
    // is then placed at nativeRect, prepared and recorded as hWnd_ (so the
    // application's registries can key on it); finish(widget) adds the
    // control's own settings before it is shown.
    template <class Make, class Finish> QWidget* createNative(Make make, Finish finish) {
        return QtGuiThread::createOnce(this, hWnd_, [this, make, finish]() -> QWidget* {
            QWidget* parent = parentHWnd();
            if (!parent) return nullptr;
            auto* widget = make(parent);
            widget->setGeometry(nativeRect());
            prepareNative(widget);
            hWnd_ = widget;
            finish(widget);
            // A control hidden before it existed stays hidden.
            widget->setVisible(!hidden_);
            return widget;
        });
    }
    // The tool tip, when there is one, on a control that shows it.
    void applyToolTip(QWidget* widget) const;

    SEL action_ = nullptr;
    NSObject* target_ = nullptr; // not retained
    int32_t uid_ = 0;
    Ref<NSString> stringValue_;
    bool unicode_ = false;
    bool enabled_ = true;
};
