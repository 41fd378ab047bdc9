/*
 * Keeps a chained hash table in two arrays: heads_ gives the index of the first entry of a bucket,
 * and entries_ holds the entries, linked by index through next, with -1 ending a chain. Lookup and
 * insertion take the key's hash modulo the bucket count and walk that chain. Removed entries go
 * onto a free list that reuses next, and newEntry takes from it before the vector grows. Archives
 * rebuild the table pair by pair through insertOwned, while the stored bucket form puts entries
 * back by position through appendToBucket.
 */
#include "foundation/NSDictionary.h"

#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"

QEL_DEFINE_CLASS(NSDictionary, QEL_ARCHIVABLE QEL_METHOD("count", &NSDictionary::count))

NSDictionary::~NSDictionary() = default;

// Sized through resetBuckets, since NSDictionary::init would give 1,024 buckets instead of 10.
Ref<NSMutableDictionary> NSDictionary::dictionary() {
    Ref<NSMutableDictionary> d = NSMutableDictionary::alloc();
    d->resetBuckets(kDefaultBuckets);
    return d;
}

Ref<NSMutableDictionary> NSDictionary::dictionaryWithCapacity(uint32_t capacity) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::alloc();
    d->resetBuckets(capacity);
    return d;
}

Ref<NSMutableDictionary>
NSDictionary::dictionaryWithObjectsAndKeys(std::initializer_list<NSObject*> valuesAndKeys) {
    Ref<NSMutableDictionary> d = dictionary();
    for (auto it = valuesAndKeys.begin(); it != valuesAndKeys.end() && *it; it += 2) {
        // A list of odd length, such as value, key, value, ends in a value without a key. It is
        // dropped, and the break also keeps it += 2 from stepping past end(). A null key inside a
        // pair skips just that pair, because insertOwned returns at once.
        if (it + 1 == valuesAndKeys.end()) break;
        d->insert(*it, *(it + 1));
    }
    return d;
}

Ref<NSDictionary> NSDictionary::init() {
    resetBuckets(kInitBuckets);
    return Ref<NSDictionary>(this);
}

Ref<NSDictionary> NSDictionary::initWithCapacity(uint32_t capacity) {
    resetBuckets(capacity);
    return Ref<NSDictionary>(this);
}

Ref<NSDictionary>
NSDictionary::initWithObjectsAndKeys(std::initializer_list<NSObject*> valuesAndKeys) {
    resetBuckets(kInitBuckets);
    for (auto it = valuesAndKeys.begin(); it != valuesAndKeys.end() && *it; it += 2) {
        if (it + 1 == valuesAndKeys.end()) break;
        insert(*it, *(it + 1));
    }
    return Ref<NSDictionary>(this);
}

// ---- table ----

void NSDictionary::resetBuckets(uint32_t n) {
    // Room for a table about as full as it has buckets, up to a modest size.
    resetBuckets(n, std::min<size_t>(n ? n : kDefaultBuckets, 64));
}

// Old entries go first, because their links mean nothing under another bucket count. Turning 0
// into 10 keeps the modulo by heads_.size() from dividing by zero.
void NSDictionary::resetBuckets(uint32_t n, size_t entries) {
    removeAll();
    heads_.assign(n ? n : kDefaultBuckets, -1);
    entries_.reserve(entries);
}

void NSDictionary::removeAll() {
    for (auto& e : entries_) {
        e.key = nullptr;
        e.value = nullptr;
    }
    entries_.clear();
    std::fill(heads_.begin(), heads_.end(), -1);
    // Must be reset together with entries_: a kept index would point past the end of the emptied
    // vector. The bucket count itself survives removeAll.
    freeList_ = -1;
    count_ = 0;
}

// Returns an entry that is filled but in no chain yet; the caller links it and raises count_.
// Callers get an index because a pointer would not survive growth of the vector.
int32_t NSDictionary::newEntry(Ref<NSObject> key, Ref<NSObject> value, uint32_t hash) {
    int32_t e;
    if (freeList_ >= 0) {
        e = freeList_;
        freeList_ = entries_[e].next;
    } else {
        // Made in place: a load appends every entry of every record here.
        e = static_cast<int32_t>(entries_.size());
        // Asked before the push: a braced list is evaluated left to right, so key would already be
        // moved from when the last member is set.
        bool exact = key->hashDecidesEquality();
        entries_.push_back(Entry{std::move(key), std::move(value), -1, hash, exact});
        return e;
    }
    entries_[e].exact = key->hashDecidesEquality();
    entries_[e].hash = hash;
    entries_[e].key = std::move(key);
    entries_[e].value = std::move(value);
    entries_[e].next = -1;
    return e;
}

