// NSCharacterSet: a set of UTF-16 units, given as the string of its members.
// Immutable once made; safe to share between threads.
#pragma once

#include "foundation/NSString.h"

#include <bitset>

class NSCharacterSet : public NSObject {
    QEL_CLASS(NSCharacterSet, NSObject)
public:
    static Ref<NSCharacterSet> characterSetWithCharactersInString(NSString* members);
    // Blank, tab, line feed, carriage return.
    static Ref<NSCharacterSet> whitespaceAndNewlineCharacterSet();

    Ref<NSCharacterSet> init() { return Ref<NSCharacterSet>(this); }
    Ref<NSCharacterSet> initWithCharactersInString(NSString* members);

    bool characterIsMember(char16_t c) const {
        if (c < 128) return ascii_[c];
        return members_.find(c) != std::u16string::npos;
    }
    // True when every member is ASCII, so byte-wise scanning of UTF-8 text
    // finds exactly the members.
    bool isAsciiOnly() const { return asciiOnly_; }
    bool isAsciiMember(unsigned char byte) const { return byte < 128 && ascii_[byte]; }

protected:
    void addUnits(NSString* s);

private:
    std::u16string members_;
    std::bitset<128> ascii_;
    bool asciiOnly_ = true;
};
