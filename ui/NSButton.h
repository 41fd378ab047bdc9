// NSButton: a push button. Its presses reach the application as commands
// with its control identifier; every button with that identifier performs
// its action with itself as sender. A key equivalent registers it for Return
// ("\r") or Escape in text fields of its window.
#pragma once

#include "foundation/NSString.h"
#include "ui/NSControl.h"

class NSButton : public NSControl {
    QEL_CLASS(NSButton, NSControl)
public:
    NSButton();
    ~NSButton() override;

    Ref<NSButton> initWithFrame(NSRect frame);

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

protected:
    Ref<NSString> title_;
    Ref<NSString> keyEquiv_;
};
