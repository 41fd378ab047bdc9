/*
 * Checks LXEntryReader against NSUnarchiver, which serves as the reference for what an archive
 * contains. Trees built here are archived, read back both ways and compared node by node by
 * sameTree, which is stricter than equality because layout and key order count as well. The reader
 * has two entrances: read gives nothing when it meets a class it does not handle, while decode
 * still returns the tree in that case. The tests therefore use decode to compare results and to
 * try damaged bytes, and read to see whether the fallback was needed.
 */
#include "StoreTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "store/LXEntryReader.h"

#include <gtest/gtest.h>

using namespace storetest;

namespace {

// Same classes, texts, numbers, bucket counts and key order, all the way down.
::testing::AssertionResult sameTree(NSObject* a, NSObject* b, const std::string& at = "root") {
    // Two absent trees count as the same, so a caller must make sure itself that the reference is
    // there.
    if (!a || !b)
        return a == b ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << at << ": one is absent";
    // With the classes known to be equal, the casts of b below succeed whenever those of a do, and
    // their results are used unchecked.
    if (a->class_() != b->class_())
        return ::testing::AssertionFailure()
               << at << ": " << a->class_()->name() << " vs " << b->class_()->name();
    if (auto* da = as<NSDictionary>(a)) {
        auto* db = as<NSDictionary>(b);
        if (da->bucketCount() != db->bucketCount() || da->count() != db->count())
            return ::testing::AssertionFailure() << at << ": buckets or count differ";
        // Keys are compared by position and not looked up, so the same entries in another order
        // fail.
        Ref<NSMutableArray> ka = da->allKeys(), kb = db->allKeys();
        for (uint32_t i = 0; i < ka->count(); ++i) {
            // The path grows on the way down and names the place of a difference: the second
            // element of a root array is "root[1]".
            std::string here = at + "." + ka->objectAtIndex(i)->description()->stdString();
            if (auto r = sameTree(ka->objectAtIndex(i), kb->objectAtIndex(i), here); !r) return r;
            if (auto r = sameTree(da->objectForKey(ka->objectAtIndex(i)),
                                  db->objectForKey(kb->objectAtIndex(i)), here);
                !r)
                return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (auto* aa = as<NSArray>(a)) {
        auto* ab = as<NSArray>(b);
        if (aa->count() != ab->count()) return ::testing::AssertionFailure() << at << ": counts";
        for (uint32_t i = 0; i < aa->count(); ++i)
            if (auto r = sameTree(aa->objectAtIndex(i), ab->objectAtIndex(i),
                                  at + "[" + std::to_string(i) + "]");
                !r)
                return r;
        return ::testing::AssertionSuccess();
    }
    // Comparing the dictionary behind the set brings in its bucket count and order too.
    if (auto* sa = as<NSSet>(a)) return sameTree(sa->dict(), as<NSSet>(b)->dict(), at + "{}");
    if (auto* na = as<NSNumber>(a))
        return na->doubleValue() == as<NSNumber>(b)->doubleValue()
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << at << ": numbers differ";
    if (auto* s = as<NSString>(a))
        return s->stdString() == as<NSString>(b)->stdString()
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << at << ": texts differ";
    if (a == NSNull::null()) return ::testing::AssertionSuccess();
    if (auto* d = as<NSData>(a))
        return d->view() == as<NSData>(b)->view()
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << at << ": bytes";
    // Classes without a branch of their own, such as dates, are left to their own isEqual.
    return a->isEqual(b) ? ::testing::AssertionSuccess()
                         : ::testing::AssertionFailure() << at << ": not equal";
}

Ref<NSData> archived(NSObject* root) {
    return NSArchiver::archivedDataWithRootObject(root);
}

Ref<NSObject> sampleRecord() {
    Ref<NSMutableDictionary> record = NSDictionary::dictionary();
    record->setObject_forKey(S("Jan"), NSSTR("name"));
    record->setObject_forKey(NSMutableString::stringWithUTF8String("Brno"), S("city"));
    record->setObject_forKey(S(std::string("a\0b", 3)), S("cut")); // text ends at the NUL
    record->setObject_forKey(S(""), S("empty"));
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    // The record itself is not put into the result; only what it returns for these two keys is.
    m->setObject_forKeyPath(record->valueForKey(S("count")), S("count"));
    m->setObject_forKeyPath(record->valueForKey(S("array")), S("array"));
    m->setObject_forKeyPath(NSNumber::numberWithInt(17), S("__meta.id"));
    m->setObject_forKeyPath(S("NSMutableDictionary"), S("__meta.type"));
    Ref<NSMutableSet> set = NSMutableSet::set();
    set->addObject(S("1"));
    set->addObject(S("2"));
    m->setObject_forKeyPath(set, S("types.T"));
    m->setObject_forKeyPath(NSDictionary::dictionary(), S("empty"));
    // Negative and not whole, yet exact in binary, so it can be compared without a tolerance.
    m->setObject_forKeyPath(NSNumber::numberWithDouble(-2.5), S("fraction"));
    Ref<NSArray> fixed = NSArray::alloc()->initWithObjects({S("x"), NSNull::null()});
    m->setObject_forKeyPath(fixed, S("fixed"));
    return m;
}

TEST(EntryReader, ReadsWhatTheUnarchiverReads) {
    Ref<NSObject> trees[] = {
        sampleRecord(),
        S("just a string"),
        NSArray::arrayWithObjects({NSNull::null(), NSNumber::numberWithInt(3)}),
        // Classes it leaves to the unarchiver.
        NSArray::arrayWithObjects({NSDate::date(), NSData::data()}),
        NSDictionary::alloc()->initWithObjectsAndKeys({S("v"), S("k")}),
    };
    for (const Ref<NSObject>& tree : trees) {
        Ref<NSData> data = archived(tree);
        Ref<NSObject> fast = LXEntryReader::decode(data);
        Ref<NSObject> reference = NSUnarchiver::unarchiveObjectWithData(data);
        // Without this, a failure of both readers would pass as two equal trees.
        ASSERT_TRUE(reference);
        EXPECT_TRUE(sameTree(fast, reference)) << tree->description()->stdString();
    }
}

TEST(EntryReader, RecordsAndIndexesNeedNoFallback) {
    // Asks read directly, since decode would hide a fallback behind a correct result. The array
    // with a date shows that read does refuse what it cannot handle.
    EXPECT_TRUE(LXEntryReader::read(archived(sampleRecord())));
    EXPECT_FALSE(LXEntryReader::read(archived(NSArray::arrayWithObjects({NSDate::date()}))));
}

TEST(EntryReader, DamagedInputYieldsNothing) {
    Ref<NSData> archive = archived(sampleRecord());
    std::vector<uint8_t> whole(archive->bytes(), archive->bytes() + archive->length());
    std::vector<std::vector<uint8_t>> damaged = {
        {},
        {0xff, 0xff, 0xff, 0x7f, 'N'},
        std::vector<uint8_t>(whole.begin(), whole.end() - 5),
        std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2),
    };
    for (auto& bytes : damaged) {
        testing::internal::CaptureStdout();
        // Goes through decode, so the fallback too must yield nothing for these bytes.
        Ref<NSObject> o =
            LXEntryReader::decode(NSData::dataWithBytes_length(bytes.data(), bytes.size()));
        // Ends the capture and drops the text: messages about damage are allowed here, and only
        // the result counts.
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(o) << bytes.size();
    }
}

} // namespace
