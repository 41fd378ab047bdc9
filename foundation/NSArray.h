// NSArray: an ordered list of retained objects, with a remembered sort
// comparison that turns indexOfObject into a binary search. Every array the
// class itself makes is an NSMutableArray. Not locked: guarded by its users.
#pragma once

#include "foundation/Geometry.h"
#include "foundation/NSObject.h"

#include <initializer_list>
#include <vector>

class NSEnumerator;
class NSMutableArray;
class NSMutableString;

class NSArray : public NSObject {
    QEL_CLASS(NSArray, NSObject)
public:
    NSArray() = default;
    ~NSArray() override;

    static Ref<NSMutableArray> array();
    static Ref<NSMutableArray> arrayWithCapacity(uint32_t capacity);
    // The listed objects up to the first absent one.
    static Ref<NSMutableArray> arrayWithObjects(std::initializer_list<NSObject*> objects);
    static Ref<NSMutableArray> arrayWithArray(NSArray* other);

    Ref<NSArray> init() { return Ref<NSArray>(this); }
    Ref<NSArray> initWithCapacity(uint32_t capacity);
    Ref<NSArray> initWithObjects(std::initializer_list<NSObject*> objects);
    Ref<NSArray> initWithObject(NSObject* object);
    Ref<NSArray> initWithArray(NSArray* other);

    uint32_t count() const { return static_cast<uint32_t>(items_.size()); }
    // The index must be below count.
    NSObject* objectAtIndex(uint32_t index) const { return items_[index].get(); }
    NSObject* lastObject() const { return items_.empty() ? nullptr : items_.back().get(); }
    Ref<NSEnumerator> objectEnumerator();
    uint32_t indexOfObject(NSObject* object);
    bool containsObject(NSObject* object) { return indexOfObject(object) != NSNotFound; }
    Ref<NSMutableArray> subarrayWithRange(NSRange range) const;
    // Stable: equal elements keep their order. The result remembers op.
    Ref<NSMutableArray> sortedArrayUsingSelector(SEL op) const;
    Ref<NSMutableString> componentsJoinedByString(NSString* separator) const;
    SEL sortedBy() const { return sortedBy_; }

    bool isEqual(NSObject* other) override;
    uint32_t hash() override;
    Ref<NSString> description() override;
    Ref<NSObject> copy() override;
    Ref<NSObject> mutableCopy() override;

    void encodeWithCoder(NSCoder* coder) override;
    // Yields a new mutable array whatever array class was named.
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

    using const_iterator = std::vector<Ref<NSObject>>::const_iterator;
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // a compared with b by the named comparison: -1, 0 or 1.
    static int compareBySelector(SEL op, NSObject* a, NSObject* b);

protected:
    std::vector<Ref<NSObject>> items_;
    SEL sortedBy_ = nullptr;
};