// The caller must have unlinked e already, since next now serves the free list. Freeing 5 and then
// 2 leaves freeList_ at 2 with its next at 5, so the next new entry takes slot 2.
void NSDictionary::freeEntry(int32_t e) {
    entries_[e].key = nullptr;
    entries_[e].value = nullptr;
    entries_[e].next = freeList_;
    freeList_ = e;
}

// Looks for no equal key and trusts the caller's bucket, even if the hash would select another.
// The key is stored as given, without storedKey.
void NSDictionary::appendToBucket(uint32_t bucket, Ref<NSObject> key, Ref<NSObject> value,
                                  uint32_t hash) {
    int32_t e = newEntry(std::move(key), std::move(value), hash);
    // Taken only after newEntry, whose push_back may move the entries this pointer walks through.
    // It stops at the link holding -1, either the head or the last entry's next.
    int32_t* link = &heads_[bucket];
    while (*link >= 0)
        link = &entries_[*link].next;
    *link = e;
    ++count_;
}

void NSDictionary::insert(NSObject* value, NSObject* key) {
    // A stored key and value need their own reference anyway.
    insertOwned(Ref<NSObject>(value), Ref<NSObject>(key));
}

// Compares the exact class, so an NSMutableString is copied although it is an NSString too. Were
// it shared, a later change to its text would leave the entry in a bucket its new hash may not
// select.
Ref<NSObject> NSDictionary::storedKey(Ref<NSObject> k) {
    Class* cls = k->class_();
    if (cls == NSString::classObject() || cls == NSNumber::classObject()) return k;
    return k->copy();
}

// Three outcomes: an equal key keeps its place and its stored key object and takes the new value;
// an absent value removes the entry; an unknown key is appended, or ignored when the value is
// absent.
void NSDictionary::insertOwned(Ref<NSObject> value, Ref<NSObject> key) {
    if (!key) return;
    ensureBuckets();
    uint32_t hash = key->hash();
    bool exact = key->hashDecidesEquality();
    uint32_t bucket = hash % heads_.size();
    // Trails e by one entry, and is -1 while e is the head. After a full walk it names the last
    // entry, so linking behind it keeps insertion order within the bucket.
    int32_t prev = -1;
    for (int32_t e = heads_[bucket]; e >= 0; prev = e, e = entries_[e].next) {
        // The cheap test spares isEqual when the hashes differ and both keys say that their hash
        // decides equality.
        if (!mayMatch(entries_[e], hash, exact) || !entries_[e].key->isEqual(key)) continue;
        if (value) {
            entries_[e].value = std::move(value);
        } else {
            (prev < 0 ? heads_[bucket] : entries_[prev].next) = entries_[e].next;
            // Comes after the unlinking, which still needs the next that freeEntry overwrites.
            freeEntry(e);
            --count_;
        }
        return;
    }
    if (!value) return;
    // A statement of its own, so that any growth of entries_ is over before the reference to the
    // previous entry's next is formed.
    int32_t e = newEntry(storedKey(std::move(key)), std::move(value), hash);
    (prev < 0 ? heads_[bucket] : entries_[prev].next) = e;
    ++count_;
}

// The pointer is borrowed: the table holds the reference, so a caller that outlives the entry must
// retain the value itself.
NSObject* NSDictionary::objectForKey(NSObject* key) const {
    if (!key || heads_.empty()) return nullptr;
    uint32_t hash = key->hash();
    bool exact = key->hashDecidesEquality();
    for (int32_t e = heads_[hash % heads_.size()]; e >= 0; e = entries_[e].next)
        if (mayMatch(entries_[e], hash, exact) && entries_[e].key->isEqual(key))
            return entries_[e].value.get();
    return nullptr;
}

// Relies on hashBytes giving the same number as hash() on a string key with these bytes; otherwise
// the wrong bucket is walked. Keys that are not strings are passed over.
NSObject* NSDictionary::objectForStringKey(std::string_view key) const {
    if (heads_.empty()) return nullptr;
    uint32_t hash = NSString::hashBytes(key);
    for (int32_t e = heads_[hash % heads_.size()]; e >= 0; e = entries_[e].next) {
        if (!mayMatch(entries_[e], hash, true)) continue;
        auto* s = as<NSString>(entries_[e].key.get());
        if (s && s->view() == key) return entries_[e].value.get();
    }
    return nullptr;
}

