#include "foundation/NSMutableString.h"

#include <cstdarg>
#include <cstdio>

QEL_DEFINE_CLASS(NSMutableString)

Ref<NSMutableString> NSMutableString::stringWithString(NSString* s) {
    return Ref<NSMutableString>::adopt(new NSMutableString(s ? s->stdString() : std::string()));
}

Ref<NSMutableString> NSMutableString::stringWithUTF8String(const char* text) {
    return Ref<NSMutableString>::adopt(new NSMutableString(text ? text : ""));
}

Ref<NSMutableString> NSMutableString::stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return Ref<NSMutableString>::adopt(new NSMutableString(std::move(text)));
}

void NSMutableString::appendString(NSString* s) {
    if (!s) return;
    utf8_ += s->stdString();
    textChanged();
}

void NSMutableString::appendUTF8(std::string_view text) {
    utf8_ += text;
    textChanged();
}

void NSMutableString::appendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t old = utf8_.size();
        utf8_.resize(old + static_cast<size_t>(n) + 1);
        vsnprintf(utf8_.data() + old, static_cast<size_t>(n) + 1, format, copy);
        utf8_.resize(old + static_cast<size_t>(n));
        textChanged();
    }
    va_end(copy);
}

void NSMutableString::setString(NSString* s) { setText(s ? s->stdString() : std::string()); }

Ref<NSObject> NSMutableString::copy() { return Ref<NSObject>::adopt(new NSMutableString(utf8_)); }
