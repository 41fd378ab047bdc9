// Q3KeyedArrays: a small multimap from a key to a list of objects, used by a
// sheet for every definition entry that may be given several times
// (validation rules, rights, filters, access).
//
// Owns its dictionary and the lists in it. A key may be a text or a
// two-element list (reference filters key by field and sheet). Not locked:
// built while the sheet is read, read-only afterwards, or owned by one
// transaction.
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"

class Q3KeyedArrays : public NSObject {
    QEL_CLASS(Q3KeyedArrays, NSObject)
public:
    Q3KeyedArrays() = default;
    ~Q3KeyedArrays() override;

    static Ref<Q3KeyedArrays> keyedArrays() { return alloc()->init(); }
    // Makes the empty dictionary.
    Ref<Q3KeyedArrays> init();
    // With that many buckets, for many keys (the bucket count is fixed).
    static Ref<Q3KeyedArrays> keyedArraysWithCapacity(uint32_t buckets);

    // Appends object to the key's list, making the list on first use. An
    // absent object or key changes nothing.
    void addObject_forKey(NSObject* object, NSObject* key);
    // The key's list; a new empty list when the key has none (never absent).
    Ref<NSMutableArray> objectsForKey(NSObject* key) const;
    // True when the key has a list.
    [[nodiscard]] bool containsKey(NSObject* key) const;
    Ref<NSMutableArray> allKeys() const;
    void removeAllObjects();
    // Number of keys.
    uint32_t count() const { return dict_ ? dict_->count() : 0; }
    NSMutableDictionary* dict() const { return dict_.get(); }

    Ref<NSString> description() override;

private:
    Ref<NSMutableDictionary> dict_;
};
