#include "foundation/StringInterner.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSUnarchiver.h"

#include <gtest/gtest.h>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

TEST(StringInterner, ShortTextsShareOneStringWhileTheirSlotHoldsThem) {
    StringInterner table;
    Ref<NSString> a = table.intern("name");
    EXPECT_EQ(table.intern("name").get(), a.get());
    // However many other texts pass, each answer carries its own text.
    for (int i = 0; i < 5000; ++i)
        EXPECT_EQ(table.intern(std::to_string(i))->stdString(), std::to_string(i));
    EXPECT_EQ(table.intern("name")->stdString(), "name");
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
