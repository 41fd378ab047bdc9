/*
 * Stores each index as a number object in a mutable set that is created by the first add. Until
 * then the set is absent, and lookups and enumeration treat that as empty.
 */
#include "foundation/NSIndexSet.h"

#include "foundation/NSEnumerator.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"

QEL_DEFINE_CLASS(NSIndexSet, QEL_METHOD("count", &NSIndexSet::count))

NSIndexSet::~NSIndexSet() = default;

Ref<NSIndexSet> NSIndexSet::initWithIndex(uint32_t index) {
    addIndexNumber(index);
    return Ref<NSIndexSet>(this);
}

void NSIndexSet::addIndexNumber(uint32_t index) {
    if (!indexes_) indexes_ = NSMutableSet::set();
    indexes_->addObject(NSNumber::numberWithUnsignedInt(index));
}

bool NSIndexSet::containsIndex(uint32_t index) const {
    return indexes_ && indexes_->member(NSNumber::numberWithUnsignedInt(index));
}

Ref<NSEnumerator> NSIndexSet::indexEnumerator() const {
    // The enumerator owns the array because nothing here keeps it after the return.
    return NSEnumerator::enumeratorOwningArray(indexes_ ? indexes_->allObjects()
                                                        : NSMutableArray::array());
}
