/*
 * Gives coders their shared helpers, all built on four virtual primitives that here only log and,
 * when reading, yield nothing. Doubles travel as 8-byte blocks, while counts travel as number
 * objects.
 */
#include "foundation/NSCoder.h"

#include "foundation/Coding.h"
#include "foundation/Functions.h"
#include "foundation/NSNumber.h"

#include <cmath>

QEL_DEFINE_CLASS(NSCoder)

void NSCoder::encodeObject(NSObject*) {
    LogMessage("encodeObject -- abstract!");
}

void NSCoder::encodeBytes_length(const void*, uint32_t) {
    LogMessage("encodeBytes -- abstract!");
}

Ref<NSObject> NSCoder::decodeObject() {
    LogMessage("decodeObject -- abstract!");
    return {};
}

bool NSCoder::decodeBytes(std::string_view*) {
    LogMessage("decodeBytes -- abstract!");
    return false;
}

void NSCoder::encodeDouble(double value) {
    uint8_t le[8];
    coding::EncodeDouble(le, value);
    encodeBytes_length(le, 8);
}

void NSCoder::encodeNumber(double value) {
    encodeObject(NSNumber::numberWithDouble(value));
}

// A failed read and an empty block both return an empty vector with length 0; only failed() can
// tell them apart.
std::vector<uint8_t> NSCoder::decodeBytesWithReturnedLength(uint32_t* length) {
    std::string_view block;
    if (!decodeBytes(&block)) {
        if (length) *length = 0;
        return {};
    }
    if (length) *length = static_cast<uint32_t>(block.size());
    return std::vector<uint8_t>(block.begin(), block.end());
}

bool NSCoder::decodeDouble(double* value) {
    std::string_view block;
    if (!decodeBytes(&block)) return false;
    if (!coding::DoubleOfBlock(block, value)) {
        fail();
        return false;
    }
    return true;
}

bool NSCoder::decodeCount(uint32_t* count) {
    Ref<NSObject> object = decodeObject();
    auto* n = as<NSNumber>(object.get());
    if (!n) {
        fail();
        return false;
    }
    double v = n->doubleValue();
    // Must come before the cast: it rejects negatives, NaN, fractions and counts too large for
    // uint32_t. With 12 bytes left, 2 passes (10 <= 12) and 3 fails (15 > 12).
    if (!isPlausibleCount(v, remainingBytes())) {
        fail();
        return false;
    }
    *count = static_cast<uint32_t>(v);
    return true;
}

bool NSCoder::skipObject() {
    // The entry is fully decoded, then released as the temporary reference dies.
    return static_cast<bool>(decodeObject());
}
