/*
 * Compares and prints the stored address, never the bytes it points to.
 */
#include "foundation/NSValue.h"

#include "foundation/NSString.h"

#include <cstdlib>

QEL_DEFINE_CLASS(NSValue)

NSValue::~NSValue() {
    // The memory must come from malloc's family, with no other holder freeing it.
    if (freeOnRelease_) free(pointer_);
}

bool NSValue::isEqual(NSObject* other) {
    auto* v = as<NSValue>(other);
    return v && v->pointer_ == pointer_;
}

Ref<NSString> NSValue::description() {
    return NSString::stringWithFormat(
        "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer_)));
}
