// NSString: immutable text, and the shared storage of the string classes.
//
// The primary form is NUL-terminated UTF-8; it decides equality, ordering,
// hashing, searching and archiving. Character-indexed operations work on a
// UTF-16 view built on first use and kept (safe when two threads ask for it
// at once). Conversions cover every code point; invalid UTF-8 bytes become
// U+FFFD in the view.
#pragma once

#include "foundation/Geometry.h"
#include "foundation/NSObject.h"

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

class NSArray;
class NSCharacterSet;
class NSData;
class NSMutableArray;
class NSMutableString;

class NSString : public NSObject {
    QEL_CLASS(NSString, NSObject)
public:
    NSString() { setHashDecidesEquality(); }
    explicit NSString(std::string text) : utf8_(std::move(text)) { setHashDecidesEquality(); }
    ~NSString() override;

    static Ref<NSString> string();
    static Ref<NSString> stringWithString(NSString* s);
    static Ref<NSString> stringWithUTF8String(const char* text);
    static Ref<NSString> stringWithStdString(std::string text);
    static Ref<NSString> stringWithCString(const char* text) { return stringWithUTF8String(text); }
    static Ref<NSString> stringWithCString_encoding(const char* text, int) {
        return stringWithUTF8String(text);
    }
    static Ref<NSString> stringWithCharacters_length(const char16_t* units, uint32_t length);
    static Ref<NSString> stringWithUTF16String(const char16_t* units);
    static Ref<NSString> stringWithFormat(const char* format, ...)
        __attribute__((format(printf, 1, 2)));

    Ref<NSString> init() { return Ref<NSString>(this); }
    Ref<NSString> initWithString(NSString* s);
    Ref<NSString> initWithUTF8String(const char* text);
    Ref<NSString> initWithCString(const char* text) { return initWithUTF8String(text); }
    Ref<NSString> initWithCString_encoding(const char* text, int) {
        return initWithUTF8String(text);
    }
    Ref<NSString> initWithData_encoding(NSData* data, int encoding);
    Ref<NSString> initWithCharacters_length(const char16_t* units, uint32_t length);
    Ref<NSString> initWithUTF16String(const char16_t* units);

    // The primary form.
    const char* UTF8String() const { return utf8_.c_str(); }
    const char* cString() const { return utf8_.c_str(); }
    const char* cStringUsingEncoding(int) const { return utf8_.c_str(); }
    const std::string& stdString() const { return utf8_; }
    std::string_view view() const { return utf8_; }
    uint32_t byteLength() const { return static_cast<uint32_t>(utf8_.size()); }

    // The UTF-16 view, NUL-terminated.
    const char16_t* UTF16String() const { return utf16().c_str(); }
    // A single-byte code page 1250 copy for the PDF writer, valid until the
    // current autorelease pool is drained. Characters the code page lacks
    // become "?".
    const char* CP1250String();
    // The same bytes as a value, for callers that keep them.
    std::string cp1250Bytes() const;

    uint32_t length() const { return static_cast<uint32_t>(utf16().size()); }
    char16_t characterAtIndex(uint32_t index) const { return utf16()[index]; }
    Ref<NSString> substringToIndex(uint32_t n) const;
    Ref<NSString> substringFromIndex(uint32_t n) const;
    Ref<NSString> substringWithRange(NSRange range) const;
    NSRange rangeOfString(NSString* s) const;
    bool hasPrefix(NSString* s) const;
    bool hasSuffix(NSString* s) const;

    Ref<NSMutableString> stringByAppendingString(NSString* s) const;
    Ref<NSMutableString> stringByAppendingFormat(const char* format, ...) const
        __attribute__((format(printf, 2, 3)));
    Ref<NSString> lowercaseString() const;
    Ref<NSString> capitalizedString() const;

    int intValue() const;
    float floatValue() const;
    // Single precision, as floatValue.
    double doubleValue() const { return floatValue(); }

    // Text utilities: trimming blanks, splitting at separators, joining words.
    Ref<NSString> trim() const;
    Ref<NSMutableArray> splitBy(NSCharacterSet* separators) const;
    Ref<NSMutableArray> split() const;
    Ref<NSMutableArray> componentsSeparatedByString(NSString* separators) const;
    static Ref<NSString> stringWithArray(NSArray* words) {
        return stringWithArray_omit(words, nullptr);
    }
    static Ref<NSString> stringWithArray_omit(NSArray* words, NSString* omit);

    bool isEqual(NSObject* other) override;
    bool isEqualToString(NSString* other) const { return other && other->utf8_ == utf8_; }
    int compare(NSObject* other);
    uint32_t hash() override;
    Ref<NSString> description() override { return Ref<NSString>(this); }
    Ref<NSObject> copy() override { return Ref<NSObject>(this); }
    Ref<NSObject> mutableCopy() override;

    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

    // The hash of a primary form; strings and their archives agree on it.
    static uint32_t hashBytes(std::string_view bytes);

protected:
    const std::u16string& utf16() const;
    // Drops the UTF-16 view after the text changed.
    void textChanged();
    void setText(std::string text) {
        utf8_ = std::move(text);
        textChanged();
    }

    std::string utf8_;

private:
    mutable std::atomic<std::u16string*> utf16_{nullptr};
};

// The text without leading and trailing blanks (space, tab, CR, LF).
std::string_view TrimBlanks(std::string_view text);

// printf-style formatting of raw arguments into a text of any length.
std::string FormatV(const char* format, va_list args);

// UTF-8 <-> UTF-16 for every code point; used by the strings and the toolkit.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view units);
