#include "foundation/NSCoder.h"

#include "foundation/Functions.h"
#include "foundation/NSNumber.h"

#include <cmath>
#include <cstring>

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
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<uint8_t>(bits >> (8 * i));
    encodeBytes_length(le, 8);
}

void NSCoder::encodeCount(uint32_t count) {
    encodeObject(NSNumber::numberWithUnsignedInt(count));
}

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
    if (block.size() != 8) {
        fail();
        return false;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(static_cast<uint8_t>(block[i])) << (8 * i);
    memcpy(value, &bits, sizeof *value);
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
    if (!isPlausibleCount(v, remainingBytes())) {
        fail();
        return false;
    }
    *count = static_cast<uint32_t>(v);
    return true;
}

bool NSCoder::isPlausibleCount(double v, uint32_t remaining) {
    return v >= 0 && v == std::floor(v) && v <= remaining / 5.0;
}

bool NSCoder::skipObject() {
    return static_cast<bool>(decodeObject());
}
