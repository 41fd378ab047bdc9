/*
 * These tests pin down the observable behaviour of the dictionary and array classes, including
 * details such as bucket layout, hash values and description text. The dictionary cases fill small
 * tables through setObject_forKey, then read back key order, counts and lookups, so their expected
 * strings depend on both the string hash and the bucket count. The array cases cover sorting,
 * searching, removal and hashing. Each test builds its own collections and shares no state with
 * the others.
 */
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"

#include <gtest/gtest.h>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

std::string keysOf(NSDictionary* d) {
    return d->allKeys()->componentsJoinedByString(S(","))->stdString();
}

TEST(Dictionary, KeyOrderIsBucketOrderOfTheFixedTable) {
    Ref<NSMutableDictionary> ten = NSDictionary::dictionary();
    Ref<NSMutableDictionary> three = NSDictionary::dictionaryWithCapacity(3);
    for (const char* k : {"name", "age", "city"}) {
        ten->setObject_forKey(S("v"), S(k));
        three->setObject_forKey(S("v"), S(k));
    }
    // Both tables got name, age, city in that order, yet neither lists them so: changing the
    // bucket count from 10 to 3 changes the order.
    EXPECT_EQ(keysOf(ten), "city,name,age");
    EXPECT_EQ(keysOf(three), "age,name,city");
    EXPECT_EQ(ten->bucketCount(), 10u);
    EXPECT_EQ(NSMutableDictionary::alloc()->init()->bucketCount(), 1024u);
    // A capacity of 0 falls back to 10 buckets, the same as dictionary().
    EXPECT_EQ(NSDictionary::dictionaryWithCapacity(0)->bucketCount(), 10u);
}

TEST(Dictionary, SetRemoveReplace) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    Ref<NSString> first = S("k");
    d->setObject_forKey(S("1"), first);
    d->setObject_forKey(S("2"), S("k")); // replaces, keeps the first key object
    EXPECT_EQ(d->count(), 1u);
    EXPECT_EQ(d->allKeys()->objectAtIndex(0), first.get());
    EXPECT_STREQ(as<NSString>(d->objectForKey(S("k")))->UTF8String(), "2");
    d->setObject_forKey(nullptr, S("k"));
    EXPECT_EQ(d->count(), 0u);
    EXPECT_EQ(d->objectForKey(S("k")), nullptr);
    // An emptied bucket reads as the NSNull object, not a null pointer. The modulus 10 must match
    // this table's bucket count.
    EXPECT_EQ(d->bucketArray()->objectAtIndex(S("k")->hash() % 10), NSNull::null());
}

TEST(Dictionary, MutableKeysAreCopied) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    Ref<NSMutableString> key = NSMutableString::stringWithUTF8String("ab");
    d->setObject_forKey(S("v"), key);
    // Changing the caller's string after insertion must not reach the stored key, so the entry
    // stays under "ab".
    key->appendString(S("c"));
    EXPECT_TRUE(d->objectForKey(S("ab")));
    EXPECT_FALSE(d->objectForKey(S("abc")));
}

TEST(Dictionary, DescriptionHashAndEquality) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    d->setObject_forKey(S("Jan"), S("name"));
    d->setObject_forKey(NSNumber::numberWithInt(42), S("age"));
    d->setObject_forKey(S("Brno"), S("city"));
    EXPECT_EQ(d->description()->stdString(), "{city:Brno, name:Jan, age:42}");
    // The hash starts at 17 and folds in key, then value, multiplying by 37 before each. Order
    // matters, so the loop lists the keys in this table's bucket order.
    uint32_t h = 17;
    for (const char* k : {"city", "name", "age"})
        h = (h * 37 + S(k)->hash()) * 37 + as<NSObject>(d->objectForKey(S(k)))->hash();
    EXPECT_EQ(d->hash(), h);
    Ref<NSObject> copy = d->mutableCopy();
    EXPECT_TRUE(d->isEqual(copy));
    // The copy has one bucket per entry, 3 instead of 10, and still compares equal.
    EXPECT_EQ(as<NSDictionary>(copy.get())->bucketCount(), 3u);
    Ref<NSMutableDictionary> merged = NSDictionary::dictionary();
    merged->addEntriesFromDictionary(d);
    EXPECT_EQ(merged->count(), 3u);
}

TEST(Dictionary, BucketArrayRoundTripKeepsLayout) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionaryWithCapacity(3);
    for (const char* k : {"name", "age", "city"})
        d->setObject_forKey(S("v"), S(k));
    Ref<NSMutableDictionary> back = NSDictionary::dictionary();
    // Setting "array" replaces the whole table: back goes from 10 buckets to 3, and its count
    // follows the entries.
    back->setValue_forKey(d->valueForKey(S("array")), S("array"));
    EXPECT_EQ(back->bucketCount(), 3u);
    EXPECT_EQ(keysOf(back), "age,name,city");
    EXPECT_EQ(back->count(), 3u);
    EXPECT_TRUE(back->objectForKey(S("city")));
}

TEST(Array, StableSortByNamedComparison) {
    // Equal text in two separate objects lets the pointer checks below show that ties keep their
    // original order.
    Ref<NSString> a1 = S("a"), a2 = S("a");
    Ref<NSMutableArray> arr = NSArray::arrayWithObjects({S("b"), a1, S("B"), a2});
    Ref<NSMutableArray> sorted =
        arr->sortedArrayUsingSelector(SelectorFromString(NSSTR("compare:")));
    EXPECT_EQ(sorted->description()->stdString(), "[B, a, a, b]");
    EXPECT_EQ(sorted->objectAtIndex(1), a1.get());
    EXPECT_EQ(sorted->objectAtIndex(2), a2.get());
    EXPECT_EQ(sorted->indexOfObject(S("b")), 3u); // binary search by the remembered comparison
    EXPECT_EQ(sorted->indexOfObject(S("c")), NSNotFound);
    // Adding an element clears the remembered comparison; "0" would sort before "B".
    sorted->addObject(S("0"));
    EXPECT_EQ(sorted->sortedBy(), nullptr);
}

TEST(Array, RemoveFirstEqualDescriptionAndHash) {
    Ref<NSMutableArray> arr =
        NSArray::arrayWithObjects({S("a"), NSNumber::numberWithInt(1), S("a")});
    arr->addObject(NSNull::null());
    EXPECT_EQ(arr->description()->stdString(), "[a, 1, a, <NSNull>]");
    arr->removeObject(S("a"));
    EXPECT_EQ(arr->description()->stdString(), "[1, a, <NSNull>]");
    arr->removeObjectAtIndex(17); // ignored
    EXPECT_EQ(arr->count(), 3u);
    EXPECT_EQ(NSArray::array()->description()->stdString(), "[]");
    Ref<NSMutableArray> two = NSArray::arrayWithObjects({S("x"), S("y")});
    // For two elements the fold is (17 * 37 + hash of x) * 37 + hash of y, so swapping them
    // generally changes the result.
    EXPECT_EQ(two->hash(), (17u * 37 + S("x")->hash()) * 37 + S("y")->hash());
}

} // namespace
