/*
 * Builds a set by sorting each UTF-16 unit of a string into two stores: every unit joins members_,
 * and those below 128 also set a bit that answers ASCII lookups without a search.
 */
#include "foundation/NSCharacterSet.h"

QEL_DEFINE_CLASS(NSCharacterSet)

Ref<NSCharacterSet> NSCharacterSet::characterSetWithCharactersInString(NSString* members) {
    return alloc()->initWithCharactersInString(members);
}

Ref<NSCharacterSet> NSCharacterSet::whitespaceAndNewlineCharacterSet() {
    static NSString* const blanks = new NSString(" \t\n\r");
    return characterSetWithCharactersInString(blanks);
}

Ref<NSCharacterSet> NSCharacterSet::initWithCharactersInString(NSString* members) {
    addUnits(members);
    return Ref<NSCharacterSet>(this);
}

void NSCharacterSet::addUnits(NSString* s) {
    if (!s) return;
    const char16_t* units = s->UTF16String();
    for (uint32_t i = 0, n = s->length(); i < n; ++i) {
        char16_t c = units[i];
        members_.push_back(c);
        // One unit of 128 or more clears asciiOnly_ for good, since nothing sets it again.
        if (c < 128)
            ascii_.set(c);
        else
            asciiOnly_ = false;
    }
}
