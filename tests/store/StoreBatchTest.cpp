// A batch of stores: nothing of it on disk until its end (a crash leaves
// the state before), everything after, and another thread never reads what
// could still vanish.
#include "StoreTestSupport.h"

#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "store/LXStoreBatch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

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
        order.insert(order.begin() + 7, 2);         // again, within the first run
        order.insert(order.begin() + count / 2, 1); // and later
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
                if (batch) {
                    ASSERT_TRUE(batch->end().ok());
                }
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
// as they were, free to be stored elsewhere, their identifiers unused. Two
// causes: an object another container maps, and a data file that cannot
// grow while a later run of the list is written.
TEST(StoreBatch, StoringManyAtOnceStopsAtTheFirstObjectNotStored) {
    for (bool fileFull : {false, true}) {
        SCOPED_TRACE(fileFull ? "the data file is full" : "mapped by another container");
        TempDir dir;
        std::string name = dir / "test";
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        Ref<LXContainer> other = LXContainer::containerWithName(S(dir / "other"));
        const size_t count = fileFull ? 3000 : 100;
        std::vector<Ref<NSMutableDictionary>> objects = records(count);
        if (!fileFull) {
            ASSERT_GT(other->set(objects[60]), 0);
        }
        std::vector<size_t> order;
        for (size_t i = 1; i < count; ++i)
            order.push_back(i);
        size_t stored = 0;
        {
            LXStoreBatch batch;
            ASSERT_EQ(c->set(objects[0]), 1);
            if (fileFull) {
                // Room for about a third of the list.
                size_t entry = fileBytes(name + ".qcd").size();
                rlimit saved{};
                getrlimit(RLIMIT_FSIZE, &saved);
                sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
                rlimit limit = saved;
                limit.rlim_cur = entry * count / 3;
                setrlimit(RLIMIT_FSIZE, &limit);
                stored = c->setAll(storing(objects, order));
                int cause = errno;
                setrlimit(RLIMIT_FSIZE, &saved);
                signal(SIGXFSZ, previous);
                EXPECT_EQ(cause, EFBIG);
                EXPECT_GT(stored, 0u);
                EXPECT_LT(stored, count / 3);
            } else {
                stored = c->setAll(storing(objects, order));
                EXPECT_EQ(stored, 59u);
            }
            ASSERT_TRUE(batch.end().ok());
        }
        const int32_t kept = static_cast<int32_t>(stored) + 1;
        EXPECT_EQ(c->maxId(), kept);
        EXPECT_EQ(c->set(objects[stored + 2]), kept + 1);
        EXPECT_GT(other->set(objects[stored + 3]), 0);
        ASSERT_TRUE(c->close().ok());
        Ref<LXContainer> again = LXContainer::containerWithName(S(name));
        EXPECT_EQ(again->query(NSMutableDictionary::classObject())->count(), stored + 2);
        (void)again->close();
        (void)other->close();
    }
}

} // namespace
