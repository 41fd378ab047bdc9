// The wrapper's comparison and the keyed arrays.
#include "SheetsTestSupport.h"

#include "foundation/NSDate.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Wrapper.h"

using namespace sheetstest;

// Each pair is wrapped and compared in both directions, so a comparison that is right one way but
// not its exact mirror fails too.
TEST(Wrapper, ComparesByClassOrByTextForms) {
    Ref<NSDate> may = NSDate::dateWithString(S("2008-05-05 09:07:03 +0100"));
    Ref<NSDate> june = NSDate::dateWithString(S("2008-06-01 00:00:00 +0100"));
    struct Case {
        Ref<NSObject> a, b;
        // The expected result for a against b: -1 when a sorts first, 0 when they tie. The swapped
        // comparison must give its negation.
        int expected;
    } cases[] = {
        {S("Zeta"), S("alpha"), -1}, // bytes: upper case first
        {S("alpha"), S("alpha"), 0},
        {may, june, -1},
        {june, may, 1},
        {S(""), may, -1}, // a record without a date sorts with the empty text
        {may, S("2008-05-05"), 1},
        {NSNumber::numberWithInt(9), NSNumber::numberWithInt(10), -1},
        {NSNumber::numberWithInt(9), S("10"), 1}, // mixed: "9" against "10"
        {nullptr, S("a"), -1},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        Ref<Q3Wrapper> a = Q3Wrapper::wrapperWithObject_value(nullptr, c.a);
        Ref<Q3Wrapper> b = Q3Wrapper::wrapperWithObject_value(nullptr, c.b);
        EXPECT_EQ(a->compareWithWrapper(b), c.expected) << text(c.a) << " / " << text(c.b);
        EXPECT_EQ(b->compareWithWrapper(a), -c.expected) << text(c.a) << " / " << text(c.b);
    }
    // Called by name, as sorted arrays do.
    Ref<Q3Wrapper> x = Q3Wrapper::wrapperWithObject_value(S("record"), S("b"));
    // A wrapper keeps the object it carries apart from the value it is compared by. Sorting and
    // the description use the value, while the object rides along and comes back unchanged.
    Ref<Q3Wrapper> y = Q3Wrapper::wrapperWithObject_value(S("other"), S("a"));
    EXPECT_EQ(NSArray::compareBySelector(Selector::named("compareWithWrapper:"), x, y), 1);
    EXPECT_EQ(text(x->object()), "record");
    EXPECT_EQ(text(x->description()), "b");
}

TEST(KeyedArrays, CollectsObjectsPerKey) {
    Ref<Q3KeyedArrays> k = Q3KeyedArrays::keyedArrays();
    EXPECT_FALSE(k->containsKey(S("read")));
    // An absent key yields an empty list, not null, so a caller can count or loop without a check.
    EXPECT_NE(k->objectsForKey(S("read")), nullptr);
    EXPECT_EQ(k->objectsForKey(S("read"))->count(), 0u);
    EXPECT_FALSE(k->containsKey(S("read"))) << "asking makes no list";
    k->addObject_forKey(S("Sales"), S("read"));
    k->addObject_forKey(S("Back office"), S("read"));
    Ref<NSMutableArray> pair = NSArray::arrayWithObjects({S("owner"), S("user")});
    k->addObject_forKey(S("Anna"), pair);
    // A second array with equal contents but another address must reach the same list, because
    // keys match by equality and not by identity.
    Ref<NSMutableArray> samePair = NSArray::arrayWithObjects({S("owner"), S("user")});
    EXPECT_TRUE(k->containsKey(samePair));
    EXPECT_EQ(k->objectsForKey(samePair)->count(), 1u);
    EXPECT_EQ(k->objectsForKey(S("read"))->count(), 2u);
    // Three objects went in under two keys, two for "read" and one for the pair, so keys are
    // counted once.
    EXPECT_EQ(k->allKeys()->count(), 2u);
    k->removeAllObjects();
    EXPECT_EQ(k->allKeys()->count(), 0u);
}
