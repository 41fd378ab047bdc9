#include "foundation/NSArchiver.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/StringInterner.h"

#include <gtest/gtest.h>

namespace {

Ref<NSString> S(const char* text) { return NSString::stringWithUTF8String(text); }

TEST(StringInterner, ShortTextsShareOneStringAndTheTableStopsGrowing) {
    StringInterner table;
    Ref<NSString> a = table.intern("name");
    EXPECT_EQ(table.intern("name").get(), a.get());
    EXPECT_EQ(table.size(), 1u);
    for (size_t i = 0; i < StringInterner::kMaxEntries + 10; ++i) table.intern(std::to_string(i));
    EXPECT_EQ(table.size(), StringInterner::kMaxEntries); // stops growing, still answers
    EXPECT_STREQ(table.intern("999999")->UTF8String(), "999999");
}

TEST(StringInterner, ReadersGiveEqualKeysOneObjectAndKeepLongValuesApart) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    d->setObject_forKey(S("a value longer than fifteen bytes"), S("note"));
    Ref<NSMutableData> bytes = NSArchiver::archivedDataWithRootObject(d);
    StringInterner table;
    Ref<NSDictionary> first, second;
    for (Ref<NSDictionary>* out : {&first, &second}) {
        Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(bytes);
        reader->setStringTable(&table);
        *out = as<NSDictionary>(reader->decodeObject().get());
        ASSERT_TRUE(*out);
    }
    EXPECT_TRUE(first->isEqual(second));
    EXPECT_EQ(first->allKeys()->objectAtIndex(0), second->allKeys()->objectAtIndex(0));
    EXPECT_NE(first->objectForKey(S("note")), second->objectForKey(S("note")));
}

} // namespace
