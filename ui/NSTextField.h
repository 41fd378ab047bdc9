// NSTextField: a single-line text field, also used as a label (read-only,
// borderless).
//
// One flag means both enabled and editable. A field made while the flag is
// false is read-only. Tab, Shift+Tab, Return and Escape are handled by the
// toolkit (Tab chain, key-equivalent buttons). setBordered on an existing
// field replaces its native field by a plain one without toolkit handling.
#pragma once

#include "ui/NSControl.h"

class QLineEdit;

class NSTextField : public NSControl {
    QEL_CLASS(NSTextField, NSControl)
public:
    NSTextField();
    ~NSTextField() override;

    Ref<NSTextField> initWithFrame(NSRect frame);

    QWidget* hWnd() override;

    bool isEditable() const { return enabled_; }
    virtual void setEditable(bool editable);
    bool isBordered() const { return bordered_; }
    virtual void setBordered(bool bordered);

protected:
    // Enters a new native field in the application's controls, with the
    // toolkit's key handling.
    void registerEdit(QLineEdit* field);

    bool bordered_ = true;
};
