// NSMutableData: a byte buffer that can be appended to.
#pragma once

#include "foundation/NSData.h"

class NSMutableData : public NSData {
    QEL_CLASS(NSMutableData, NSData)
public:
    NSMutableData() = default;
    explicit NSMutableData(std::vector<uint8_t> bytes) : NSData(std::move(bytes)) {}

    static Ref<NSMutableData> data() { return alloc(); }
    static Ref<NSMutableData> dataWithBytes_length(const void* bytes, uint32_t length);

    void appendData(NSData* other);
    void appendBytes_length(const void* bytes, uint32_t length);
    // Growing fills the new tail with zero bytes and shrinking drops the end: 5 bytes set to 3
    // keep the first 3.
    void setLength(uint32_t length) { bytes_.resize(length); }
    // This is the live buffer; pointers into it go stale when an append reallocates.
    std::vector<uint8_t>& storage() { return bytes_; }

    Ref<NSObject> copy() override;
};
