// NSMutableIndexSet: an index set that can grow.
#pragma once

#include "foundation/NSIndexSet.h"

class NSMutableIndexSet : public NSIndexSet {
    QEL_CLASS(NSMutableIndexSet, NSIndexSet)
public:
    // The reference from alloc is a temporary; init returns a second one that keeps the object
    // alive after the temporary goes.
    static Ref<NSMutableIndexSet> indexSet() { return alloc()->init(); }

    Ref<NSMutableIndexSet> init() { return Ref<NSMutableIndexSet>(this); }

    void addIndex(uint32_t index) { addIndexNumber(index); }
};
