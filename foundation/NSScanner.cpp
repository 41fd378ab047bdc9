/*
 * Reads a string from a moving position, taking the longest run of UTF-16 units that are all
 * inside, or all outside, a character set.
 */
#include "foundation/NSScanner.h"

#include "foundation/NSMutableString.h"

QEL_DEFINE_CLASS(NSScanner)

NSScanner::~NSScanner() = default;

Ref<NSScanner> NSScanner::initWithString(NSString* string) {
    string_ = string;
    scanLocation_ = 0;
    return Ref<NSScanner>(this);
}

// For "12ab" at position 0 with a set of digits and members true, the run is "12" and the position
// becomes 2; repeating the call returns false and stays at 2.
bool NSScanner::scanRun(NSCharacterSet* set, bool members, Ref<NSString>* out) {
    uint32_t start = scanLocation_;
    uint32_t end = start;
    if (string_) {
        const char16_t* units = string_->UTF16String();
        uint32_t length = string_->length();
        // Without a set nothing is a member.
        while (end < length && (set && set->characterIsMember(units[end])) == members)
            ++end;
    }
    scanLocation_ = end;
    // The result is written even when nothing matched, as an empty string.
    if (out) {
        std::u16string_view run;
        if (end > start) run = std::u16string_view(string_->UTF16String() + start, end - start);
        *out = Ref<NSString>::adopt(new NSMutableString(Utf16ToUtf8(run)));
    }
    return end > start;
}
