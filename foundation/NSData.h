// NSData: a byte buffer. Also reads and writes whole files and carries the
// data cipher (a repeating-key XOR, applied in place; obfuscation, not
// security). Not locked: one thread at a time.
#pragma once

#include "foundation/Geometry.h"
#include "foundation/NSObject.h"

#include <string_view>
#include <vector>

class NSString;

class NSData : public NSObject {
    QEL_CLASS(NSData, NSObject)
public:
    NSData() { bytes_.reserve(1024); }
    explicit NSData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    static Ref<NSData> data() { return alloc(); }
    static Ref<NSData> dataWithBytes_length(const void* bytes, uint32_t length);
    static Ref<NSData> dataWithData(NSData* other);
    // The whole file; a file that cannot be opened gives an empty buffer.
    static Ref<NSData> dataWithContentsOfFile(NSString* path);

    Ref<NSData> init() { return Ref<NSData>(this); }
    Ref<NSData> initWithBytes_length(const void* bytes, uint32_t length);
    Ref<NSData> initWithData(NSData* other);
    Ref<NSData> initWithContentsOfFile(NSString* path);

    uint32_t length() const { return static_cast<uint32_t>(bytes_.size()); }
    // The contents, valid until the buffer changes.
    const uint8_t* bytes() const { return bytes_.data(); }
    uint8_t* mutableBytes() { return bytes_.data(); }
    std::string_view view() const {
        return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    }
    Ref<NSData> subdataWithRange(NSRange range) const;
    void getBytes_range(void* out, NSRange range) const;

    // Writes the bytes to path; atomically means through path.tmp, flushed to
    // disk and renamed over path, so readers see the old or the new file.
    bool writeToFile_atomically(NSString* path, bool atomically) const;
    static bool writeBytesToFile(const char* path, const void* bytes, size_t length,
                                 bool atomically);

    // The cipher: each byte XORed with the inverted low 8 bits of the key's
    // UTF-16 unit at the same position modulo the key length. Its own inverse.
    void encryptWithKey(NSString* key);
    void decryptWithKey(NSString* key) { encryptWithKey(key); }
    static void cipher(uint8_t* bytes, size_t length, NSString* key);
    // The same from one buffer into another of length bytes (they must not
    // overlap): a copy and its deciphering in one pass.
    static void cipherCopy(const uint8_t* from, uint8_t* to, size_t length, NSString* key);

    Ref<NSObject> copy() override;
    Ref<NSObject> mutableCopy() override;

    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

protected:
    std::vector<uint8_t> bytes_;
};