Ref<NSMutableArray> NSDictionary::allKeys() const {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    a->reserve(count_);
    forEach([&](NSObject* k, NSObject*) { a->addObject(k); });
    return a;
}

// Walks in the same order as allKeys, so equal positions in the two arrays belong together while
// the table is unchanged.
Ref<NSMutableArray> NSDictionary::allValues() const {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    a->reserve(count_);
    forEach([&](NSObject*, NSObject* v) { a->addObject(v); });
    return a;
}

Ref<NSMutableArray> NSDictionary::allKeysForObject(NSObject* object) const {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    if (!object) return a;
    forEach([&](NSObject* k, NSObject* v) {
        if (object->isEqual(v)) a->addObject(k);
    });
    return a;
}

// ---- equality, hash, text ----

bool NSDictionary::isEqual(NSObject* other) {
    if (other == this) return true;
    auto* d = as<NSDictionary>(other);
    // With equal counts and distinct keys, finding each key of this table in the other is enough.
    // Bucket counts and key order play no part.
    if (!d || d->count_ != count_) return false;
    bool equal = true;
    forEach([&](NSObject* k, NSObject* v) {
        // forEach cannot be stopped early, so after the first difference the remaining calls do
        // nothing.
        if (equal) {
            NSObject* theirs = d->objectForKey(k);
            equal = theirs && v->isEqual(theirs);
        }
    });
    return equal;
}

uint32_t NSDictionary::hash() {
    uint32_t h = 17;
    forEach([&](NSObject* k, NSObject* v) { h = (h * 37u + k->hash()) * 37u + v->hash(); });
    return h;
}

// Two entries read as {k1:v1, k2:v2}, an empty table as {}.
Ref<NSString> NSDictionary::description() {
    Ref<NSMutableString> s = NSMutableString::stringWithUTF8String("{");
    bool first = true;
    forEach([&](NSObject* k, NSObject* v) {
        if (!first) s->appendUTF8(", ");
        first = false;
        s->appendString(k->description());
        s->appendUTF8(":");
        s->appendString(v->description());
    });
    s->appendUTF8("}");
    return s;
}

Ref<NSObject> NSDictionary::copy() {
    return Ref<NSObject>(this);
}

Ref<NSObject> NSDictionary::mutableCopy() {
    Ref<NSMutableDictionary> d = NSMutableDictionary::alloc();
    // One bucket per entry, whatever the source had: 3 entries spread over 1,024 buckets move into
    // 3, so the copy may list its keys in another order. Values are shared, not copied.
    d->resetBuckets(count_);
    forEach([&](NSObject* k, NSObject* v) { d->insert(v, k); });
    return d;
}

// ---- stored form ----

Ref<NSArray> NSDictionary::attributeKeys() {
    return NSArray::arrayWithObjects({NSSTR("count"), NSSTR("array")});
}

Ref<NSObject> NSDictionary::valueForKey(NSString* key) {
    if (key && key->view() == "count") return NSNumber::numberWithUnsignedInt(count_);
    if (key && key->view() == "array") return bucketArray();
    return NSObject::valueForKey(key);
}

void NSDictionary::setValue_forKey(NSObject* value, NSString* key) {
    if (key && key->view() == "count") return; // follows from the buckets
    if (key && key->view() == "array") {
        // A value that is not an array arrives as null, which empties the table and leaves it 10
        // buckets.
        setBucketArray(as<NSArray>(value));
        return;
    }
    NSObject::setValue_forKey(value, key);
}

Ref<NSMutableArray> NSDictionary::bucketArray() const {
    Ref<NSMutableArray> buckets = NSMutableArray::alloc();
    buckets->reserve(heads_.size());
    for (int32_t head : heads_) {
        if (head < 0) {
            // The marker holds the place of an empty bucket, because setBucketArray takes the
            // position in the array as the bucket number.
            buckets->addObject(NSNull::null());
            continue;
        }
        Ref<NSMutableArray> bucket = NSMutableArray::alloc();
        for (int32_t e = head; e >= 0; e = entries_[e].next) {
            bucket->addObject(entries_[e].key.get());
            bucket->addObject(entries_[e].value.get());
        }
        buckets->addObject(bucket);
    }
    return buckets;
}

