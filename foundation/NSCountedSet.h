// NSCountedSet: a mutable set that counts how often each member was added.
// The dictionary's value of a member is its count (a number): adding adds
// one, removing subtracts one and drops the member at zero.
#pragma once

#include "foundation/NSMutableSet.h"

class NSCountedSet : public NSMutableSet {
    QEL_CLASS(NSCountedSet, NSMutableSet)
public:
    static Ref<NSCountedSet> set() { return alloc()->init(); }
    static Ref<NSCountedSet> setWithCapacity(uint32_t n) { return alloc()->initWithCapacity(n); }
    static Ref<NSCountedSet> setWithArray(NSArray* objects) {
        return alloc()->initWithArray(objects);
    }

    Ref<NSCountedSet> init() {
        setUp(NSDictionary::kDefaultBuckets);
        return Ref<NSCountedSet>(this);
    }
    Ref<NSCountedSet> initWithCapacity(uint32_t n) {
        setUp(n);
        return Ref<NSCountedSet>(this);
    }
    Ref<NSCountedSet> initWithArray(NSArray* objects) {
        NSSet::initWithArray(objects);
        return Ref<NSCountedSet>(this);
    }

    // 0 for non-members.
    uint32_t countForObject(NSObject* object) const;

protected:
    void addMember(NSObject* object) override;
    void removeMember(NSObject* object) override;
};
