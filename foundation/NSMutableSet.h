// NSMutableSet: a set that can change. Adding, removing and membership go
// through the set's dictionary (one bucket scan each), so the store's
// identifier sets use them freely.
#pragma once

#include "foundation/NSSet.h"

class NSMutableSet : public NSSet {
    QEL_CLASS(NSMutableSet, NSSet)
public:
    static Ref<NSMutableSet> set() { return alloc()->init(); }
    static Ref<NSMutableSet> setWithCapacity(uint32_t n) { return alloc()->initWithCapacity(n); }
    static Ref<NSMutableSet> setWithArray(NSArray* objects) {
        return alloc()->initWithArray(objects);
    }

    Ref<NSMutableSet> init() {
        setUp(NSDictionary::kDefaultBuckets);
        return Ref<NSMutableSet>(this);
    }
    Ref<NSMutableSet> initWithCapacity(uint32_t n) {
        setUp(n);
        return Ref<NSMutableSet>(this);
    }
    Ref<NSMutableSet> initWithArray(NSArray* objects) {
        NSSet::initWithArray(objects);
        return Ref<NSMutableSet>(this);
    }

    // Absent objects are ignored.
    void addObject(NSObject* object) { addMember(object); }
    void addObjectsFromArray(NSArray* objects);
    void removeObject(NSObject* object) { removeMember(object); }
    void removeAllObjects();
};
