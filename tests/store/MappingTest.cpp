/*
 * Covers how a container maps live objects to stored entries: set writes an object's attributes
 * under a number, and the queries build objects back from those entries. The mapping lets a second
 * set overwrite the same entry, and it lets go of an object that is deleted or destroyed. Many
 * tests store in an inner scope and then reopen the same files, since a new container has no
 * objects mapped yet. Others compare the index and data files directly. The predicate tests mostly
 * run on objects in memory, without a container.
 */
#include "StoreTestSupport.h"

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "store/LXContainer.h"
#include "store/NSComparisonPredicate.h"
#include "store/NSSortDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace storetest;

// A persistable class of its own, as later application classes are: it
// names its attributes and reads and writes them by name.
class StoreTestNote : public NSObject {
    QEL_CLASS(StoreTestNote, NSObject)
public:
    // A name listed here needs a branch in both valueForKey and setValue_forKey. Without one the
    // call falls through to NSObject and the member is neither written nor filled on loading.
    Ref<NSArray> attributeKeys() override {
        return NSArray::arrayWithObjects({NSSTR("title"), NSSTR("pages")});
    }
    Ref<NSObject> valueForKey(NSString* key) override {
        if (key->view() == "title") return title_;
        if (key->view() == "pages") return NSNumber::numberWithInt(pages_);
        return NSObject::valueForKey(key);
    }
    // The counterpart of valueForKey, through which loaded attributes reach the members. A null
    // value for "pages" gives 0.
    void setValue_forKey(NSObject* value, NSString* key) override {
        if (key->view() == "title")
            title_ = as<NSString>(value);
        else if (key->view() == "pages")
            pages_ = value ? as<NSNumber>(value)->intValue() : 0;
        else
            NSObject::setValue_forKey(value, key);
    }
    Ref<NSString> title_;
    int pages_ = 0;
};
QEL_DEFINE_CLASS(StoreTestNote)

namespace {

// Gives a new dictionary on each call. Two calls with equal fields therefore yield equal contents
// in two different objects, which the mapping tells apart. A key given twice keeps its last value.
Ref<NSMutableDictionary> record(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Ref<NSMutableDictionary> r = NSDictionary::dictionary();
    for (auto [k, v] : fields)
        r->setObject_forKey(S(v), S(k));
    return r;
}

// The keys come in table order, by bucket and then by insertion, so equal results mean the same
// layout and not merely the same set of keys.
std::string keysOf(NSDictionary* d) {
    return d->allKeys()->componentsJoinedByString(S(","))->stdString();
}

std::string text(NSObject* o) {
    return o ? o->description()->stdString() : "<none>";
}

class Mapping : public ::testing::Test {
protected:
    // Must stay declared before name, whose initialiser uses it: members are initialised in the
    // order of declaration.
    TempDir dir;
    std::string name = dir / "records";
    // May be called more than once in a test. The containers then work on the same files but have
    // separate mappings.
    Ref<LXContainer> open() { return LXContainer::containerWithName(S(name)); }
    Class* dictionaryClass = NSMutableDictionary::classObject();
};

TEST_F(Mapping, StoringTheSameRecordAgainKeepsItsIdentifier) {
    Ref<LXContainer> c = open();
    Ref<NSMutableDictionary> r = record({{"name", "Jan"}, {"city", "Brno"}});
    EXPECT_EQ(c->set(r), 1);
    r->setObject_forKey(S("Praha"), S("city"));
    // The same object is still mapped to 1, so this call overwrites its entry. Had it been taken
    // for a new one, it would have got another number and the two counts below would be 2.
    EXPECT_EQ(c->set(r), 1);
    EXPECT_EQ(c->mappingSize(), 1u);
    EXPECT_EQ(c->count(dictionaryClass), 1u);

    // Stored form: "count", the ten buckets as "array", and "__meta".
    Ref<LXManagedObject> index = readIndexFile(name);
    // The place is looked up after the second set, because an entry written again need not lie
    // where the first one did.
    size_t pos = static_cast<size_t>(numberAt(index, {"objects", "pos", "1"}));
    size_t length = static_cast<size_t>(numberAt(index, {"objects", "length", "1"}));
    Ref<LXManagedObject> entry = readEntry(name, pos, length);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->count(), 3u);
    // Two different counts: the entry has 3 keys of its own, while its "count" attribute gives the
    // record's 2 fields, name and city.
    EXPECT_EQ(numberAt(entry, {"count"}), 2);
    auto* buckets = as<NSArray>(at(entry, {"array"}));
    ASSERT_TRUE(buckets);
    EXPECT_EQ(buckets->count(), 10u);
    // A key's bucket is its hash modulo the bucket count, and a filled bucket is a flat array of
    // key, value, key, value.
    uint32_t cityBucket = S("city")->hash() % 10;
    auto* pairs = as<NSArray>(buckets->objectAtIndex(cityBucket));
    ASSERT_TRUE(pairs);
    // Index 0 is right only while "name", inserted earlier, does not share the bucket with "city".
    // The check for an empty neighbour likewise needs "name" to stay out of the next bucket, so
    // other field names could break either one.
    EXPECT_EQ(text(pairs->objectAtIndex(0)), "city");
    EXPECT_EQ(text(pairs->objectAtIndex(1)), "Praha");
    EXPECT_EQ(buckets->objectAtIndex((cityBucket + 1) % 10), NSNull::null());
    EXPECT_EQ(text(at(entry, {"__meta", "type"})), "NSMutableDictionary");
}

