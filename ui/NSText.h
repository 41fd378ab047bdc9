// NSText: the text operations of multi-line text; selection and scrolling
// are accepted and do nothing.
#pragma once

#include "foundation/NSString.h"
#include "ui/NSControl.h"

class NSText : public NSControl {
    QEL_CLASS(NSText, NSControl)
public:
    Ref<NSText> initWithFrame(NSRect frame);

    Ref<NSString> string() { return stringValue(); }
    void setString(NSString* text) { setStringValue(text); }
    void scrollRangeToVisible(NSRange) {}
    void setSelectedRange(NSRange) {}
    NSRange selectedRange() const { return NSRange{0, 0}; }
};
