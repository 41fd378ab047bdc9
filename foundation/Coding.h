// Coding: the byte codes of the archive and of the wire, in one place.
//
// Integers travel little-endian in 2, 4 or 8 bytes.
// A bytes block is a 32-bit little-endian length L and L bytes; an entry
// starts with its class name (ASCII + NUL) as a bytes block; a number body
// is a block of the 8-byte little-endian IEEE double. Encoders append to a
// buffer or write into one; decoders take a view of the remaining input,
// check every length against it and advance it past what they read, so a
// caller can never read past the end. Plain functions, no state: any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace coding {

// Objects nest at most this many levels, the root's included; writer and
// reader hold to the same bound.
constexpr uint32_t kMaxDepth = 256;

// The bytes a number entry takes: its class name block, then its body block.
constexpr uint32_t kNumberNameSize = 4 + sizeof("NSNumber");
constexpr uint32_t kNumberEntrySize = kNumberNameSize + 4 + 8;
// Where the double lies inside a number entry.
constexpr uint32_t kNumberValueOffset = kNumberNameSize + 4;

inline void EncodeFixed16(uint8_t* dst, uint16_t v) {
    dst[0] = static_cast<uint8_t>(v);
    dst[1] = static_cast<uint8_t>(v >> 8);
}

inline void EncodeFixed32(uint8_t* dst, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void EncodeFixed64(uint8_t* dst, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void EncodeDouble(uint8_t* dst, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    EncodeFixed64(dst, bits);
}

inline uint16_t DecodeFixed16(const uint8_t* src) {
    return static_cast<uint16_t>(src[0] | src[1] << 8);
}

inline uint32_t DecodeFixed32(const uint8_t* src) {
    return static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
           static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* src) {
    // One load where the host is little-endian (the compiler does not merge
    // the loop below, and every number of an archive goes through here).
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        memcpy(&v, src, sizeof v);
        return v;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(src[i]) << (8 * i);
    return v;
}

inline double DecodeDouble(const uint8_t* src) {
    uint64_t bits = DecodeFixed64(src);
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Room for n more bytes at the end of dst, where they are to be written:
// one size check per piece instead of one per part of it.
inline uint8_t* Grow(std::vector<uint8_t>* dst, size_t n) {
    size_t at = dst->size();
    dst->resize(at + n);
    return dst->data() + at;
}
inline void PutFixed32(std::vector<uint8_t>* dst, uint32_t v) {
    EncodeFixed32(Grow(dst, 4), v);
}
inline void PutFixed64(std::vector<uint8_t>* dst, uint64_t v) {
    EncodeFixed64(Grow(dst, 8), v);
}
// A bytes block: the length, then the bytes.
inline void PutBlock(std::vector<uint8_t>* dst, const void* bytes, uint32_t length) {
    uint8_t* at = Grow(dst, 4 + size_t{length});
    EncodeFixed32(at, length);
    if (length) memcpy(at + 4, bytes, length);
}
// The class name block that starts an entry: the name and its NUL.
inline void PutClassName(std::vector<uint8_t>* dst, std::string_view name) {
    uint8_t* at = Grow(dst, 4 + name.size() + 1);
    EncodeFixed32(at, static_cast<uint32_t>(name.size() + 1));
    if (!name.empty()) memcpy(at + 4, name.data(), name.size());
    at[4 + name.size()] = 0;
}
// The body of a number: an 8-byte block holding the double.
inline void PutDoubleBlock(std::vector<uint8_t>* dst, double v) {
    uint8_t* at = Grow(dst, 4 + 8);
    EncodeFixed32(at, 8);
    EncodeDouble(at + 4, v);
}
// A whole number entry (class name and body).
inline void PutNumberEntry(std::vector<uint8_t>* dst, double v) {
    static constexpr char kHead[kNumberValueOffset] = {
        sizeof("NSNumber"), 0, 0, 0, 'N', 'S', 'N', 'u', 'm', 'b', 'e', 'r', 0, 8, 0, 0, 0};
    uint8_t* at = Grow(dst, kNumberEntrySize);
    memcpy(at, kHead, sizeof kHead);
    EncodeDouble(at + kNumberValueOffset, v);
}
// Reads a 32-bit value and advances; false when fewer than 4 bytes remain.
inline bool GetFixed32(std::string_view* input, uint32_t* v) {
    if (input->size() < 4) return false;
    *v = DecodeFixed32(reinterpret_cast<const uint8_t*>(input->data()));
    input->remove_prefix(4);
    return true;
}

inline bool GetFixed64(std::string_view* input, uint64_t* v) {
    if (input->size() < 8) return false;
    *v = DecodeFixed64(reinterpret_cast<const uint8_t*>(input->data()));
    input->remove_prefix(8);
    return true;
}

// Reads a bytes block as a view into the input and advances past it; false
// (input unchanged) when the length or the bytes run past the end.
inline bool GetBlock(std::string_view* input, std::string_view* block) {
    std::string_view in = *input;
    uint32_t length;
    if (!GetFixed32(&in, &length) || length > in.size()) return false;
    *block = in.substr(0, length);
    in.remove_prefix(length);
    *input = in;
    return true;
}

// The double of an 8-byte block; false for a block of any other length.
inline bool DoubleOfBlock(std::string_view block, double* v) {
    if (block.size() != 8) return false;
    *v = DecodeDouble(reinterpret_cast<const uint8_t*>(block.data()));
    return true;
}

} // namespace coding
