#include "foundation/NSData.h"

#include "foundation/FileIO.h"
#include "foundation/NSCoder.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

QEL_DEFINE_CLASS(NSData, QEL_ARCHIVABLE)

Ref<NSData> NSData::dataWithBytes_length(const void* bytes, uint32_t length) {
    return alloc()->initWithBytes_length(bytes, length);
}

Ref<NSData> NSData::dataWithData(NSData* other) {
    return alloc()->initWithData(other);
}

Ref<NSData> NSData::dataWithContentsOfFile(NSString* path) {
    return alloc()->initWithContentsOfFile(path);
}

Ref<NSData> NSData::initWithBytes_length(const void* bytes, uint32_t length) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    bytes_.assign(b, b + (b ? length : 0));
    return Ref<NSData>(this);
}

Ref<NSData> NSData::initWithData(NSData* other) {
    if (other) bytes_ = other->bytes_;
    return Ref<NSData>(this);
}

Ref<NSData> NSData::initWithContentsOfFile(NSString* path) {
    bytes_.clear();
    FILE* f = path ? fopen(path->UTF8String(), "rb") : nullptr;
    if (!f) return Ref<NSData>(this);
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        if (size > 0) bytes_.reserve(static_cast<size_t>(size));
        fseek(f, 0, SEEK_SET);
    }
    FileIO::readAll(f, bytes_);
    fclose(f);
    return Ref<NSData>(this);
}

Ref<NSData> NSData::subdataWithRange(NSRange range) const {
    size_t from = std::min<size_t>(range.location, bytes_.size());
    size_t to = std::min<size_t>(from + range.length, bytes_.size());
    return Ref<NSData>::adopt(
        new NSData(std::vector<uint8_t>(bytes_.begin() + from, bytes_.begin() + to)));
}

void NSData::getBytes_range(void* out, NSRange range) const {
    size_t from = std::min<size_t>(range.location, bytes_.size());
    size_t to = std::min<size_t>(from + range.length, bytes_.size());
    if (to > from) memcpy(out, bytes_.data() + from, to - from);
}

bool NSData::writeBytesToFile(const char* path, const void* bytes, size_t length, bool atomically) {
    if (!path) return false;
    std::string target = path;
    // A plain write never goes through a link planted in the target's place.
    int fd = atomically ? FileIO::createTemporary(path, &target, 0644)
                        : ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = FileIO::writeAll(fd, bytes, length);
    if (ok && atomically) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!atomically) return ok;
    if (!ok) {
        ::unlink(target.c_str());
        return false;
    }
    // rename replaces the old file in one step: never a moment without it.
    if (::rename(target.c_str(), path) != 0) {
        ::unlink(target.c_str());
        return false;
    }
    FileIO::syncDirectoryOf(path);
    return true;
}

bool NSData::writeToFile_atomically(NSString* path, bool atomically) const {
    return path && writeBytesToFile(path->UTF8String(), bytes_.data(), bytes_.size(), atomically);
}

namespace {

// Keys longer than this are applied byte by byte.
constexpr size_t kMaxPadKey = 64;
// A pad holds this many periods of the key: its length is then a whole
// number of 32-byte steps.
constexpr size_t kPadPeriods = 32;

// One pad of the key stream per thread, made again only when the key's
// units change: a load deciphers thousands of entries with one key.
struct KeyPad {
    std::u16string units;
    size_t length = 0; // kPadPeriods periods of the key
    uint8_t bytes[kMaxPadKey * kPadPeriods];

    // The pad of key (its units units[0..m), 0 < m <= kMaxPadKey).
    static const KeyPad& of(const char16_t* units, size_t m) {
        thread_local KeyPad pad;
        if (pad.units.size() != m || memcmp(pad.units.data(), units, m * sizeof(char16_t)) != 0) {
            pad.units.assign(units, m);
            pad.length = m * kPadPeriods;
            // The key's bytes repeated, without a division per byte.
            for (size_t k = 0, u = 0; k < pad.length; ++k, u = u + 1 == m ? 0 : u + 1)
                pad.bytes[k] = static_cast<uint8_t>(255 - (units[u] & 0xFF));
        }
        return pad;
    }
};

// to[i] = from[i] ^ the key stream at i; from and to may be the same.
void applyPad(const uint8_t* from, uint8_t* to, size_t length, const KeyPad& pad) {
    size_t i = 0;
    // Whole pads in 32-byte steps (the pad's length is a multiple of 32).
    for (; i + pad.length <= length; i += pad.length) {
        for (size_t w = 0; w < pad.length; w += 32) {
            // Two 16-byte words a step (plain words where the processor
            // has no vectors).
            using Word = uint64_t __attribute__((vector_size(16)));
            Word a[2], b[2];
            memcpy(a, from + i + w, 32);
            memcpy(b, pad.bytes + w, 32);
            a[0] ^= b[0];
            a[1] ^= b[1];
            memcpy(to + i + w, a, 32);
        }
    }
    size_t k = 0;
    for (; i + 8 <= length; i += 8, k += 8) {
        uint64_t a, b;
        memcpy(&a, from + i, 8);
        memcpy(&b, pad.bytes + k, 8);
        a ^= b;
        memcpy(to + i, &a, 8);
    }
    for (; i < length; ++i, ++k)
        to[i] = from[i] ^ pad.bytes[k];
}

void applyKey(const uint8_t* from, uint8_t* to, size_t length, NSString* key) {
    if (!key || length == 0) {
        if (from != to && length) memmove(to, from, length);
        return;
    }
    const char16_t* units = key->UTF16String();
    const size_t m = key->length();
    if (m == 0) {
        if (from != to) memmove(to, from, length);
        return;
    }
    if (m > kMaxPadKey) {
        for (size_t i = 0; i < length; ++i)
            to[i] = from[i] ^ static_cast<uint8_t>(255 - (units[i % m] & 0xFF));
        return;
    }
    applyPad(from, to, length, KeyPad::of(units, m));
}

} // namespace

void NSData::cipher(uint8_t* bytes, size_t length, NSString* key) {
    applyKey(bytes, bytes, length, key);
}

void NSData::cipherCopy(const uint8_t* from, uint8_t* to, size_t length, NSString* key) {
    applyKey(from, to, length, key);
}

void NSData::encryptWithKey(NSString* key) {
    cipher(bytes_.data(), bytes_.size(), key);
}

Ref<NSObject> NSData::copy() {
    return Ref<NSObject>(this);
}

Ref<NSObject> NSData::mutableCopy() {
    return Ref<NSObject>::adopt(new NSMutableData(bytes_));
}

// ---- archiving: the raw contents as one bytes block ----

void NSData::encodeWithCoder(NSCoder* coder) {
    coder->encodeBytes_length(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
}

Ref<NSObject> NSData::initWithCoder(NSCoder* coder) {
    std::string_view block;
    if (!coder->decodeBytes(&block)) return {};
    // Exactly the decoded size: an archive of many small buffers must not
    // cost a full initial capacity each.
    bytes_ = std::vector<uint8_t>(block.begin(), block.end());
    return Ref<NSObject>(this);
}
