// NSIndexSet: a set of unsigned indices, kept as a mutable set of numbers.
// Not locked: guarded by its users.
#pragma once

#include "foundation/NSMutableSet.h"

class NSIndexSet : public NSObject {
    QEL_CLASS(NSIndexSet, NSObject)
public:
    NSIndexSet() = default;
    ~NSIndexSet() override;

    static Ref<NSIndexSet> indexSet() { return alloc()->init(); }
    static Ref<NSIndexSet> indexSetWithIndex(uint32_t index) {
        return alloc()->initWithIndex(index);
    }

    Ref<NSIndexSet> init() { return Ref<NSIndexSet>(this); }
    Ref<NSIndexSet> initWithIndex(uint32_t index);

    bool containsIndex(uint32_t index) const;
    uint32_t count() const { return indexes_ ? indexes_->count() : 0; }
    // Walks the indices (numbers) in the set's member order, as taken now.
    Ref<NSEnumerator> indexEnumerator() const;

protected:
    void addIndexNumber(uint32_t index);

    Ref<NSMutableSet> indexes_;
};