void NSDictionary::setBucketArray(NSArray* buckets) {
    if (!buckets || buckets->count() == 0) {
        resetBuckets(kDefaultBuckets);
        return;
    }
    resetBuckets(buckets->count());
    for (uint32_t b = 0; b < buckets->count(); ++b) {
        auto* pairs = as<NSArray>(buckets->objectAtIndex(b));
        // The marker of an empty bucket is no array, so that bucket simply keeps its -1 head.
        if (!pairs) continue;
        // The bound i + 1 drops a last key without a value: five elements give the pairs 0-1 and
        // 2-3.
        for (uint32_t i = 0; i + 1 < pairs->count(); i += 2)
            appendToBucket(b, Ref<NSObject>(pairs->objectAtIndex(i)),
                           Ref<NSObject>(pairs->objectAtIndex(i + 1)));
    }
}

// ---- archiving: the count, then key and value of every entry in key order ----

void NSDictionary::encodeWithCoder(NSCoder* coder) {
    // Written first because initWithCoder needs it to know how many pairs to read. The bucket
    // count is not stored.
    coder->encodeCount(count_);
    forEach([&](NSObject* k, NSObject* v) {
        coder->encodeObject(k);
        coder->encodeObject(v);
    });
}

// Returns nothing as soon as the count, a key or a value cannot be read, even if some pairs are
// already in the table.
Ref<NSObject> NSDictionary::initWithCoder(NSCoder* coder) {
    uint32_t n;
    if (!coder->decodeCount(&n)) return {};
    // A reader may take a stored record's buckets for itself.
    auto* reader = as<NSUnarchiver>(coder);
    // A small table is made at once. A large one only once the input has
    // delivered its pairs, so nested claims of large counts cannot add up to
    // more memory than the input justifies.
    constexpr uint32_t kEagerBuckets = 256;
    if (n <= kEagerBuckets) {
        // A stored record's "count" and "array" go to the reader's bucket
        // target, not into this table: no room for them (a load keeps the
        // table as long as the record).
        bool giving = reader && reader->bucketTargetTakesThisLevel() && n >= 2;
        // Only the reserved room varies, the bucket count stays n. For n = 12 a giving reader
        // reserves 10 entries, otherwise 12; n = 200 without one reserves 64. The n >= 2 test
        // above keeps the unsigned n - 2 from wrapping.
        resetBuckets(n, giving ? n - 2 : std::min<size_t>(n ? n : kDefaultBuckets, 64));
        for (uint32_t i = 0; i < n; ++i) {
            Ref<NSObject> key = coder->decodeObject();
            if (!key) return {};
            // True means the reader has dealt with the value too, so decoding another here would
            // take the next key for it. It does not mean success, hence the check of failed().
            if (reader && reader->decodeValueIntoBucketTarget(key)) {
                if (reader->failed()) return {};
                continue;
            }
            Ref<NSObject> value = coder->decodeObject();
            // An absent value must not reach insertOwned, which would take it as a removal.
            if (!value) return {};
            insertOwned(std::move(value), std::move(key));
        }
        return Ref<NSObject>(this);
    }
    // Key and value alternate here, so pairs[i] is a key and pairs[i + 1] its value. The first
    // reservation is fixed at 512 references and does not depend on the claimed n.
    std::vector<Ref<NSObject>> pairs;
    pairs.reserve(2 * kEagerBuckets);
    for (uint32_t i = 0; i < n; ++i) {
        Ref<NSObject> key = coder->decodeObject();
        if (!key) return {};
        if (reader && reader->decodeValueIntoBucketTarget(key)) {
            if (reader->failed()) return {};
            continue;
        }
        Ref<NSObject> value = coder->decodeObject();
        if (!value) return {};
        pairs.push_back(std::move(key));
        pairs.push_back(std::move(value));
    }
    // Uses the stored count, not the number of collected pairs, which is smaller when the bucket
    // target took some.
    resetBuckets(n);
    entries_.reserve(pairs.size() / 2); // the input has shown they exist
    // Stream order decides the order within a bucket; a key that occurs twice keeps its first
    // place and ends with the later value.
    for (size_t i = 0; i < pairs.size(); i += 2)
        insertOwned(std::move(pairs[i + 1]), std::move(pairs[i]));
    return Ref<NSObject>(this);
}
