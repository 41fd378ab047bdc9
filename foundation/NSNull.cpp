/*
 * Supplies one shared marker for absent values and makes decoding return that marker, so comparing
 * by identity keeps working.
 */
#include "foundation/NSNull.h"

#include "foundation/NSCoder.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSNull, QEL_ARCHIVABLE)

class qel_NSNull_maker {
public:
    static NSNull* make() { return new NSNull(); }
};

NSNull* NSNull::null() {
    static NSNull* const marker = qel_NSNull_maker::make();
    return marker;
}

Ref<NSString> NSNull::description() {
    return NSString::stringWithUTF8String("<NSNull>");
}

void NSNull::encodeWithCoder(NSCoder* coder) {
    // The number only gives the entry a body, which initWithCoder skips without looking at its
    // value.
    coder->encodeNumber(0);
}

Ref<NSObject> NSNull::initWithCoder(NSCoder* coder) {
    if (!coder->skipObject()) return {};
    return Ref<NSObject>(null());
}
