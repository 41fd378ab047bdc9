/*
 * Creates, edits and copies strings whose text is held as UTF-8. The append operations change
 * utf8_ directly and must call textChanged afterwards, or the derived UTF-16 view would still show
 * the old text.
 */
#include "foundation/NSMutableString.h"

#include <cstdarg>
#include <cstdio>

QEL_DEFINE_CLASS(NSMutableString, QEL_ARCHIVABLE)

Ref<NSMutableString> NSMutableString::stringWithString(NSString* s) {
    // An absent source gives an empty string, not an absent result.
    return Ref<NSMutableString>::adopt(new NSMutableString(s ? s->stdString() : std::string()));
}

Ref<NSMutableString> NSMutableString::stringWithUTF8String(const char* text) {
    return Ref<NSMutableString>::adopt(new NSMutableString(text ? text : ""));
}

Ref<NSMutableString> NSMutableString::stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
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
    // The addition is formatted in full before it is appended, so an argument may point into utf8_
    // itself.
    utf8_ += FormatV(format, args);
    va_end(args);
    textChanged();
}

void NSMutableString::setString(NSString* s) {
    setText(s ? s->stdString() : std::string());
}

Ref<NSObject> NSMutableString::copy() {
    // The copy is mutable too and has its own text.
    return Ref<NSObject>::adopt(new NSMutableString(utf8_));
}
