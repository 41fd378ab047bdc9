#include "foundation/StringInterner.h"

#include <cstring>

StringInterner::StringInterner(size_t slots) {
    size_t n = 1;
    while (n < slots && n < (size_t{1} << 30))
        n <<= 1;
    slots_.resize(n);
    mask_ = n - 1;
}

uint64_t StringInterner::probeOf(std::string_view text) {
    // Eight bytes a step; the length keeps "a" and "a\0" apart.
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = text.size() * kMul;
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    if (n) {
        uint64_t w = 0;
        memcpy(&w, p, n);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

Ref<NSString> StringInterner::intern(std::string_view text, uint32_t* hash) {
    if (text.size() > kMaxLength) {
        *hash = NSString::hashBytes(text);
        return NSString::stringWithStdString(std::string(text));
    }
    uint64_t probe = probeOf(text);
    Slot& slot = slots_[probe & mask_];
    if (slot.string && slot.probe == probe && slot.string->view() == text) {
        *hash = slot.hash;
        return slot.string;
    }
    slot.probe = probe;
    slot.hash = NSString::hashBytes(text);
    slot.string = NSString::stringWithStdString(std::string(text));
    *hash = slot.hash;
    return slot.string;
}
