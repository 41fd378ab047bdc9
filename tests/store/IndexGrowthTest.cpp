// An index that grows far past the tables it started with (they are made
// again with room on the way) keeps every entry, in memory and on disk.
#include "StoreTestSupport.h"

#include "store/LXContainer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace storetest;

namespace {

std::set<std::string> texts(NSArray* ids) {
    std::set<std::string> out;
    for (NSObject* id : *ids)
        out.insert(id->description()->stdString());
    return out;
}

TEST(IndexGrowth, ThousandsOfEntriesStayListedReadableAndTyped) {
    TempDir dir;
    std::string name = dir / "test";
    std::set<std::string> expected;
    {
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        for (int i = 1; i <= 3000; ++i) {
            Ref<LXManagedObject> m = LXManagedObject::managedObject();
            m->setObject_forKeyPath(S("payload " + std::to_string(i)), S("payload"));
            ASSERT_EQ(c->store_type(m, S("T")), i);
            // Every third one goes again: removals shrink what grew.
            if (i % 3 == 0)
                ASSERT_TRUE(c->remove(m));
            else
                expected.insert(std::to_string(i));
        }
        EXPECT_EQ(texts(c->allIds()), expected);
        EXPECT_EQ(texts(c->allIdsForType(S("T"))), expected);
        ASSERT_TRUE(c->close().ok());
    }
    Ref<LXContainer> again = LXContainer::containerWithName(S(name));
    EXPECT_EQ(texts(again->allIds()), expected);
    EXPECT_EQ(texts(again->allIdsForType(S("T"))), expected);
    for (int id : {1, 1000, 2999}) {
        Ref<LXManagedObject> m = again->objectWithId(id);
        ASSERT_TRUE(m) << id;
        EXPECT_EQ(m->objectForStringKey("payload")->description()->stdString(),
                  "payload " + std::to_string(id));
    }
}

} // namespace
