// NSMutableArray: an array that can change. Adding or replacing forgets the
// remembered sort comparison; removing keeps it.
#pragma once

#include "foundation/NSArray.h"

class NSMutableArray : public NSArray {
    QEL_CLASS(NSMutableArray, NSArray)
public:
    static Ref<NSMutableArray> array() { return alloc(); }

    void addObject(NSObject* object);
    // Takes over a reference the caller no longer needs (no retain).
    template <class T> void addObject(Ref<T>&& object) {
        if (!object) return;
        items_.emplace_back(std::move(object));
        sortedBy_ = nullptr;
    }
    void addObjectsFromArray(NSArray* other);
    void insertObject_atIndex(NSObject* object, uint32_t index);
    void replaceObjectAtIndex_withObject(uint32_t index, NSObject* object);
    // An index at or beyond count is ignored.
    void removeObjectAtIndex(uint32_t index);
    // Removes the first element found by indexOfObject.
    void removeObject(NSObject* object);
    void removeLastObject();
    void removeAllObjects();
    void setSortedBy(SEL op) { sortedBy_ = op; }
    void reserve(uint32_t capacity) { items_.reserve(capacity); }
    // Direct access for in-place sorting by callers that keep the order rules.
    std::vector<Ref<NSObject>>& storage() { return items_; }
};
