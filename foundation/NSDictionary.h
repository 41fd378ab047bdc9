// NSDictionary: a hash table with separate chaining whose bucket count is
// fixed when it is made (no rehashing). Key order is bucket order, and within
// a bucket insertion order; descriptions, archives, set order and stored
// records all show it. Keys are copied on insertion. Not locked.
#pragma once

#include "foundation/BucketHeads.h"
#include "foundation/NSObject.h"

#include <initializer_list>
#include <string_view>
#include <vector>

class NSArray;
class NSMutableArray;
class NSMutableDictionary;

class NSDictionary : public NSObject {
    QEL_CLASS(NSDictionary, NSObject)
public:
    NSDictionary() = default;
    ~NSDictionary() override;

    static constexpr uint32_t kDefaultBuckets = 10;
    static constexpr uint32_t kInitBuckets = 1024;

    // 10 buckets.
    static Ref<NSMutableDictionary> dictionary();
    // c buckets (10 when c is 0).
    static Ref<NSMutableDictionary> dictionaryWithCapacity(uint32_t capacity);
    // value, key, value, key, ... up to the first absent value; 10 buckets.
    static Ref<NSMutableDictionary>
    dictionaryWithObjectsAndKeys(std::initializer_list<NSObject*> valuesAndKeys);

    // 1,024 buckets.
    Ref<NSDictionary> init();
    Ref<NSDictionary> initWithCapacity(uint32_t capacity);
    Ref<NSDictionary> initWithObjectsAndKeys(std::initializer_list<NSObject*> valuesAndKeys);

    uint32_t count() const { return count_; }
    uint32_t bucketCount() const { return heads_.size(); }
    NSObject* objectForKey(NSObject* key) const;
    // Lookup by the text of a string key without making a string.
    NSObject* objectForStringKey(std::string_view key) const;
    Ref<NSMutableArray> allKeys() const;
    Ref<NSMutableArray> allValues() const;
    Ref<NSMutableArray> allKeysForObject(NSObject* object) const;

    // Calls f(key, value) for every entry in key order; f must not change
    // the dictionary.
    template <class F> void forEach(F&& f) const {
        for (int32_t head : heads_)
            for (int32_t e = head; e >= 0; e = entries_[e].next)
                f(entries_[e].key.get(), entries_[e].value.get());
    }

    bool isEqual(NSObject* other) override;
    uint32_t hash() override;
    Ref<NSString> description() override;
    Ref<NSObject> copy() override;
    Ref<NSObject> mutableCopy() override;

    // Stored form: the entry count and the bucket array (each bucket the
    // null marker or an array key, value, key, value, ...).
    Ref<NSArray> attributeKeys() override;
    Ref<NSObject> valueForKey(NSString* key) override;
    void setValue_forKey(NSObject* value, NSString* key) override;
    Ref<NSMutableArray> bucketArray() const;
    // Takes the buckets as they are: entries stay in the bucket they were
    // stored in, so key order and bucket count come back unchanged.
    void setBucketArray(NSArray* buckets);

    void encodeWithCoder(NSCoder* coder) override;
    // One bucket per entry (10 when none), pairs inserted in stream order.
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

protected:
    // Reads a stored record's buckets straight into the table.
    friend class NSUnarchiver;

    // Empties the table and gives it n buckets (10 when n is 0).
    void resetBuckets(uint32_t n);
    // The same with room for entries (the table grows past it as needed).
    void resetBuckets(uint32_t n, size_t entries);
    void insert(NSObject* value, NSObject* key);
    // The same with references the caller gives up (no retain when the key
    // is shared rather than copied).
    void insertOwned(Ref<NSObject> value, Ref<NSObject> key);
    void removeAll();

private:
    struct Entry {
        Ref<NSObject> key;
        Ref<NSObject> value;
        int32_t next = -1;
        uint32_t hash = 0;
        bool exact = false; // key->hashDecidesEquality()
    };
    // Whether the stored key can equal a probe with that hash.
    static bool mayMatch(const Entry& entry, uint32_t hash, bool exact) {
        return entry.hash == hash || !exact || !entry.exact;
    }
    void ensureBuckets() {
        if (heads_.empty()) resetBuckets(kDefaultBuckets);
    }
    int32_t newEntry(Ref<NSObject> key, Ref<NSObject> value, uint32_t hash);
    // The stored key for k: k itself for immutable strings and numbers.
    static Ref<NSObject> storedKey(Ref<NSObject> k);
    void freeEntry(int32_t e);
    void appendToBucket(uint32_t bucket, Ref<NSObject> key, Ref<NSObject> value) {
        uint32_t hash = key->hash();
        appendToBucket(bucket, std::move(key), std::move(value), hash);
    }
    // hash: key->hash(), when the caller has it already.
    void appendToBucket(uint32_t bucket, Ref<NSObject> key, Ref<NSObject> value, uint32_t hash);

    BucketHeads heads_;
    // Beside the table's object when that sits in an arena block.
    std::vector<Entry, ArenaAllocator<Entry>> entries_;
    int32_t freeList_ = -1;
    uint32_t count_ = 0;
};
