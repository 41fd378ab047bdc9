// A batch of stores: nothing of it on disk until its end (a crash leaves
// the state before), everything after, and another thread never reads what
// could still vanish.
#include "StoreTestSupport.h"

#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "store/LXStoreBatch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

using namespace storetest;

namespace {

Ref<LXManagedObject> object(const std::string& payload) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S(payload), S("payload"));
    return m;
}

// The payloads by identifier that a copy of the files, as they are on disk
// now, holds when opened: what a crash at this moment would leave.
std::map<int, std::string> afterACrash(const TempDir& dir, const std::string& name) {
    std::string copy = dir / "copy";
    for (const char* suffix : {".qci", ".qcd", ".qcj"}) {
        std::vector<uint8_t> bytes = fileBytes(name + suffix);
        writeFile(copy + suffix, bytes);
    }
    std::map<int, std::string> held;
    Ref<LXContainer> c = LXContainer::containerWithName(S(copy));
    for (int id = 1; id <= c->maxId(); ++id)
        if (Ref<LXManagedObject> m = c->objectWithId(id))
            held[id] = as<NSString>(m->objectForStringKey("payload"))->stdString();
    (void)c->close();
    return held;
}

TEST(StoreBatch, NothingIsOnDiskBeforeItsEndAndEverythingAfter) {
    TempDir dir;
    std::string name = dir / "test";
    Ref<LXContainer> c = LXContainer::containerWithName(S(name));
    Ref<LXManagedObject> first = object("one");
    Ref<LXManagedObject> second = object("two");
    ASSERT_EQ(c->store_type(first, S("T")), 1);
    ASSERT_EQ(c->store_type(second, S("T")), 2);
    const std::map<int, std::string> before = {{1, "one"}, {2, "two"}};
    {
        LXStoreBatch batch;
        for (const char* payload : {"three", "four", "five"})
            ASSERT_GT(c->store_type(object(payload), S("T")), 0);
        first->setObject_forKeyPath(S("one again"), S("payload"));
        ASSERT_EQ(c->store_type(first, S("T")), 1);
        ASSERT_TRUE(c->remove(second));
        // Read here as stored; on disk still the state before.
        EXPECT_EQ(as<NSString>(c->objectWithId(4)->objectForStringKey("payload"))->stdString(),
                  "four");
        EXPECT_EQ(afterACrash(dir, name), before);
        ASSERT_TRUE(batch.end().ok());
    }
    const std::map<int, std::string> after = {
        {1, "one again"}, {3, "three"}, {4, "four"}, {5, "five"}};
    EXPECT_EQ(afterACrash(dir, name), after);
    // A closed container is its pair again.
    ASSERT_TRUE(c->close().ok());
    EXPECT_EQ(afterACrash(dir, name), after);
}

TEST(StoreBatch, AnotherThreadReadingMakesTheBatchDurableFirst) {
    TempDir dir;
    std::string name = dir / "test";
    Ref<LXContainer> c = LXContainer::containerWithName(S(name));
    LXStoreBatch batch;
    ASSERT_EQ(c->store_type(object("queued"), S("T")), 1);
    std::string seen;
    std::thread reader([&] {
        Ref<LXManagedObject> m = c->objectWithId(1);
        if (m) seen = as<NSString>(m->objectForStringKey("payload"))->stdString();
    });
    reader.join();
    EXPECT_EQ(seen, "queued");
    EXPECT_EQ(afterACrash(dir, name), (std::map<int, std::string>{{1, "queued"}}));
    EXPECT_TRUE(batch.end().ok());
}

// Records as a sheet stores them: texts, a number, a date, and a nested
// table that runs of neighbours share, as one change's parts are shared by
// its deltas. Made anew for each container, with the same contents.
std::vector<Ref<NSMutableDictionary>> records(size_t count) {
    std::vector<Ref<NSMutableDictionary>> made;
    Ref<NSDate> when = NSDate::dateWithString(S("2026-03-04 10:30:00 +0100"));
    Ref<NSMutableDictionary> versions;
    for (size_t i = 0; i < count; ++i) {
        if (i % 3 == 0) {
            versions = NSMutableDictionary::dictionary();
            versions->setObject_forKey(S("v" + std::to_string(i)), S("name"));
        }
        Ref<NSMutableDictionary> r = NSMutableDictionary::dictionary();
        r->setObject_forKey(S("Contact " + std::to_string(i)), S("name"));
        r->setObject_forKey(NSNumber::numberWithInt(static_cast<int>(i)), S("row"));
        r->setObject_forKey(when, S("__created"));
        r->setObject_forKey(versions, S("__versions"));
        made.push_back(r);
    }
    return made;
}

