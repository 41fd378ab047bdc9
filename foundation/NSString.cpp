#include "foundation/NSString.h"

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSCharacterSet.h"
#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSValue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

QEL_DEFINE_CLASS(NSString, QEL_ARCHIVABLE QEL_METHOD("compare:", &NSString::compare)
                               QEL_METHOD("length", &NSString::length)
                                   QEL_METHOD("intValue", &NSString::intValue))

// ---- Unicode conversions ----

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; invalid bytes give U+FFFD
// and consume one byte.
char32_t decodeUtf8(std::string_view text, size_t& i) {
    unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + extra >= text.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += extra + 1;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

uint32_t utf16Length(std::string_view text) {
    if (isAscii(text)) return static_cast<uint32_t>(text.size());
    uint32_t n = 0;
    for (size_t i = 0; i < text.size();)
        n += decodeUtf8(text, i) > 0xFFFF ? 2 : 1;
    return n;
}

// Code page 1250 bytes 0x80..0xFF by their code point; 0 where the code page
// has no character.
constexpr char16_t kCp1250High[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

char cp1250Byte(char32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    for (int i = 0; i < 128; ++i)
        if (kCp1250High[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

std::string cutAtNul(const char* bytes, size_t length) {
    const void* nul = memchr(bytes, 0, length);
    return std::string(bytes, nul ? static_cast<const char*>(nul) - bytes : length);
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string_view TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isBlank(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string FormatV(const char* format, va_list args) {
    char small[256];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = decodeUtf8(text, i);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = kReplacement;
        }
        appendUtf8(out, u);
    }
    return out;
}

// ---- creation ----

NSString::~NSString() {
    delete utf16_.load(std::memory_order_relaxed);
}

Ref<NSString> NSString::string() {
    return alloc();
}

Ref<NSString> NSString::stringWithString(NSString* s) {
    return alloc()->initWithString(s);
}

Ref<NSString> NSString::stringWithUTF8String(const char* text) {
    return alloc()->initWithUTF8String(text);
}

Ref<NSString> NSString::stringWithStdString(std::string text) {
    return Ref<NSString>::adopt(new NSString(std::move(text)));
}

Ref<NSString> NSString::stringWithCharacters_length(const char16_t* units, uint32_t length) {
    return alloc()->initWithCharacters_length(units, length);
}

Ref<NSString> NSString::stringWithUTF16String(const char16_t* units) {
    return alloc()->initWithUTF16String(units);
}

Ref<NSString> NSString::stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return stringWithStdString(std::move(text));
}

Ref<NSString> NSString::initWithString(NSString* s) {
    setText(s ? s->utf8_ : std::string());
    return Ref<NSString>(this);
}

Ref<NSString> NSString::initWithUTF8String(const char* text) {
    setText(text ? std::string(text) : std::string());
    return Ref<NSString>(this);
}

Ref<NSString> NSString::initWithData_encoding(NSData* data, int) {
    setText(data ? cutAtNul(reinterpret_cast<const char*>(data->bytes()), data->length())
                 : std::string());
    return Ref<NSString>(this);
}

Ref<NSString> NSString::initWithCharacters_length(const char16_t* units, uint32_t length) {
    std::u16string_view v(units ? units : u"", units ? length : 0);
    std::string text = Utf16ToUtf8(v);
    setText(cutAtNul(text.data(), text.size()));
    return Ref<NSString>(this);
}

Ref<NSString> NSString::initWithUTF16String(const char16_t* units) {
    std::u16string_view v(units ? units : u"");
    setText(Utf16ToUtf8(v));
    return Ref<NSString>(this);
}

// ---- UTF-16 view ----

const std::u16string& NSString::utf16() const {
    std::u16string* view = utf16_.load(std::memory_order_acquire);
    if (view) return *view;
    auto* fresh = new std::u16string(Utf8ToUtf16(utf8_));
    std::u16string* expected = nullptr;
    if (utf16_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh; // another thread built it first
    return *expected;
}

void NSString::textChanged() {
    // Most strings never had a view: skip the atomic exchange for them.
    if (utf16_.load(std::memory_order_relaxed))
        delete utf16_.exchange(nullptr, std::memory_order_acq_rel);
}

// ---- code page 1250 ----

std::string NSString::cp1250Bytes() const {
    std::string out;
    out.reserve(utf8_.size());
    for (size_t i = 0; i < utf8_.size();)
        out.push_back(cp1250Byte(decodeUtf8(utf8_, i)));
    return out;
}

const char* NSString::CP1250String() {
    std::string bytes = cp1250Bytes();
    char* copy = static_cast<char*>(malloc(bytes.size() + 1));
    if (!copy) return "";
    memcpy(copy, bytes.c_str(), bytes.size() + 1);
    // The holder frees the copy when the pool drains it.
    Ref<NSValue> holder = NSValue::valueWithPointer_freeOnRelease(copy, true);
    holder->retain();
    holder->autorelease();
    return copy;
}

// ---- substrings and searching ----

Ref<NSString> NSString::substringToIndex(uint32_t n) const {
    return stringWithStdString(Utf16ToUtf8(std::u16string_view(utf16()).substr(0, n)));
}

Ref<NSString> NSString::substringFromIndex(uint32_t n) const {
    const std::u16string& v = utf16();
    if (n >= v.size()) return string();
    return stringWithStdString(Utf16ToUtf8(std::u16string_view(v).substr(n)));
}

Ref<NSString> NSString::substringWithRange(NSRange range) const {
    const std::u16string& v = utf16();
    if (range.location >= v.size()) return string();
    return stringWithStdString(
        Utf16ToUtf8(std::u16string_view(v).substr(range.location, range.length)));
}

NSRange NSString::rangeOfString(NSString* s) const {
    if (!s) return NSRange{NSNotFound, 0};
    size_t at = utf8_.find(s->utf8_);
    if (at == std::string::npos) return NSRange{NSNotFound, 0};
    return NSRange{utf16Length(std::string_view(utf8_).substr(0, at)), s->length()};
}

bool NSString::hasPrefix(NSString* s) const {
    return s && view().starts_with(s->view());
}
bool NSString::hasSuffix(NSString* s) const {
    return s && view().ends_with(s->view());
}

// ---- derived strings ----

Ref<NSMutableString> NSString::stringByAppendingString(NSString* s) const {
    return Ref<NSMutableString>::adopt(new NSMutableString(utf8_ + (s ? s->utf8_ : std::string())));
}

Ref<NSMutableString> NSString::stringByAppendingFormat(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = utf8_ + FormatV(format, args);
    va_end(args);
    return Ref<NSMutableString>::adopt(new NSMutableString(std::move(text)));
}

Ref<NSString> NSString::lowercaseString() const {
    std::string text = utf8_;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return stringWithStdString(std::move(text));
}

Ref<NSString> NSString::capitalizedString() const {
    std::string text = utf8_;
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return stringWithStdString(std::move(text));
}

int NSString::intValue() const {
    return atoi(utf8_.c_str());
}

float NSString::floatValue() const {
    return static_cast<float>(atof(utf8_.c_str()));
}

// ---- text utilities ----

Ref<NSString> NSString::trim() const {
    return stringWithStdString(std::string(TrimBlanks(utf8_)));
}

Ref<NSMutableArray> NSString::splitBy(NSCharacterSet* separators) const {
    Ref<NSMutableArray> pieces = NSMutableArray::array();
    auto addPiece = [&](std::string_view piece) {
        pieces->addObject(stringWithStdString(std::string(TrimBlanks(piece))));
    };
    if (!separators) {
        addPiece(utf8_);
        return pieces;
    }
    if (separators->isAsciiOnly()) {
        // ASCII separators never occur inside a multi-byte character, so the
        // bytes give the same pieces as the UTF-16 view, without conversion.
        std::string_view text = utf8_;
        size_t start = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            if (separators->isAsciiMember(static_cast<unsigned char>(text[i]))) {
                addPiece(text.substr(start, i - start));
                start = i + 1;
            }
        }
        addPiece(start <= text.size() ? text.substr(start) : std::string_view());
        return pieces;
    }
    const std::u16string& units = utf16();
    size_t start = 0;
    for (size_t i = 1; i < units.size(); ++i) {
        if (separators->characterIsMember(units[i])) {
            addPiece(Utf16ToUtf8(std::u16string_view(units).substr(start, i - start)));
            start = i + 1;
        }
    }
    addPiece(start <= units.size() ? Utf16ToUtf8(std::u16string_view(units).substr(start))
                                   : std::string());
    return pieces;
}

Ref<NSMutableArray> NSString::split() const {
    static NSCharacterSet* const blanks = NSCharacterSet::whitespaceAndNewlineCharacterSet().leak();
    return splitBy(blanks);
}

Ref<NSMutableArray> NSString::componentsSeparatedByString(NSString* separators) const {
    return splitBy(NSCharacterSet::characterSetWithCharactersInString(separators));
}

Ref<NSString> NSString::stringWithArray_omit(NSArray* words, NSString* omit) {
    static const std::u16string opening = u"([{'\"<?";
    static const std::u16string closing = u",.;:)]}'\">!?";
    std::string text;
    char16_t previous = 0;
    bool havePrevious = false;
    if (words) {
        for (NSObject* item : *words) {
            Ref<NSString> word = item->description();
            if (omit && word->isEqualToString(omit)) continue;
            bool single = word->length() == 1;
            char16_t c = single ? word->characterAtIndex(0) : 0;
            bool afterOpening = havePrevious && opening.find(previous) != std::u16string::npos;
            bool isClosing = single && closing.find(c) != std::u16string::npos;
            if (!afterOpening && !isClosing) text.push_back(' ');
            text += word->utf8_;
            previous = c;
            havePrevious = single;
        }
    }
    return stringWithStdString(std::string(TrimBlanks(text)));
}

// ---- equality, ordering, hashing ----

namespace {
// The string behind o, by class identity for the three string classes (the
// common case in lookups and sorts) before the general checked cast.
NSString* asString(NSObject* o) {
    if (!o) return nullptr;
    Class* c = o->class_();
    if (c == NSString::classObject() || c == NSConstantString::classObject() ||
        c == NSMutableString::classObject())
        return static_cast<NSString*>(o);
    return dynamic_cast<NSString*>(o);
}
} // namespace

bool NSString::isEqual(NSObject* other) {
    auto* s = asString(other);
    return s && s->utf8_ == utf8_;
}

int NSString::compare(NSObject* other) {
    if (!other) return 1;
    auto* s = asString(other);
    int r = s ? strcmp(utf8_.c_str(), s->utf8_.c_str())
              : strcmp(utf8_.c_str(), other->description()->utf8_.c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint32_t NSString::hashBytes(std::string_view bytes) {
    uint32_t h = 17;
    for (char c : bytes)
        h = h * 37u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    return h;
}

uint32_t NSString::hash() {
    return hashBytes(utf8_);
}

Ref<NSObject> NSString::mutableCopy() {
    return Ref<NSObject>::adopt(new NSMutableString(utf8_));
}

// ---- archiving: the UTF-8 text and its NUL as one bytes block ----

void NSString::encodeWithCoder(NSCoder* coder) {
    coder->encodeBytes_length(utf8_.c_str(), static_cast<uint32_t>(utf8_.size() + 1));
}

Ref<NSObject> NSString::initWithCoder(NSCoder* coder) {
    std::string_view block;
    if (!coder->decodeBytes(&block)) return {};
    setText(cutAtNul(block.data(), block.size()));
    return Ref<NSObject>(this);
}
