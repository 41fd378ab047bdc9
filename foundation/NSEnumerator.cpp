/*
 * Hands out an array's elements one by one. Both factories set the plain pointer that nextObject
 * reads; only the owning one also fills owned_.
 */
#include "foundation/NSEnumerator.h"

#include "foundation/NSArray.h"

QEL_DEFINE_CLASS(NSEnumerator)

Ref<NSEnumerator> NSEnumerator::enumeratorWithArray(NSArray* array) {
    Ref<NSEnumerator> e = alloc();
    e->array_ = array;
    return e;
}

Ref<NSEnumerator> NSEnumerator::enumeratorOwningArray(Ref<NSArray> array) {
    Ref<NSEnumerator> e = alloc();
    // Taken before array is moved from.
    e->array_ = array.get();
    e->owned_ = std::move(array);
    return e;
}

NSObject* NSEnumerator::nextObject() {
    if (!array_ || position_ >= array_->count()) return nullptr;
    return array_->objectAtIndex(position_++);
}
