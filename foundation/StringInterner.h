// StringInterner: shares one immutable NSString among equal short texts.
//
// Loading thousands of records reads the same field names (and many equal
// short values) over and over; sharing one string object per text saves an
// object per occurrence. Strings are immutable, so sharing is invisible to
// their users. It is a direct-mapped cache, not a table: a text whose slot
// another text took gets a string of its own, so a stream of unique values
// costs one probe each and never grows anything. Texts longer than
// kMaxLength (room for field and type names such as "NSMutableDictionary")
// are not shared: they are rarely repeated. One thread at a time.
#pragma once

#include "foundation/NSString.h"

#include <string_view>
#include <vector>

class StringInterner {
public:
    static constexpr size_t kMaxLength = 24;

    // More slots keep more distinct texts (a container index repeats every
    // identifier text three times, thousands apart).
    explicit StringInterner(size_t slots = 256) : slots_(slots ? slots : 1) {}

    // A string with that text: the shared one when the cache holds it.
    Ref<NSString> intern(std::string_view text);

private:
    struct Slot {
        uint32_t hash = 0; // of the text, so a miss never touches the string
        Ref<NSString> string;
    };
    std::vector<Slot> slots_;
};
