// NSSet: an unordered collection of distinct objects, kept as the keys of one
// mutable dictionary (`dict`) whose values are the null marker.
//
// Membership, count, member order (allObjects, enumeration, hash,
// description) and the archive all follow that dictionary, whose bucket
// count is fixed when the set is made: 10 by default, n for a capacity or an
// array of n elements. Lookups scan one bucket, so callers that hold many
// members give a capacity. Members are copied in as dictionary keys. Not
// locked: guarded by its users.
#pragma once

#include "foundation/NSMutableDictionary.h"

class NSArray;
class NSEnumerator;
class NSMutableArray;

class NSSet : public NSObject {
    QEL_CLASS(NSSet, NSObject)
public:
    NSSet() = default;
    ~NSSet() override;

    static Ref<NSSet> set() { return alloc()->init(); }
    static Ref<NSSet> setWithCapacity(uint32_t n) { return alloc()->initWithCapacity(n); }
    static Ref<NSSet> setWithArray(NSArray* objects) { return alloc()->initWithArray(objects); }

    // 10 buckets.
    Ref<NSSet> init();
    // n buckets (10 when n is 0).
    Ref<NSSet> initWithCapacity(uint32_t n);
    // One bucket per element (10 when empty), the elements added in order.
    Ref<NSSet> initWithArray(NSArray* objects);

    // True when an equal object is a member.
    bool member(NSObject* object) const;
    uint32_t count() const { return dict_ ? dict_->count() : 0; }
    // The members in member order.
    Ref<NSMutableArray> allObjects() const;
    // Walks a list of the members taken now.
    Ref<NSEnumerator> objectEnumerator() const;
    // True when any member of the receiver is a member of other.
    bool intersectsSet(NSSet* other) const;
    // Calls f(member) in member order; f must not change the set.
    template <class F> void forEach(F&& f) const {
        if (dict_) dict_->forEach([&](NSObject* key, NSObject*) { f(key); });
    }

    // The dictionary behind the set (made on first use).
    NSMutableDictionary* dict();

    bool isEqual(NSObject* other) override;
    uint32_t hash() override;
    // "<set> [a, b]".
    Ref<NSString> description() override;
    // The set itself; a mutable set gives a new mutable set.
    Ref<NSObject> copy() override;
    // A new mutable set of the same kind (counted sets keep their counts).
    Ref<NSObject> mutableCopy() override;

    // Stored form: the attribute "dict".
    Ref<NSArray> attributeKeys() override;
    Ref<NSObject> valueForKey(NSString* key) override;
    void setValue_forKey(NSObject* value, NSString* key) override;

    // One entry: the dictionary, written as "NSMutableDictionary".
    void encodeWithCoder(NSCoder* coder) override;
    // A set of the class named in the stream over the dictionary read back.
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

protected:
    // Empties the set and gives its dictionary n buckets (10 when 0).
    void setUp(uint32_t n);
    // Adds one occurrence of object.
    virtual void addMember(NSObject* object);
    virtual void removeMember(NSObject* object);
    // Takes the dictionary as the set's own; an immutable or derived one is
    // copied bucket by bucket, so member order stays as it was.
    void adoptDictionary(NSDictionary* d);
    // A new, empty set of the same class with n buckets.
    Ref<NSSet> emptyOfSameKind(uint32_t n) const;

    Ref<NSMutableDictionary> dict_;
};
