// NSCoder: the abstract base of the archive writer and reader.
//
// Format (codes in foundation/Coding.h): a bytes block is a 32-bit
// little-endian length L and L bytes; an entry is the class name (ASCII +
// NUL) as a bytes block followed by the class's body. The base class only
// logs; NSArchiver and NSUnarchiver do the work. The helpers below are what
// class bodies are written with. One thread at a time per coder.
#pragma once

#include "foundation/NSObject.h"

#include <string_view>
#include <vector>

class NSCoder : public NSObject {
    QEL_CLASS(NSCoder, NSObject)
public:
    // Writing.
    virtual void encodeObject(NSObject* object);
    void encodeRootObject(NSObject* object) { encodeObject(object); }
    virtual void encodeBytes_length(const void* bytes, uint32_t length);
    // An 8-byte block holding the little-endian double.
    void encodeDouble(double value);
    // A number entry that belongs to the body being written (a count, the
    // null marker's 0), not a nested object: it adds no nesting level, as
    // readers take it (decodeCount, skipObject).
    virtual void encodeNumber(double value);
    // A count, written as a number entry.
    void encodeCount(uint32_t count) { encodeNumber(count); }

    // Reading. Every failure is final for the reader: once failed() it
    // yields nothing more.
    virtual Ref<NSObject> decodeObject();
    // One bytes block as a view into the reader's buffer, valid while the
    // reader lives. False on damaged input.
    virtual bool decodeBytes(std::string_view* out);
    // The same block as a copy the caller owns.
    std::vector<uint8_t> decodeBytesWithReturnedLength(uint32_t* length);
    // An 8-byte block as a double.
    bool decodeDouble(double* value);
    // A number entry holding a whole count that the remaining input can hold.
    virtual bool decodeCount(uint32_t* count);
    // Reads the next entry and drops it; false when there is none.
    virtual bool skipObject();

    bool failed() const { return failed_; }
    // Marks the input as damaged.
    void fail() { failed_ = true; }
    // Bytes not yet read (readers); bounds counts announced by the input.
    virtual uint32_t remainingBytes() const { return 0; }

protected:
    // For readers that start over on new input.
    void resetFailure() { failed_ = false; }
    // Whether v is a count that remaining bytes of input can hold: every
    // entry takes at least 5 bytes, so a larger count is damage, not data.
    // Inline and without floor() or a division: every bucket reads one.
    // (For a whole v, 5v <= remaining exactly when v <= remaining / 5.)
    static bool isPlausibleCount(double v, uint32_t remaining) {
        return v >= 0 && v * 5.0 <= static_cast<double>(remaining) &&
               static_cast<double>(static_cast<uint32_t>(v)) == v;
    }

private:
    bool failed_ = false;
};
