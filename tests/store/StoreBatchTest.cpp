// A batch of stores: nothing of it on disk until its end (a crash leaves
// the state before), everything after, and another thread never reads what
// could still vanish.
#include "StoreTestSupport.h"

#include "store/LXContainer.h"
#include "store/LXStoreBatch.h"

#include <gtest/gtest.h>

#include <map>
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

} // namespace
