// NSMutableString: text that can be appended to. After every change the
// UTF-16 view is rebuilt on its next use. Not thread-safe while changing.
#pragma once

#include "foundation/NSString.h"

class NSMutableString : public NSString {
    QEL_CLASS(NSMutableString, NSString)
public:
    NSMutableString() = default;
    explicit NSMutableString(std::string text) : NSString(std::move(text)) {}

    static Ref<NSMutableString> string() { return alloc(); }
    static Ref<NSMutableString> stringWithString(NSString* s);
    static Ref<NSMutableString> stringWithUTF8String(const char* text);
    static Ref<NSMutableString> stringWithFormat(const char* format, ...)
        __attribute__((format(printf, 1, 2)));

    void appendString(NSString* s);
    void appendUTF8(std::string_view text);
    void appendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setString(NSString* s);

    Ref<NSObject> copy() override;
};