std::vector<LXContainer::Storing> storing(const std::vector<Ref<NSMutableDictionary>>& objects,
                                          const std::vector<size_t>& order) {
    std::vector<LXContainer::Storing> list;
    for (size_t i : order)
        list.push_back({objects[i].get(), {objects[i]->objectForStringKey("__versions")}});
    return list;
}

// Storing many objects at once is storing them one by one: the same
// identifiers, entries and pair, in a batch (where their archives are made
// side by side and written at once) and without. The list spans several
// runs, re-stores objects stored before, and names one object twice.
TEST(StoreBatch, StoringManyAtOnceLeavesThePairOfStoringThemOneByOne) {
    for (bool inBatch : {true, false}) {
        SCOPED_TRACE(inBatch ? "in a batch" : "without a batch");
        TempDir dir;
        const size_t count = inBatch ? 1300 : 40;
        std::vector<size_t> order;
        for (size_t i = 0; i < count; ++i)
            order.push_back(i);
        order.insert(order.begin() + 7, 2);            // again, within the first run
        order.insert(order.begin() + count / 2, 1);    // and later
        std::map<std::string, std::vector<uint8_t>> pairs[2];
        for (int way = 0; way < 2; ++way) {
            std::string name = dir / (way ? "all" : "one");
            Ref<LXContainer> c = LXContainer::containerWithName(S(name));
            std::vector<Ref<NSMutableDictionary>> objects = records(count);
            // Stored before: the list re-stores them under their identifiers.
            for (size_t i = 0; i < 5; ++i)
                ASSERT_GT(c->set(objects[i]), 0);
            for (size_t i = 0; i < 5; ++i)
                objects[i]->setObject_forKey(S("changed"), S("name"));
            {
                std::optional<LXStoreBatch> batch;
                if (inBatch) batch.emplace();
                std::vector<LXContainer::Storing> list = storing(objects, order);
                if (way == 0) {
                    for (const LXContainer::Storing& s : list)
                        ASSERT_GT(c->set(s.object), 0);
                } else {
                    std::vector<int32_t> ids;
                    ASSERT_EQ(c->setAll(list, &ids), list.size());
                    ASSERT_EQ(ids.size(), list.size());
                    EXPECT_EQ(ids[0], 1);
                    EXPECT_EQ(ids[5], 6);
                    EXPECT_EQ(ids[7], 3); // the one named twice keeps its identifier
                }
                if (batch) ASSERT_TRUE(batch->end().ok());
            }
            EXPECT_EQ(c->maxId(), static_cast<int32_t>(count));
            ASSERT_TRUE(c->close().ok());
            for (const char* suffix : {".qcd", ".qci"})
                pairs[way][suffix] = fileBytes(name + suffix);
        }
        EXPECT_EQ(pairs[0][".qcd"], pairs[1][".qcd"]);
        EXPECT_EQ(pairs[0][".qci"], pairs[1][".qci"]);
        // And the stored records read back as written.
        Ref<LXContainer> again = LXContainer::containerWithName(S(dir / "all"));
        Ref<NSMutableArray> read = again->query(NSMutableDictionary::classObject());
        ASSERT_EQ(read->count(), count);
        (void)again->close();
    }
}

// An object that cannot be stored stops the list there: those before it
// are stored and durable at the batch's end, and those after it are left
// as they were, free to be stored elsewhere, their identifiers unused.
TEST(StoreBatch, StoringManyAtOnceStopsAtTheFirstObjectNotStored) {
    TempDir dir;
    Ref<LXContainer> c = LXContainer::containerWithName(S(dir / "test"));
    Ref<LXContainer> other = LXContainer::containerWithName(S(dir / "other"));
    std::vector<Ref<NSMutableDictionary>> objects = records(100);
    ASSERT_GT(other->set(objects[60]), 0); // mapped by another container
    std::vector<size_t> order;
    for (size_t i = 0; i < objects.size(); ++i)
        order.push_back(i);
    {
        LXStoreBatch batch;
        EXPECT_EQ(c->setAll(storing(objects, order)), 60u);
        ASSERT_TRUE(batch.end().ok());
    }
    EXPECT_EQ(c->maxId(), 60);
    EXPECT_EQ(c->set(objects[61]), 61);
    EXPECT_GT(other->set(objects[62]), 0);
    ASSERT_TRUE(c->close().ok());
    Ref<LXContainer> again = LXContainer::containerWithName(S(dir / "test"));
    EXPECT_EQ(again->query(NSMutableDictionary::classObject())->count(), 61u);
    (void)again->close();
    (void)other->close();
}

} // namespace
