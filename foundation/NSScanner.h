// NSScanner: reads runs of characters forward through a string's UTF-16
// view. It skips nothing by itself: the set of characters to skip is kept
// only because callers hand one over. Used by one thread at a time.
#pragma once

#include "foundation/NSCharacterSet.h"

class NSScanner : public NSObject {
    QEL_CLASS(NSScanner, NSObject)
public:
    NSScanner() = default;
    ~NSScanner() override;

    static Ref<NSScanner> scannerWithString(NSString* string) {
        return alloc()->initWithString(string);
    }
    // A scanner at position 0.
    Ref<NSScanner> initWithString(NSString* string);

    NSString* string() const { return string_.get(); }
    uint32_t scanLocation() const { return scanLocation_; }
    void setScanLocation(uint32_t location) { scanLocation_ = location; }
    void setCharactersToBeSkipped(NSCharacterSet* skip) { skipSet_ = skip; }
    NSCharacterSet* charactersToBeSkipped() const { return skipSet_.get(); }
    bool isAtEnd() const { return !string_ || scanLocation_ >= string_->length(); }

    // Consume the longest run of members (non-members) of set from the
    // current position. *out always receives the run, "" when there is none;
    // true when at least one character was consumed.
    bool scanCharactersFromSet_intoString(NSCharacterSet* set, Ref<NSString>* out) {
        return scanRun(set, true, out);
    }
    bool scanUpToCharactersFromSet_intoString(NSCharacterSet* set, Ref<NSString>* out) {
        return scanRun(set, false, out);
    }

private:
    bool scanRun(NSCharacterSet* set, bool members, Ref<NSString>* out);

    Ref<NSString> string_;
    uint32_t scanLocation_ = 0;
    Ref<NSCharacterSet> skipSet_;
};
