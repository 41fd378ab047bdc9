/*
 * Checks sets, counted sets and index sets against exact results, down to bucket counts, member
 * order and archive bytes. A set rests on a dictionary whose keys are the members; a plain set
 * stores the null object as each value, a counted set the number of occurrences. Member order
 * follows from the bucket count, so the tests often look at both. The helpers build strings and
 * arrays, spell out expected archive bytes, and send objects through the archiver and back.
 */
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSCountedSet.h"
#include "foundation/NSEnumerator.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableIndexSet.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace std::string_literals;

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

// Joins the members in the set's own order, so comparing two results compares the order as well.
std::string membersOf(NSSet* s) {
    return s->allObjects()->componentsJoinedByString(S(","))->stdString();
}

Ref<NSMutableArray> words(std::initializer_list<const char*> texts) {
    Ref<NSMutableArray> a = NSMutableArray::array();
    for (const char* t : texts)
        a->addObject(S(t));
    return a;
}

// A length in four bytes, lowest first, followed by the bytes themselves: block("a\0"s) gives 2,
// 0, 0, 0, then the letter and a zero byte.
std::string block(const std::string& b) {
    uint32_t n = static_cast<uint32_t>(b.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + b;
}
std::string name(const char* n) {
    // The s suffix makes a string of length one; a plain "\0" would count as empty and the ending
    // zero would be lost. For "NSNull" the stored length is therefore 7.
    return block(n + "\0"s);
}
std::string number(double v) {
    std::string raw(8, '\0');
    memcpy(raw.data(), &v, 8); // the build machines are little-endian
    return name("NSNumber") + block(raw);
}
std::string archive(NSObject* root) {
    // Copies the bytes into a string while the temporary data object that view refers to still
    // exists.
    return std::string(NSArchiver::archivedDataWithRootObject(root)->view());
}
Ref<NSObject> roundTrip(NSObject* root) {
    return NSUnarchiver::unarchiveObjectWithData(NSArchiver::archivedDataWithRootObject(root));
}

TEST(Set, MembersAreDistinctAndFollowTheDictionaryOrder) {
    Ref<NSMutableSet> s = NSMutableSet::setWithArray(words({"a", "b", "a"}));
    EXPECT_EQ(s->count(), 2u);
    // The count comes from the array's length of 3, not from the 2 members left once the duplicate
    // is dropped.
    EXPECT_EQ(s->dict()->bucketCount(), 3u);
    EXPECT_TRUE(s->member(S("a")));
    EXPECT_FALSE(s->member(S("c")));
    EXPECT_FALSE(s->member(nullptr));

    Ref<NSMutableSet> ten = NSMutableSet::set();
    // Gets the same keys in the same sequence as ten. Only the bucket count differs, 3 against 10,
    // and that alone changes the member order.
    Ref<NSMutableSet> three = NSMutableSet::setWithCapacity(3);
    for (const char* k : {"name", "age", "city"}) {
        ten->addObject(S(k));
        three->addObject(S(k));
    }
    EXPECT_EQ(ten->dict()->bucketCount(), 10u);
    EXPECT_EQ(membersOf(ten), "city,name,age");
    EXPECT_EQ(membersOf(three), "age,name,city");
    EXPECT_EQ(ten->description()->stdString(), "<set> [city, name, age]");
    EXPECT_EQ(NSSet::set()->description()->stdString(), "<set> []");
    EXPECT_EQ(ten->dict()->objectForKey(S("age")), NSNull::null());

    // Builds the expected hash by hand: start at 17, then for each member, in the set's order,
    // multiply by 37 and add the member's hash, wrapping at 32 bits.
    uint32_t h = 17;
    for (const char* k : {"city", "name", "age"})
        h = h * 37u + S(k)->hash();
    EXPECT_EQ(ten->hash(), h);
    // An empty array and a capacity of zero both give 10 buckets, the same as a set made with no
    // capacity.
    EXPECT_EQ(NSMutableSet::setWithArray(NSMutableArray::array())->dict()->bucketCount(), 10u);
    EXPECT_EQ(NSMutableSet::setWithCapacity(0)->dict()->bucketCount(), 10u);
}

TEST(Set, AddRemoveAndCopiedMutableMembers) {
    Ref<NSMutableSet> s = NSMutableSet::set();
    Ref<NSMutableString> key = NSMutableString::stringWithUTF8String("ab");
    s->addObject(key);
    // Null is ignored, as the count of 2 below shows: just "ab" and "x" are members.
    s->addObject(nullptr);
    // The set holds a copy of the key. If it held the string itself, this change would alter a
    // member already filed under its old hash.
    key->appendString(S("c"));
    EXPECT_TRUE(s->member(S("ab")));
    EXPECT_FALSE(s->member(S("abc")));
    Ref<NSString> first = S("x");
    s->addObject(first);
    s->addObject(S("x")); // already a member: the stored object stays
    EXPECT_EQ(s->count(), 2u);
    bool firstKept = false;
    Ref<NSMutableArray> members = s->allObjects();
    // Compares pointers, because isEqual could not tell the two "x" strings apart.
    for (NSObject* m : *members)
        firstKept = firstKept || m == first.get();
    EXPECT_TRUE(firstKept);
    s->addObjectsFromArray(words({"y", "x", "z"}));
    // "ab" and "x" were there already, and only "y" and "z" are new.
    EXPECT_EQ(s->count(), 4u);
    // Of these three calls just the first finds a member, so the count goes from 4 to 3.
    s->removeObject(S("x"));
    s->removeObject(S("not there"));
    s->removeObject(nullptr);
    EXPECT_EQ(s->count(), 3u);
    EXPECT_FALSE(s->member(S("x")));
    s->removeAllObjects();
    EXPECT_EQ(s->count(), 0u);

    // A set made by name, without init, still works.
    Ref<NSObject> byName = NSMutableSet::classObject()->alloc();
    as<NSMutableSet>(byName.get())->addObject(S("q"));
    EXPECT_EQ(as<NSMutableSet>(byName.get())->count(), 1u);
}

TEST(Set, EnumeratorWalksTheMembersTakenWhenItWasMade) {
    Ref<NSMutableSet> s = NSMutableSet::setWithArray(words({"a", "b", "c"}));
    Ref<NSEnumerator> e = s->objectEnumerator();
    // Empties the set before the first nextObject, so the members seen below can come only from
    // the enumerator's own list.
    s->removeAllObjects();
    std::string seen;
    while (NSObject* o = e->nextObject())
        seen += o->description()->stdString();
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_NE(seen.find('a'), std::string::npos);
    EXPECT_NE(seen.find('c'), std::string::npos);
}

TEST(Set, EqualityAndIntersection) {
    Ref<NSMutableSet> a = NSMutableSet::setWithArray(words({"x", "y"}));
    Ref<NSMutableSet> b = NSMutableSet::setWithCapacity(100);
    b->addObject(S("y"));
    b->addObject(S("x"));
    EXPECT_TRUE(a->isEqual(b)); // bucket counts differ, members do not
    // Occurrences play no part in equality: "y" counted twice still equals a set that holds it
    // once.
    EXPECT_TRUE(a->isEqual(NSCountedSet::setWithArray(words({"x", "y", "y"}))));
    b->addObject(S("z"));
    EXPECT_FALSE(a->isEqual(b));
    // An array with the same contents is not equal to a set.
    EXPECT_FALSE(a->isEqual(words({"x", "y"})));
    EXPECT_TRUE(a->intersectsSet(b));
    EXPECT_FALSE(a->intersectsSet(NSSet::setWithArray(words({"q"}))));
    EXPECT_FALSE(a->intersectsSet(NSSet::set()));
    EXPECT_FALSE(a->intersectsSet(nullptr));
}

TEST(Set, CountedSetCountsOccurrences) {
    Ref<NSCountedSet> s = NSCountedSet::set();
    s->addObject(S("x"));
    s->addObject(S("x"));
    s->removeObject(S("x"));
    // Two adds and one remove leave 1. The object stays a member until its count reaches 0.
    EXPECT_EQ(s->countForObject(S("x")), 1u);
    EXPECT_TRUE(s->member(S("x")));
    s->removeObject(S("x"));
    EXPECT_EQ(s->countForObject(S("x")), 0u);
    EXPECT_FALSE(s->member(S("x")));
    EXPECT_EQ(s->count(), 0u);
    s->removeObject(S("x")); // no negative counts
    EXPECT_EQ(s->countForObject(S("x")), 0u);

    Ref<NSCountedSet> fromArray = NSCountedSet::setWithArray(words({"a", "b", "a", "a"}));
    EXPECT_EQ(fromArray->count(), 2u);
    EXPECT_EQ(fromArray->countForObject(S("a")), 3u);
    EXPECT_TRUE(fromArray->dict()->objectForKey(S("b"))->isEqual(NSNumber::numberWithInt(1)));
}

TEST(Set, CopiesKeepKindOrderAndCounts) {
    Ref<NSSet> fixed = NSSet::setWithArray(words({"a", "b"}));
    // An immutable set can serve as its own copy, since it cannot change.
    EXPECT_EQ(fixed->copy().get(), fixed.get());
    Ref<NSObject> m = fixed->mutableCopy();
    ASSERT_TRUE(m->isMemberOfClass(NSMutableSet::classObject()));
    as<NSMutableSet>(m.get())->addObject(S("c"));
    EXPECT_EQ(fixed->count(), 2u);

    Ref<NSMutableSet> big = NSMutableSet::setWithCapacity(1024);
    for (const char* k : {"name", "age", "city"})
        big->addObject(S(k));
    Ref<NSObject> c = big->copy();
    ASSERT_NE(c.get(), big.get());
    auto* copy = as<NSMutableSet>(c.get());
    // The copy takes over the 1024 buckets although there are just three members; with another
    // bucket count the order could differ.
    EXPECT_EQ(copy->dict()->bucketCount(), 1024u);
    EXPECT_EQ(membersOf(copy), membersOf(big));

    Ref<NSCountedSet> counted = NSCountedSet::setWithArray(words({"a", "a"}));
    Ref<NSObject> cc = counted->mutableCopy();
    // The copy of a counted set is again a counted set and starts from the same counts: 2 for "a",
    // then 3 after the add, while the original keeps 2.
    ASSERT_TRUE(cc->isMemberOfClass(NSCountedSet::classObject()));
    as<NSCountedSet>(cc.get())->addObject(S("a"));
    EXPECT_EQ(as<NSCountedSet>(cc.get())->countForObject(S("a")), 3u);
    EXPECT_EQ(counted->countForObject(S("a")), 2u);
}

TEST(Set, StoredFormIsTheDictionary) {
    Ref<NSMutableSet> s = NSMutableSet::setWithArray(words({"name", "age", "city"}));
    Ref<NSArray> keys = s->attributeKeys();
    ASSERT_EQ(keys->count(), 1u);
    EXPECT_TRUE(keys->objectAtIndex(0)->isEqual(S("dict")));
    Ref<NSObject> dict = s->valueForKey(S("dict"));
    EXPECT_EQ(dict.get(), s->dict());

    Ref<NSMutableSet> other = NSMutableSet::set();
    other->setValue_forKey(dict, S("dict"));
    EXPECT_EQ(membersOf(other), membersOf(s));

    // An immutable dictionary is taken bucket by bucket, so the order stays.
    Ref<NSDictionary> fixed = NSDictionary::alloc()->initWithObjectsAndKeys(
        {NSNull::null(), S("name"), NSNull::null(), S("age"), NSNull::null(), S("city")});
    other->setValue_forKey(fixed, S("dict"));
    EXPECT_EQ(other->dict()->bucketCount(), 1024u);
    EXPECT_EQ(membersOf(other), fixed->allKeys()->componentsJoinedByString(S(","))->stdString());
    // The set changes a dictionary of its own, so the fixed one keeps its 3 entries.
    other->addObject(S("more"));
    EXPECT_EQ(fixed->count(), 3u);
}

TEST(Set, ArchivesAsItsDictionary) {
    Ref<NSMutableSet> s = NSMutableSet::set();
    s->addObject(S("a"));
    // The set adds no fields of its own: after its class name comes the whole dictionary, with the
    // entry count 1, the key "a" with its ending zero byte, and the null object as value.
    EXPECT_EQ(archive(s), name("NSMutableSet") + name("NSMutableDictionary") + number(1) +
                              name("NSString") + block("a\0"s) + name("NSNull") + number(0));

    Ref<NSMutableSet> ten = NSMutableSet::set();
    for (const char* k : {"name", "age", "city"})
        ten->addObject(S(k));
    Ref<NSObject> back = roundTrip(ten);
    ASSERT_TRUE(back && back->isMemberOfClass(NSMutableSet::classObject()));
    auto* set = as<NSMutableSet>(back.get());
    EXPECT_TRUE(set->isEqual(ten));
    // The set had 10 buckets, but the one read back gets 3, one per entry. Its order therefore
    // changes from "city,name,age" to "age,city,name", while the two sets stay equal.
    EXPECT_EQ(set->dict()->bucketCount(), 3u);
    EXPECT_EQ(membersOf(set), "age,city,name");
    EXPECT_EQ(set->dict()->objectForKey(S("age")), NSNull::null());

    Ref<NSObject> fixed = roundTrip(NSSet::setWithArray(words({"x"})));
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(fixed->isMemberOfClass(NSSet::classObject()));

    Ref<NSObject> counted = roundTrip(NSCountedSet::setWithArray(words({"x", "x", "y"})));
    ASSERT_TRUE(counted && counted->isMemberOfClass(NSCountedSet::classObject()));
    EXPECT_EQ(as<NSCountedSet>(counted.get())->countForObject(S("x")), 2u);
    EXPECT_EQ(as<NSCountedSet>(counted.get())->countForObject(S("y")), 1u);

    Ref<NSObject> empty = roundTrip(NSMutableSet::set());
    ASSERT_TRUE(empty);
    EXPECT_EQ(as<NSSet>(empty.get())->count(), 0u);
    // With no entries to go by, the bucket count falls back to 10.
    EXPECT_EQ(as<NSSet>(empty.get())->dict()->bucketCount(), 10u);
}

TEST(Set, DamagedSetBodyYieldsNothing) {
    // Three kinds of damage: no body after the class name, a string where the dictionary belongs,
    // and a dictionary that announces two entries and then ends.
    for (const std::string& bytes :
         {name("NSMutableSet"), name("NSMutableSet") + name("NSString") + block("a\0"s),
          name("NSCountedSet") + name("NSMutableDictionary") + number(2)}) {
        testing::internal::CaptureStdout();
        // The length is passed along because the bytes contain zeros.
        Ref<NSObject> o = NSUnarchiver::unarchiveObjectWithData(
            NSData::dataWithBytes_length(bytes.data(), static_cast<uint32_t>(bytes.size())));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(o);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(log.rfind("archive damaged: ", 0), 0u) << log;
    }
}

TEST(IndexSet, HoldsDistinctIndices) {
    Ref<NSMutableIndexSet> s = NSMutableIndexSet::indexSet();
    EXPECT_EQ(s->count(), 0u);
    EXPECT_FALSE(s->containsIndex(0));
    // 3 is given twice, so four adds leave three indices. The last value does not fit a signed
    // 32-bit integer and would not survive being stored as one.
    for (uint32_t i : {3u, 7u, 3u, 0xFFFFFFFEu})
        s->addIndex(i);
    EXPECT_EQ(s->count(), 3u);
    EXPECT_TRUE(s->containsIndex(7));
    EXPECT_TRUE(s->containsIndex(0xFFFFFFFEu));
    EXPECT_FALSE(s->containsIndex(4));
    Ref<NSEnumerator> e = s->indexEnumerator();
    uint64_t sum = 0;
    uint32_t n = 0;
    while (NSObject* o = e->nextObject()) {
        // A double holds each 32-bit integer exactly. The sum is kept in 64 bits because 3 + 7 +
        // 0xFFFFFFFE no longer fits in 32, and summing makes the check independent of the
        // enumeration order.
        sum += static_cast<uint64_t>(as<NSNumber>(o)->doubleValue());
        ++n;
    }
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(sum, uint64_t{10} + 0xFFFFFFFEu);
    EXPECT_TRUE(NSIndexSet::indexSetWithIndex(5)->containsIndex(5));
    EXPECT_EQ(NSIndexSet::indexSet()->indexEnumerator()->nextObject(), nullptr);
}

} // namespace
