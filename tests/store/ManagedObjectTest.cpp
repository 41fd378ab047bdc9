/*
 * Checks a managed object as a dictionary addressed by dotted key paths: a write builds the nested
 * dictionaries it passes through, and a read gives null where a level is missing. Equality is
 * checked to rest on the number stored at "__meta.id" and not on contents, and an archive round
 * trip covers the stored form. The tests build their own objects in memory and need no container
 * and no files.
 */
#include "StoreTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableDictionary.h"

#include <gtest/gtest.h>

using namespace storetest;

namespace {

TEST(ManagedObject, NestedPathsCreateTenBucketLevels) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    EXPECT_EQ(m->bucketCount(), 10u);
    m->setObject_forKeyPath(NSNumber::numberWithInt(1), S("a.b.c"));
    auto* a = as<NSMutableDictionary>(m->objectForKey(S("a")));
    ASSERT_TRUE(a);
    EXPECT_FALSE(as<LXManagedObject>(a)); // levels are plain dictionaries
    EXPECT_EQ(a->bucketCount(), 10u);
    auto* b = as<NSMutableDictionary>(a->objectForKey(S("b")));
    ASSERT_TRUE(b);
    EXPECT_TRUE(NSNumber::numberWithInt(1)->isEqual(b->objectForKey(S("c"))));
    EXPECT_TRUE(NSNumber::numberWithInt(1)->isEqual(m->objectForKeyPath(S("a.b.c"))));
    // Compared as pointers: a read hands out the level itself, not a copy, so changes made through
    // the parent show in b below.
    EXPECT_EQ(m->objectForKeyPath(S("a.b")), b);
    EXPECT_EQ(m->objectForKeyPath(S("a.x.c")), nullptr);
    EXPECT_EQ(m->objectForKeyPath(S("a.b.c.d")), nullptr); // a number is no level

    // Writing null takes away the leaf "c" only. The emptied level b stays under "a", so m still
    // counts one key.
    m->setObject_forKeyPath(nullptr, S("a.b.c"));
    EXPECT_EQ(b->count(), 0u);
    EXPECT_EQ(m->objectForKeyPath(S("a.b")), b);
    EXPECT_EQ(m->count(), 1u);
}

TEST(ManagedObject, PathComponentsAreTrimmedAndALeadingDotIsKept) {
    struct Case {
        const char* written;
        std::vector<const char*> keys; // one per level
    } cases[] = {
        {"a . b", {"a", "b"}}, {" a\t.\nb ", {"a", "b"}}, {".a", {".a"}},
        {".a.b", {".a", "b"}}, {"plain", {"plain"}},
    };
    for (const Case& c : cases) {
        Ref<LXManagedObject> m = LXManagedObject::managedObject();
        m->setObject_forKeyPath(S("v"), S(c.written));
        NSObject* node = m.get();
        // Walks down with plain key lookups, one level at a time. The check by path alone would
        // still pass if writing and reading split the path in the same wrong way.
        for (const char* k : c.keys)
            node = as<NSDictionary>(node)->objectForStringKey(k);
        EXPECT_TRUE(S("v")->isEqual(node)) << c.written;
        EXPECT_TRUE(S("v")->isEqual(m->objectForKeyPath(S(c.written)))) << c.written;
    }
}

TEST(ManagedObject, WritesThroughNonDictionariesAndMissingLevelsChangeNothing) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKey(S("text"), S("a"));
    // "a" holds a string, so there is no level to put "b" in: the write is dropped and the string
    // is kept, not replaced by a dictionary.
    m->setObject_forKeyPath(S("v"), S("a.b"));
    EXPECT_TRUE(S("text")->isEqual(m->objectForKey(S("a"))));
    // Removing along a path that does not exist must not create "x" on the way.
    m->removeObjectForKeyPath(S("x.y"));
    EXPECT_EQ(m->count(), 1u);
    EXPECT_EQ(m->objectForKey(S("x")), nullptr);

    // Attributes of a managed object are key paths.
    m->setValue_forKey(S("w"), S("p.q"));
    EXPECT_TRUE(S("w")->isEqual(m->valueForKey(S("p.q"))));
    // As with a null write, only the leaf "q" goes and the empty level "p" remains, which the last
    // check shows.
    m->removeObjectForKeyPath(S("p.q"));
    EXPECT_EQ(m->valueForKeyPath(S("p.q")).get(), nullptr);
    EXPECT_TRUE(as<NSDictionary>(m->objectForKey(S("p"))));
}

TEST(ManagedObject, EqualityFollowsTheIdentifier) {
    Ref<LXManagedObject> a = LXManagedObject::managedObject();
    Ref<LXManagedObject> b = LXManagedObject::managedObject();
    EXPECT_FALSE(a->isEqual(a)); // no identifier yet
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_EQ(a->uniqueId(), nullptr);
    a->setObject_forKeyPath(NSNumber::numberWithInt(5), S("__meta.id"));
    b->setObject_forKeyPath(NSNumber::numberWithInt(5), S("__meta.id"));
    b->setObject_forKey(S("other contents"), S("x"));
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(a));
    EXPECT_EQ(a->uniqueId()->intValue(), 5);
    // The plain dictionary carries the very same "__meta" level, hence the same identifier, and
    // still does not compare equal.
    Ref<NSMutableDictionary> plain = NSDictionary::dictionary();
    plain->setObject_forKey(a->objectForKey(S("__meta")), S("__meta"));
    EXPECT_FALSE(a->isEqual(plain));
}

TEST(ManagedObject, ArchivesAsADictionaryBodyUnderItsOwnName) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S("Jan"), S("name"));
    Ref<NSMutableData> data = NSArchiver::archivedDataWithRootObject(m);
    ASSERT_TRUE(data);
    // Same body as the dictionary {"name": "Jan"}, only the class name differs.
    std::string bytes(data->view());
    // The first four bytes are the length 16, low byte first: 15 letters and the closing NUL. With
    // the prefix that makes 20 bytes, a count that must be passed because the literal contains
    // NULs.
    EXPECT_EQ(bytes.substr(0, 20), std::string("\x10\0\0\0LXManagedObject\0", 20));
    Ref<NSObject> back = NSUnarchiver::unarchiveObjectWithData(data);
    auto* r = as<LXManagedObject>(back.get());
    ASSERT_TRUE(r);
    // The ten buckets of the original are not carried over: the object comes back with one bucket
    // for its one pair.
    EXPECT_EQ(r->bucketCount(), 1u);
    EXPECT_TRUE(S("Jan")->isEqual(r->objectForKeyPath(S("name"))));
}

} // namespace