// Hand-made stream pieces for expected bytes.
std::string block(const std::string& b) {
    // Puts a four-byte length, low byte first, before the bytes. Each char(...) keeps the lowest 8
    // bits of the shifted value, so 300 bytes give 0x2C, 0x01, 0, 0.
    uint32_t n = static_cast<uint32_t>(b.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + b;
}
// The closing NUL counts towards the length: "NSNull" is written with length 7.
std::string entryOf(const std::string& n) {
    return block(n + '\0');
}
// Counts and identifiers go through here too: in the stream they are eight-byte doubles under the
// class name NSNumber, not integers.
std::string number(double v) {
    std::string raw(8, '\0');
    memcpy(raw.data(), &v, 8); // the build host is little-endian
    return entryOf("NSNumber") + block(raw);
}
std::string str(const std::string& t) {
    return entryOf("NSString") + block(t + '\0');
}
// Pairs of a table of `buckets`, in its key order: by bucket, then insertion.
std::string pairsInKeyOrder(std::vector<std::pair<std::string, std::string>> pairs,
                            uint32_t buckets) {
    // The sort has to be stable: keys that share a bucket must keep the order in which they were
    // inserted, and std::sort could swap them. Callers therefore pass the pairs in insertion
    // order.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return S(a.first)->hash() % buckets < S(b.first)->hash() % buckets;
    });
    std::string out;
    for (const auto& [key, value] : pairs)
        out += str(key) + value;
    return out;
}

TEST_F(Mapping, AStoredRecordHasExactlyTheExpectedBytes) {
    Ref<LXContainer> c = open();
    Ref<NSMutableDictionary> r = record({{"name", "Jan"}});
    ASSERT_EQ(c->set(r), 1);

    // Attribute keys are plain strings ("NSString"), whatever the caller's
    // key object was; the record's own keys stay as the record holds them.
    std::string buckets = entryOf("NSMutableArray") + number(10);
    // Ten buckets follow the array's count of 10. The one for "name" is an array of 2 elements,
    // key and value, and the other nine are NSNull objects whose body is the number 0.
    for (uint32_t b = 0; b < 10; ++b)
        buckets += b == S("name")->hash() % 10
                       ? entryOf("NSMutableArray") + number(2) + str("name") + str("Jan")
                       : entryOf("NSNull") + number(0);
    // The pairs are sorted because the archive writes a dictionary in key order, which depends on
    // the hashes and not on the order in which "id" and "type" were set.
    std::string meta =
        entryOf("NSMutableDictionary") + number(2) +
        pairsInKeyOrder({{"id", number(1)}, {"type", str("NSMutableDictionary")}}, 10);
    std::string expected =
        entryOf("LXManagedObject") + number(3) +
        pairsInKeyOrder({{"count", number(1)}, {"array", buckets}, {"__meta", meta}}, 10);

    Ref<LXManagedObject> index = readIndexFile(name);
    // The first entry of a new data file starts at 0. Its length equals that of the plain stream,
    // so enciphering adds no bytes.
    ASSERT_EQ(numberAt(index, {"objects", "pos", "1"}), 0);
    ASSERT_EQ(numberAt(index, {"objects", "length", "1"}), expected.size());
    std::vector<uint8_t> entry = dataFileBytes(name);
    ASSERT_EQ(entry.size(), expected.size());
    // Works in place on the bytes read from the file and turns them back into the plain archive
    // stream for the comparison.
    NSData::cipher(entry.data(), entry.size(), Settings::fileKey());
    EXPECT_EQ(std::string(entry.begin(), entry.end()), expected);
}

