#include "foundation/StringInterner.h"

#include "foundation/ObjectArena.h"

#include <cstring>

StringInterner::StringInterner(size_t slots) {
    size_t n = 1;
    while (n < slots && n < (size_t{1} << 30))
        n <<= 1;
    tags_.resize(n);
    slots_.resize(n);
    mask_ = n - 1;
}

namespace {

uint64_t load64(const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint32_t load32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint64_t mix(uint64_t a, uint64_t b) {
    __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

} // namespace

uint64_t StringInterner::probeOf(std::string_view text) {
    // Short texts (nearly all) in a few overlapping loads and one multiply;
    // the length keeps texts that share those loads apart.
    constexpr uint64_t kA = 0xa0761d6478bd642full, kB = 0xe7037ed1a0b428dbull;
    const char* p = text.data();
    size_t n = text.size();
    uint64_t a, b;
    if (n > 16) {
        // Sixteen bytes a step, then the last sixteen (overlapping).
        const char* end = p + n;
        uint64_t h = n * kA;
        for (; n > 16; p += 16, n -= 16)
            h = mix(load64(p) ^ kA ^ h, load64(p + 8) ^ kB);
        a = load64(end - 16) ^ h;
        b = load64(end - 8);
    } else if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else {
        a = n ? (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
                    static_cast<uint8_t>(p[n - 1])
              : 0;
        b = 0;
    }
    return mix(a ^ kA, b ^ kB ^ text.size());
}

Ref<NSString> StringInterner::intern(std::string_view text, uint32_t* hash) {
    if (text.size() > kMaxLength) {
        if (hash) *hash = NSString::hashBytes(text);
        return NSString::stringWithStdString(std::string(text));
    }
    uint64_t probe = probeOf(text);
    size_t index = probe & mask_;
    // The slot's index comes from the low half; the high half tells texts
    // in one slot apart (1 marks it held).
    uint32_t tag = static_cast<uint32_t>(probe >> 32) | 1u;
    Tag& t = tags_[index];
    if (t.probe == tag) {
        Slot& slot = slots_[index];
        if (slot.length == text.size() && memcmp(slot.text, text.data(), text.size()) == 0) {
            if (hash) {
                if (!slot.hashed) {
                    slot.hash = NSString::hashBytes(text);
                    slot.hashed = true;
                }
                *hash = slot.hash;
            }
            return slot.string;
        }
    }
    uint32_t h = hash ? NSString::hashBytes(text) : 0;
    if (hash) *hash = h;
    if (t.probe != 0 && t.candidate != tag) {
        // Held by another text: this one takes it when it comes again.
        t.candidate = tag;
        return NSString::stringWithStdString(std::string(text));
    }
    // Kept by the table for long: not in a load's block, which it would
    // keep whole.
    Ref<NSString> made;
    {
        ObjectArena::Outside outside;
        made = NSString::stringWithStdString(std::string(text));
    }
    Slot& slot = slots_[index];
    t.probe = tag;
    slot.hash = h;
    slot.hashed = hash != nullptr;
    slot.string = made;
    slot.text = made->view().data();
    slot.length = static_cast<uint32_t>(text.size());
    return made;
}
