/*
 * Builds, extends and copies a byte buffer kept in the inherited vector; absent input appends
 * nothing.
 */
#include "foundation/NSMutableData.h"

QEL_DEFINE_CLASS(NSMutableData, QEL_ARCHIVABLE)

Ref<NSMutableData> NSMutableData::dataWithBytes_length(const void* bytes, uint32_t length) {
    Ref<NSMutableData> d = alloc();
    d->initWithBytes_length(bytes, length);
    return d;
}

void NSMutableData::appendData(NSData* other) {
    if (other) bytes_.insert(bytes_.end(), other->bytes(), other->bytes() + other->length());
}

void NSMutableData::appendBytes_length(const void* bytes, uint32_t length) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (b) bytes_.insert(bytes_.end(), b, b + length);
}

Ref<NSObject> NSMutableData::copy() {
    // The constructor receives its own copy of the vector, so later appends to either object leave
    // the other unchanged.
    return Ref<NSObject>::adopt(new NSMutableData(bytes_));
}