TEST_F(Mapping, OnlySetWritesAndRecordsComeBackWithTheirBuckets) {
    std::vector<std::string> orders;
    {
        Ref<LXContainer> c = open();
        std::vector<Ref<NSMutableDictionary>> records = {
            record({{"name", "Jan"}, {"age", "42"}, {"city", "Brno"}}), record({{"name", "Eva"}}),
            record({{"__recordId", "1219-1-7"}, {"name", "Petr"}, {"note", "x"}, {"a", "b"}})};
        for (auto& r : records) {
            ASSERT_GT(c->set(r), 0);
            // Taken while the original is still at hand, to be compared with the key order of the
            // loaded record.
            orders.push_back(keysOf(r));
        }
        records[0]->setObject_forKey(S("changed"), S("name")); // never set: not stored
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    ASSERT_EQ(back->count(), 3u);
    EXPECT_EQ(c->mappingSize(), 3u);
    std::vector<std::string> seen;
    for (NSObject* o : *back) {
        auto* r = as<NSMutableDictionary>(o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isMemberOfClass(NSMutableDictionary::classObject()));
        EXPECT_EQ(r->bucketCount(), 10u);
        // The count is stored as an attribute of its own beside the buckets, so it could disagree
        // with the keys that the buckets really hold.
        EXPECT_EQ(r->count(), r->allKeys()->count());
        EXPECT_TRUE(r->objectForKey(S("name"))); // lookups work in the stored buckets
        seen.push_back(keysOf(r));
        if (text(r->objectForKey(S("age"))) == "42") {
            EXPECT_EQ(text(r->objectForKey(S("name"))), "Jan");
        }
    }
    // Both lists are sorted because this test does not rely on the order in which query returns
    // the records.
    std::sort(seen.begin(), seen.end());
    std::sort(orders.begin(), orders.end());
    EXPECT_EQ(seen, orders);
}

TEST_F(Mapping, QueryAndQueryByIdGiveTheSameTables) {
    // query: reads each record's buckets straight from its entry,
    // queryById:class: through the stored bucket arrays; both must agree.
    std::vector<int32_t> ids;
    {
        Ref<LXContainer> c = open();
        // Eight keys in three buckets force chains of several pairs. The table must also come back
        // with three buckets, not with the ten that the other records have.
        Ref<NSMutableDictionary> wide = NSDictionary::dictionaryWithCapacity(3);
        for (const char* k : {"name", "age", "city", "street", "phone", "note", "zip", "a"})
            wide->setObject_forKey(S(std::string("v-") + k), S(k));
        for (auto& r : {record({{"name", "Jan"}, {"age", "42"}}), record({}), wide})
            ids.push_back(c->set(r));
        // An entry of the type that holds no "array" at all.
        Ref<LXManagedObject> bare = LXManagedObject::managedObject();
        bare->setObject_forKeyPath(S("x"), "other");
        ids.push_back(c->store_type(bare, S("NSMutableDictionary")));
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    ASSERT_EQ(back->count(), ids.size());
    // A second container, in whose mapping the objects from the query do not stand, so that
    // queryById builds its own from the stored entries.
    Ref<LXContainer> other = open();
    std::vector<std::string> viaQuery, viaId;
    // Sums up a table as bucket count, field count, contents and hash, so a difference in layout
    // shows even where the contents agree. An empty record in ten buckets starts with "10 0 {}".
    auto shape = [](NSObject* o) {
        auto* d = as<NSDictionary>(o);
        return std::to_string(d->bucketCount()) + " " + std::to_string(d->count()) + " " +
               d->description()->stdString() + " " + std::to_string(d->hash());
    };
    for (NSObject* o : *back)
        viaQuery.push_back(shape(o));
    for (int32_t id : ids) {
        Ref<NSObject> one = other->queryById_class(id, dictionaryClass);
        ASSERT_TRUE(one) << id;
        viaId.push_back(shape(one));
    }
    std::sort(viaQuery.begin(), viaQuery.end());
    std::sort(viaId.begin(), viaId.end());
    EXPECT_EQ(viaQuery, viaId);
    EXPECT_NE(std::find(viaQuery.begin(), viaQuery.end(), "10 0 {} 17"), viaQuery.end());
    // rfind with position 0 matches at the start only, so this counts the tables with 3 buckets
    // and 8 fields: the wide record and no other.
    EXPECT_EQ(std::count_if(viaQuery.begin(), viaQuery.end(),
                            [](const std::string& s) { return s.rfind("3 8 ", 0) == 0; }),
              1);
}

TEST_F(Mapping, AQueriedRecordStoredAgainKeepsEveryFieldAndItsIdentifier) {
    {
        Ref<LXContainer> c = open();
        for (const char* name : {"Jan", "Eva"})
            ASSERT_GT(c->set(record({{"name", name}, {"city", "Brno"}, {"note", "kept"}})), 0);
    }
    {
        Ref<LXContainer> c = open();
        Ref<NSMutableArray> back = c->query(dictionaryClass);
        ASSERT_EQ(back->count(), 2u);
        // A bare pointer: the array back owns the record and has to outlive its use here.
        auto* r = as<NSMutableDictionary>(back->objectAtIndex(0));
        std::string name = text(r->objectForKey(S("name")));
        r->setObject_forKey(S("Praha"), S("city"));
        // Counted before the second set. A record that had lost its identifier after loading would
        // be added as a third one.
        int32_t before = c->count(dictionaryClass);
        EXPECT_GT(c->set(r), 0);
        EXPECT_EQ(static_cast<int32_t>(c->count(dictionaryClass)),
                  before); // overwritten, not added
        // Both records keep sharing equal field names, each with its own values.
        auto* other = as<NSMutableDictionary>(back->objectAtIndex(1));
        // The changed city must not reach the other record, even where loaded records share key
        // strings or values.
        EXPECT_EQ(text(other->objectForKey(S("city"))), "Brno");
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    ASSERT_EQ(back->count(), 2u);
    // Counts matches over both records, so it does not matter which of them stood at index 0 when
    // it was changed. Two would mean that the change leaked, none that it was lost.
    int praha = 0;
    for (NSObject* o : *back) {
        auto* r = as<NSDictionary>(o);
        EXPECT_EQ(r->count(), 3u);
        EXPECT_EQ(text(r->objectForKey(S("note"))), "kept");
        praha += text(r->objectForKey(S("city"))) == "Praha";
    }
    EXPECT_EQ(praha, 1);
}

TEST_F(Mapping, ARecordHoldingAnObjectWithoutArchiveBodyIsRefusedNotStoredBroken) {
    Ref<LXContainer> c = open();
    ASSERT_EQ(c->set(record({{"name", "Jan"}})), 1);
    Ref<NSMutableDictionary> r = record({{"name", "Eva"}});
    r->setObject_forKey(NSObject::alloc(), S("opaque")); // no archive body
    // The output is captured and dropped, as only the result and the files matter here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c->set(r), -1);
    testing::internal::GetCapturedStdout();
    // A fresh container reads the files, so the check covers what was written and not just what
    // the first one holds in memory.
    Ref<LXContainer> again = open();
    Ref<NSMutableArray> back = again->query(dictionaryClass);
    ASSERT_EQ(back->count(), 1u); // the good record is still readable
    EXPECT_EQ(text(as<NSDictionary>(back->objectAtIndex(0))->objectForKey(S("name"))), "Jan");
}

TEST_F(Mapping, DeleteRemovesOnlyMappedObjects) {
    {
        Ref<LXContainer> c = open();
        ASSERT_GT(c->set(record({{"name", "Jan"}})), 0);
        ASSERT_GT(c->set(record({{"name", "Eva"}})), 0);
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    ASSERT_EQ(back->count(), 2u);
    // The whole index file is compared, not only the count: deleting an object that is not mapped
    // must leave it byte for byte as it was.
    std::vector<uint8_t> indexBefore = fileBytes(name + ".qci");
    c->delete_(record({{"name", "Jan"}})); // equal contents, never stored
    EXPECT_EQ(fileBytes(name + ".qci"), indexBefore);
    EXPECT_EQ(c->count(dictionaryClass), 2u);

    // Also a bare pointer. Deleting ends the entry and the mapping but not the object, which back
    // keeps alive, so it can be passed to the second delete_ below.
    NSObject* first = back->objectAtIndex(0);
    Ref<NSMutableArray> ids = c->idsForClass(dictionaryClass);
    c->delete_(first);
    EXPECT_EQ(c->count(dictionaryClass), 1u);
    EXPECT_EQ(c->mappingSize(), 1u);
    // The index has to drop the position as well, otherwise the deleted identifier would still
    // lead to its old bytes.
    EXPECT_EQ(as<NSDictionary>(at(readIndexFile(name), {"objects", "pos"}))->count(), 1u);
    c->delete_(first); // forgotten now
    EXPECT_EQ(c->count(dictionaryClass), 1u);
}

TEST_F(Mapping, DestroyingAQueriedObjectEndsItsEntry) {
    {
        Ref<LXContainer> c = open();
        ASSERT_GT(c->set(record({{"name", "Jan"}})), 0);
    }
    Ref<LXContainer> c = open();
    {
        // This array is the sole owner of the record. The mapping does not keep it alive, so the
        // end of the scope destroys it and its mapping entry with it.
        Ref<NSMutableArray> back = c->query(dictionaryClass);
        EXPECT_EQ(c->mappingSize(), 1u);
    }
    EXPECT_EQ(c->mappingSize(), 0u);
    // A new record may be given the memory of the dead one. If a stale mapping entry were left,
    // this call could delete the stored record.
    c->delete_(record({{"name", "Jan"}}));
    EXPECT_EQ(c->count(dictionaryClass), 1u);

    // Just the object in memory died: its stored entry is still there under identifier 1 and can
    // be loaded and mapped again.
    Ref<NSObject> one = c->queryById_class(1, dictionaryClass);
    ASSERT_TRUE(one);
    EXPECT_EQ(text(as<NSDictionary>(one.get())->objectForKey(S("name"))), "Jan");
    EXPECT_EQ(c->mappingSize(), 1u);
    one = nullptr;
    EXPECT_EQ(c->mappingSize(), 0u);
}

TEST_F(Mapping, RecordsDyingInAnyOrderLeaveTheOthersMapped) {
    // Many entries, so that they crowd the table and each death moves others
    // up: every record still held must still be known by its identifier.
    constexpr int kRecords = 3000;
    {
        Ref<LXContainer> c = open();
        for (int i = 0; i < kRecords; ++i)
            ASSERT_GT(c->set(record({{"name", std::to_string(i).c_str()}})), 0);
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> loaded = c->query(dictionaryClass);
    ASSERT_EQ(loaded->count(), static_cast<uint32_t>(kRecords));
    // Takes a reference of its own to each record. With loaded released next, these are the last
    // ones, and clearing a slot destroys its record at once.
    std::vector<Ref<NSObject>> held(loaded->storage().begin(), loaded->storage().end());
    loaded = nullptr;
    // Dropped in a scattered order: two of every three.
    for (size_t step : {3u, 7u, 2u}) {
        // The condition spares multiples of three. The stride of 7 thus frees 7, 14, 28 and so on,
        // passing over 21, and the stride of 2 frees 2, 4, 8, 10.
        for (size_t i = 0; i < held.size(); i += step)
            if (i % 3 != 0) held[i] = nullptr;
    }
    // Sweeps up what the strides did not reach, such as 1, 5 and 11, so that exactly the multiples
    // of three remain.
    for (size_t i = 0; i < held.size(); ++i)
        if (i % 3 != 0) held[i] = nullptr;
    // Rounded up because index 0 survives too: the indexes 0, 3, ... 2997 are 1000 records, and
    // (3000 + 2) / 3 gives 1000.
    EXPECT_EQ(c->mappingSize(), static_cast<uint32_t>((kRecords + 2) / 3));
    // Stored again, each keeps its identifier: no record is added.
    for (const Ref<NSObject>& r : held) {
        if (!r) continue;
        auto* d = as<NSMutableDictionary>(r.get());
        d->setObject_forKey(S("again"), S("note"));
        ASSERT_GT(c->set(d), 0);
    }
    // A survivor whose mapping entry was lost when its neighbours went would have been stored as a
    // new record, and the count would exceed 3000.
    EXPECT_EQ(c->count(dictionaryClass), static_cast<uint32_t>(kRecords));
    // Destroys the survivors, so the next query has to build the records from their entries and
    // cannot pass on the changed objects.
    held.clear();
    EXPECT_EQ(c->mappingSize(), 0u);
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    size_t again = 0;
    for (NSObject* o : *back)
        again += text(as<NSDictionary>(o)->objectForKey(S("note"))) == "again";
    EXPECT_EQ(again, static_cast<size_t>((kRecords + 2) / 3));
}

TEST_F(Mapping, ALargeLoadKeepsTheTypesOrderEveryFieldAndSkipsOnlyADamagedEntry) {
    // Enough records that a query shares the decoding among threads; both
    // the plain record path and a class of its own.
    constexpr int kRecords = 700;
    const std::string creator = "Jan Novak/IT/Firma-1229876000-1"; // shared by all
    // Depends on i alone, so the expected record can be built again at the comparison and need not
    // be kept.
    auto fields = [&](int i) {
        return record({{"__recordId", ("1229876543-" + std::to_string(i)).c_str()},
                       {"__creator", creator.c_str()},
                       {"name", ("Customer " + std::to_string(i)).c_str()},
                       {"city", i % 2 ? "Brno" : "Praha"}});
    };
    // Identifiers are shared by both classes and run on: record i gets 2i + 1 and note i gets 2i +
    // 2. The damaged record, i = 350, is therefore 701.
    int32_t damaged = 0;
    {
        Ref<LXContainer> c = open();
        for (int i = 0; i < kRecords; ++i) {
            int32_t id = c->set(fields(i));
            ASSERT_GT(id, 0);
            if (i == kRecords / 2) damaged = id;
            Ref<StoreTestNote> note = StoreTestNote::alloc();
            note->title_ = S("note " + std::to_string(i));
            note->pages_ = i;
            ASSERT_GT(c->set(note), 0);
        }
    }
    // One entry's bytes overwritten in the data file.
    {
        Ref<LXManagedObject> index = readIndexFile(name);
        auto pos = static_cast<size_t>(
            numberAt(index, {"objects", "pos", std::to_string(damaged).c_str()}));
        std::vector<uint8_t> data = fileBytes(name + ".qcd");
        // Spoils the first eight bytes of the entry, where its class name begins. Position and
        // length in the index stay as they were, so the neighbouring entries still read correctly.
        std::fill(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos) + 8,
                  0xFF);
        writeFile(name + ".qcd", data);
    }

    Ref<LXContainer> c = open();
    Ref<NSMutableArray> ids = c->idsForClass(dictionaryClass);
    // Captured because the skipped entry is reported on standard output, and the report must name
    // its identifier.
    testing::internal::CaptureStdout();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("object " + std::to_string(damaged) + " does not decode"), std::string::npos)
        << log;
    ASSERT_EQ(back->count(), static_cast<uint32_t>(kRecords - 1));
    // In the order of the type's identifiers, each with every field.
    std::vector<int32_t> expected;
    // The identifiers come as text. Leaving out the damaged one gives the list that the results
    // must match position by position.
    for (NSObject* idText : *ids)
        if (as<NSString>(idText)->intValue() != damaged)
            expected.push_back(as<NSString>(idText)->intValue());
    ASSERT_EQ(expected.size(), back->count());
    for (uint32_t k = 0; k < back->count(); ++k) {
        auto* r = as<NSDictionary>(back->objectAtIndex(k));
        ASSERT_TRUE(r);
        // Turns an identifier back into the index it was made from: 7 gives (7 - 1) / 2 = 3.
        int i = (expected[k] - 1) / 2; // records and notes were stored in turn
        EXPECT_TRUE(r->isEqual(fields(i))) << expected[k] << " " << text(r);
        EXPECT_EQ(r->bucketCount(), fields(i)->bucketCount());
    }
    // A recurring value is one string per reading thread, not one per record.
    std::set<NSObject*> creators;
    // Collects pointers, so it counts string objects and not different texts, of which there is
    // one.
    for (NSObject* r : *back)
        creators.insert(as<NSDictionary>(r)->objectForKey(S("__creator")));
    // The limit is 70 for 699 records. It leaves room for a number of reading threads, each with
    // its own copy, but fails if every record has one.
    EXPECT_LT(creators.size(), static_cast<size_t>(kRecords / 10));

    Ref<NSMutableArray> notes = c->query(StoreTestNote::classObject());
    ASSERT_EQ(notes->count(), static_cast<uint32_t>(kRecords));
    Ref<NSMutableArray> noteIds = c->idsForClass(StoreTestNote::classObject());
    for (uint32_t n = 0; n < notes->count(); ++n) {
        auto* note = as<StoreTestNote>(notes->objectAtIndex(n));
        // Notes have the even identifiers: 8 gives (8 - 2) / 2 = 3.
        int i = (as<NSString>(noteIds->objectAtIndex(n))->intValue() - 2) / 2;
        EXPECT_EQ(text(note->title_), "note " + std::to_string(i));
        EXPECT_EQ(note->pages_, i);
    }
    // Every result is mapped: storing one again keeps its identifier.
    EXPECT_EQ(c->mappingSize(), static_cast<uint32_t>(2 * kRecords - 1));
    // Both result arrays are still alive here, which the mapping size of 1399 needs: 699 records
    // and 700 notes. The index 3 picks the same record in back and in expected.
    auto* again = as<NSMutableDictionary>(back->objectAtIndex(3));
    again->setObject_forKey(S("changed"), S("city"));
    EXPECT_EQ(c->set(again), expected[3]);
}

TEST_F(Mapping, UnknownTypesAreEmpty) {
    Ref<LXContainer> c = open();
    // A type that was never stored gives an empty array and not null, so callers can go on to use
    // the result without a check.
    EXPECT_EQ(c->idsForClass(StoreTestNote::classObject())->count(), 0u);
    EXPECT_EQ(c->count(StoreTestNote::classObject()), 0u);
    EXPECT_EQ(c->query(StoreTestNote::classObject())->count(), 0u);
}

TEST_F(Mapping, SetsAndOtherClassesTravelThroughTheirAttributes) {
    {
        Ref<LXContainer> c = open();
        Ref<NSMutableSet> marks = NSMutableSet::set();
        for (const char* m : {"a", "b", "c"})
            marks->addObject(S(m));
        EXPECT_EQ(c->set(marks), 1);
        Ref<StoreTestNote> note = StoreTestNote::alloc();
        note->title_ = S("Minutes");
        note->pages_ = 3;
        // The second identifier although it is the first note: numbers run through the whole
        // container, not per class.
        EXPECT_EQ(c->set(note), 2);
        Ref<LXManagedObject> index = readIndexFile(name);
        size_t pos = static_cast<size_t>(numberAt(index, {"objects", "pos", "1"}));
        size_t length = static_cast<size_t>(numberAt(index, {"objects", "length", "1"}));
        // A set is stored through an attribute "dict", which holds a dictionary.
        EXPECT_TRUE(as<NSDictionary>(at(readEntry(name, pos, length), {"dict"})));
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> sets = c->query(NSMutableSet::classObject());
    ASSERT_EQ(sets->count(), 1u);
    auto* marks = as<NSMutableSet>(sets->objectAtIndex(0));
    EXPECT_EQ(marks->count(), 3u);
    // Looks a member up in the loaded set with a new string, so the lookup has to work by value
    // and not by pointer.
    EXPECT_TRUE(marks->member(S("b")));
    Ref<NSMutableArray> notes = c->query(StoreTestNote::classObject());
    ASSERT_EQ(notes->count(), 1u);
    auto* note = as<StoreTestNote>(notes->objectAtIndex(0));
    EXPECT_EQ(text(note->title_), "Minutes");
    EXPECT_EQ(note->pages_, 3);
}

// ---- predicates, expressions, sort descriptors ----

Ref<NSComparisonPredicate> nameIs(NSObject* value, int type) {
    // The object's value at "name" is on the left and the constant on the right, which decides the
    // outcome for the ordering types. The modifier and the options are both 0.
    return NSComparisonPredicate::predicateWithLeftExpression_rightExpression_modifier_type_options(
        NSExpression::expressionForKeyPath(S("name")),
        NSExpression::expressionForConstantValue(value), 0, type, 0);
}

TEST(Predicate, EqualityOnAKeyPathIsCaseSensitive) {
    Ref<LXManagedObject> jan = LXManagedObject::managedObject();
    jan->setObject_forKeyPath(S("Jan"), S("name"));
    Ref<LXManagedObject> lower = LXManagedObject::managedObject();
    lower->setObject_forKeyPath(S("jan"), S("name"));
    Ref<NSComparisonPredicate> p =
        nameIs(S("Jan"), NSComparisonPredicate::EqualToPredicateOperatorType);
    EXPECT_TRUE(p->evaluateWithObject(jan));
    EXPECT_FALSE(p->evaluateWithObject(lower));
    // Without a value there is nothing to compare.
    EXPECT_FALSE(p->evaluateWithObject(LXManagedObject::managedObject()));
}

TEST(Predicate, EveryComparisonType) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(NSNumber::numberWithInt(5), S("name"));
    // The object holds 5, so each column reads as 5 compared with the constant. Type 0 is true
    // against 6 alone, which makes it "less than". Type 1 also accepts 5, types 2 and 3 mirror
    // them, and 4 and 5 are equal and not equal. Type 9 has no comparison and is false throughout.
    struct Case {
        int type;
        bool below, equal, above; // constant 6, 5, 4
    } cases[] = {{0, true, false, false}, {1, true, true, false},  {2, false, false, true},
                 {3, false, true, true},  {4, false, true, false}, {5, true, false, true},
                 {9, false, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(nameIs(NSNumber::numberWithInt(6), c.type)->evaluateWithObject(m), c.below)
            << c.type;
        EXPECT_EQ(nameIs(NSNumber::numberWithInt(5), c.type)->evaluateWithObject(m), c.equal)
            << c.type;
        EXPECT_EQ(nameIs(NSNumber::numberWithInt(4), c.type)->evaluateWithObject(m), c.above)
            << c.type;
    }
    testing::internal::CaptureStdout();
    // The base class has nothing to compare: it prints its message and answers false.
    EXPECT_FALSE(NSPredicate::alloc()->evaluateWithObject(m));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abstract predicate\n");
}

TEST(Predicate, ExpressionsYieldAndDescribe) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S("Brno"), S("address.city"));
    Ref<NSExpression> constant = NSExpression::expressionForConstantValue(S("Jan"));
    Ref<NSExpression> self = NSExpression::expressionForEvaluatedObject();
    Ref<NSExpression> path = NSExpression::expressionForKeyPath(S("address.city"));
    EXPECT_EQ(text(constant->expressionValueWithObject_context(m, nullptr)), "Jan");
    // Compared by pointer: this expression yields the evaluated object itself.
    EXPECT_EQ(self->expressionValueWithObject_context(m, nullptr).get(), m.get());
    EXPECT_EQ(text(path->expressionValueWithObject_context(m, nullptr)), "Brno");
    // Given a type number but neither a constant nor a key path, the expression yields null.
    EXPECT_EQ(NSExpression::alloc()
                  ->initWithExpressionType(2)
                  ->expressionValueWithObject_context(m, nullptr)
                  .get(),
              nullptr);
    EXPECT_EQ(text(constant), "<const> Jan");
    EXPECT_EQ(text(self), "<object>");
    EXPECT_EQ(text(path), "<key path> address.city");
}

TEST(Predicate, SortDescriptorAppliesItsComparisonDirectly) {
    Ref<NSSortDescriptor> d = NSSortDescriptor::alloc()->initWithKey_ascending(S("name"), false);
    // Although the descriptor is descending, "a" against "b" still gives -1. Code that sorts with
    // it has to apply the direction itself.
    EXPECT_EQ(d->compareObject_toObject(S("a"), S("b")), -1); // direction is only held
    EXPECT_EQ(d->compareObject_toObject(S("b"), S("a")), 1);
    EXPECT_EQ(d->compareObject_toObject(S("a"), S("a")), 0);
    EXPECT_FALSE(d->ascending());
    EXPECT_EQ(d->selector(), SELNAME("compare:"));
}

TEST_F(Mapping, SelectAndQueryByPredicate) {
    Ref<LXContainer> c = open();
    // "Jan" and "jan" differ in case only, so a comparison that ignored case would select two
    // objects below.
    for (const char* n : {"Jan", "Eva", "jan"}) {
        Ref<LXManagedObject> m = LXManagedObject::managedObject();
        m->setObject_forKeyPath(S(n), S("name"));
        ASSERT_GT(c->store_type(m, S("Person")), 0);
    }
    Ref<NSComparisonPredicate> p =
        nameIs(S("Jan"), NSComparisonPredicate::EqualToPredicateOperatorType);
    Ref<NSMutableArray> managed = c->select_type(p, S("Person"));
    ASSERT_EQ(managed->count(), 1u);
    EXPECT_EQ(text(as<LXManagedObject>(managed->objectAtIndex(0))->objectForKeyPath(S("name"))),
              "Jan");
    EXPECT_EQ(c->select_type(p, S("NoSuchType"))->count(), 0u);

    // Records are stored by their attributes, so a predicate sees "count"
    // and "array", not the fields.
    ASSERT_GT(c->set(record({{"name", "Jan"}})), 0);
    // The first record has one field and this one two, so a predicate asking for a "count" of 2
    // matches this one alone.
    ASSERT_GT(c->set(record({{"name", "Eva"}, {"city", "Brno"}})), 0);
    Ref<NSComparisonPredicate> twoFields =
        NSComparisonPredicate::predicateWithLeftExpression_rightExpression_modifier_type_options(
            NSExpression::expressionForKeyPath(S("count")),
            NSExpression::expressionForConstantValue(NSNumber::numberWithInt(2)), 0,
            NSComparisonPredicate::EqualToPredicateOperatorType, 0);
    // The two records above were temporaries and are gone already, so they do not add to this
    // figure.
    uint32_t mappedBefore = c->mappingSize();
    Ref<NSMutableArray> records = c->query_predicate(dictionaryClass, twoFields);
    ASSERT_EQ(records->count(), 1u);
    // The record that does not match must not be left in the mapping, so the size grows by one and
    // not by two.
    EXPECT_EQ(c->mappingSize(), mappedBefore + 1);
    EXPECT_EQ(text(as<NSMutableDictionary>(records->objectAtIndex(0))->objectForKey(S("city"))),
              "Brno");
}

} // namespace

namespace {

TEST_F(Mapping, AnObjectIsInOneContainersMappingAtATime) {
    Ref<LXContainer> first = open();
    Ref<LXContainer> second = LXContainer::containerWithName(S(dir / "other"));
    {
        Ref<NSMutableDictionary> r = record({{"name", "Jan"}});
        ASSERT_EQ(first->set(r), 1);
        testing::internal::CaptureStdout();
        // Refused with -1, since the object would otherwise have an identifier in each of two
        // containers.
        EXPECT_EQ(second->set(r), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("mapped by another container"), std::string::npos) << log;
        // The refusal must come before anything is written: the second container gets neither a
        // mapping entry nor a stored record.
        EXPECT_EQ(second->mappingSize(), 0u);
        EXPECT_EQ(second->count(dictionaryClass), 0u);
        EXPECT_EQ(first->set(r), 1); // still the first one's

        // Deleted from the first, it may go to the second.
        first->delete_(r);
        // Gives 1 because this is the second container's first entry. The number the object had in
        // the first one is not carried over.
        EXPECT_EQ(second->set(r), 1);
        EXPECT_EQ(first->mappingSize(), 0u);
    }
    // Its death ends the one entry there is.
    EXPECT_EQ(second->mappingSize(), 0u);
    EXPECT_EQ(first->mappingSize(), 0u);
}

TEST_F(Mapping, KeyOrderAfterRemoveAndReinsertSurvivesStoringAndLoading) {
    // Two keys in one bucket of ten: the one removed and inserted again goes
    // to the end of its bucket's chain.
    std::string a = "a", b;
    // Tries k0, k1, k2 and so on until one falls into the same bucket of ten as "a". The key is
    // searched for because its number depends on the hash function.
    for (int i = 0; b.empty(); ++i) {
        std::string k = "k" + std::to_string(i);
        if (S(k)->hash() % 10 == S(a)->hash() % 10) b = k;
    }
    Ref<NSMutableDictionary> r = record({{a.c_str(), "1"}, {b.c_str(), "2"}});
    // Confirms that both keys share a chain in insertion order, without which removing and
    // inserting again would not have to change the order.
    ASSERT_EQ(keysOf(r), a + "," + b);
    r->removeObjectForKey(S(a));
    r->setObject_forKey(S("1"), S(a));
    std::string order = keysOf(r);
    // Checked in memory first, so that a failure after loading points to the storing or the
    // reading and not to the dictionary.
    ASSERT_EQ(order, b + "," + a);
    {
        Ref<LXContainer> c = open();
        ASSERT_EQ(c->set(r), 1);
    }
    Ref<LXContainer> c = open();
    Ref<NSMutableArray> back = c->query(dictionaryClass);
    ASSERT_EQ(back->count(), 1u);
    auto* loaded = as<NSMutableDictionary>(back->objectAtIndex(0));
    // Holds only if the chains are stored and rebuilt in their own order. Filling the table in any
    // other order could put "a" first again.
    EXPECT_EQ(keysOf(loaded), order);
    EXPECT_EQ(text(loaded->objectForKey(S(a))), "1");
}

} // namespace
