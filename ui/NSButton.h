// NSButton: a push button, or a check box (kSwitchButton). Its presses reach the application as
// commands with its control identifier; every button with that identifier performs its action with
// itself as sender. A key equivalent registers it for Return
// ("\r") or Escape in text fields of its window.
#pragma once

#include "foundation/NSString.h"
#include "ui/NSControl.h"

class QKeySequence;
class QPushButton;

class NSButton : public NSControl {
    QEL_CLASS(NSButton, NSControl)
public:
    NSButton();
    ~NSButton() override;

    Ref<NSButton> initWithFrame(NSRect frame);

    enum ButtonType { kMomentaryPushInButton = 7, kSwitchButton = 3 };
    // Set before the native button is made: a switch is a check box with
    // its title beside it.
    void setButtonType(ButtonType type) { type_ = type; }
    ButtonType buttonType() const { return type_; }
    // A check box's state: 1 checked, 0 not; follows the user's clicks.
    int state() const;
    void setState(int state);

    QWidget* hWnd() override;

    // Used when the native button is made; later changes are not shown.
    void setTitle(NSString* title) { title_ = title; }
    NSString* title() const { return title_.get(); }
    void setBezelStyle(int) {}
    // Buttons take no part in the hint line: their tooltip is the native
    // one, shown also while the button is disabled (it can say why), and
    // follows later changes (an absent text removes it).
    void setToolTip(NSString* toolTip);
    void setKeyEquivalent(NSString* key);
    NSString* keyEquivalent() const { return keyEquiv_.get(); }
    // A keyboard shortcut in the platform's words ("Ctrl+S", "Del") that
    // presses the button while it is shown and enabled in the active
    // window; with a focus view only while the keyboard focus is in that
    // view. Set before the native button is made.
    void setShortcut(NSString* keys, NSView* whileFocusIn = nullptr);
    NSString* shortcut() const { return shortcut_.get(); }

protected:
    void attachShortcut(QPushButton* button, const QKeySequence& keys, int tries);

    Ref<NSString> title_;
    Ref<NSString> keyEquiv_;
    Ref<NSString> shortcut_;
    ButtonType type_ = kMomentaryPushInButton;
    int state_ = 0;                   // until the native box exists
    NSView* shortcutFocus_ = nullptr; // not retained
};
