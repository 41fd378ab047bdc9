// NSSecureTextField: a password field; always made bordered and writable,
// with no tool tip. setBordered never replaces it by a plain field (that would
// show the password). Otherwise an NSTextField.
#pragma once

#include "ui/NSTextField.h"

class NSSecureTextField : public NSTextField {
    QEL_CLASS(NSSecureTextField, NSTextField)
public:
    Ref<NSSecureTextField> initWithFrame(NSRect frame);

    QWidget* hWnd() override;
    void setBordered(bool bordered) override;
};
