// NSCell: a text bound to a control (not retained).
#pragma once

#include "foundation/NSObject.h"

class NSControl;
class NSString;

class NSCell : public NSObject {
    QEL_CLASS(NSCell, NSObject)
public:
    NSCell();
    ~NSCell() override;

    Ref<NSCell> init() { return Ref<NSCell>(this); }
    // Stores the pointer as given, null included.
    Ref<NSCell> initWithControl(NSControl* control);

    NSControl* control() const { return control_; }
    NSString* stringValue() const { return stringValue_.get(); }
    void setStringValue(NSString* value);
    void setLineBreakMode(int) {}

protected:
    // Stays null after plain init(), so users of control() must allow for that; NSControl::cell()
    // fills it with the control itself.
    NSControl* control_ = nullptr;
    Ref<NSString> stringValue_;
};
