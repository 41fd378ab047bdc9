// StringInterner: hands out one shared immutable NSString per short text.
//
// Loading thousands of records reads the same field names (and many equal
// short values) over and over; sharing one string object per text saves an
// object per occurrence. Strings are immutable, so sharing is invisible to
// their users. Texts longer than kMaxLength are not shared: they are rarely
// repeated. The table stops growing at kMaxEntries, so a stream of unique
// values costs one lookup each, not a table entry each; the texts met first
// (field names) are the ones kept. One thread at a time; keeps its strings
// until destroyed.
#pragma once

#include "foundation/NSString.h"

#include <string_view>
#include <unordered_map>

class StringInterner {
public:
    static constexpr size_t kMaxLength = 15;
    static constexpr size_t kMaxEntries = 512;

    // The shared string of that text, made on first demand.
    Ref<NSString> intern(std::string_view text);
    size_t size() const { return table_.size(); }

private:
    // Keys view the texts of the strings they map to.
    std::unordered_map<std::string_view, Ref<NSString>> table_;
};
