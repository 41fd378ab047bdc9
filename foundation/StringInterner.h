// StringInterner: shares one immutable NSString among equal short texts.
//
// Loading thousands of records reads the same field names, user names and
// many equal short values over and over; sharing one string object per text
// saves an object per occurrence. Strings are immutable, so sharing is
// invisible to their users. It is a direct-mapped cache, not a table: a text
// whose slot another text took gets a string of its own, so a stream of
// unique values costs one probe each and never grows anything. A held slot
// goes to another text only when that text comes twice in a row there, so
// unique values neither push recurring texts out nor touch their strings. Texts longer
// than kMaxLength (room for field names, user names, dates and type names)
// are not shared: long texts are rarely repeated. One thread at a time.
#pragma once

#include "foundation/NSString.h"

#include <string_view>
#include <vector>

class StringInterner {
public:
    static constexpr size_t kMaxLength = 64;

    // More slots keep more distinct texts (a container index repeats every
    // identifier text three times, thousands apart); rounded up to a power
    // of two.
    explicit StringInterner(size_t slots = 256);

    // A string with that text: the shared one when the cache holds it.
    Ref<NSString> intern(std::string_view text) {
        return intern(text, nullptr);
    }
    // The same, and the string's hash() into *hash, computed once per
    // string the cache holds (dictionaries that take it as a key need it);
    // hash may be null when no hash is wanted.
    Ref<NSString> intern(std::string_view text, uint32_t* hash);

private:
    // What a lookup reads first, kept apart from the slots so that the
    // whole set stays in the cache: a stream of unique values then costs
    // one small read each and never touches a slot.
    struct Tag {
        uint32_t probe = 0;     // high half of the held text's probe, never 0 when held
        uint32_t candidate = 0; // the same of the last text that missed here
    };
    struct Slot {
        // The string's bytes (it is immutable and held): compared without
        // going through the string first.
        const char* text = nullptr;
        uint32_t length = 0;
        uint32_t hash = 0; // the string's own hash()
        bool hashed = false;
        Ref<NSString> string;
    };
    // Cheaper than the string's hash(), which keeps its historic form: that
    // one orders every dictionary, this one only picks a slot.
    static uint64_t probeOf(std::string_view text);

    std::vector<Tag> tags_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};
