#include "foundation/StringInterner.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/ObjectArena.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(StringInterner, UniqueTextsPassingByDoNotPushARecurringTextOut) {
    // One slot: every text competes for it.
    StringInterner table(1);
    Ref<NSString> name = table.intern("name");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(table.intern("name").get(), name.get()) << i;
        EXPECT_EQ(table.intern("unique " + std::to_string(i))->stdString(),
                  "unique " + std::to_string(i));
    }
    // A text that comes twice in a row takes the slot.
    Ref<NSString> city = table.intern("Brno");
    Ref<NSString> again = table.intern("Brno");
    EXPECT_EQ(table.intern("Brno").get(), again.get());
    EXPECT_EQ(city->stdString(), "Brno");
    EXPECT_NE(table.intern("name").get(), name.get());
}

TEST(StringInterner, HandsOutTheStringsOwnHashSharedOrNot) {
    StringInterner table(4);
    std::string longest(StringInterner::kMaxLength, 'y');
    std::string tooLong(StringInterner::kMaxLength + 1, 'z');
    for (int round = 0; round < 2; ++round)
        for (const std::string& text : {std::string("name"), std::string(""), longest, tooLong,
                                        std::string("Jan Novak/IT/Firma-1229876000-1")}) {
            uint32_t hash = 0;
            Ref<NSString> s = table.intern(text, &hash);
            EXPECT_EQ(s->stdString(), text);
            EXPECT_EQ(hash, s->hash()) << text;
        }
    // Every length, so the slot's probe reads each text exactly (the
    // sanitizer build sees a byte read past one).
    StringInterner wide(1024);
    for (size_t n = 0; n <= StringInterner::kMaxLength; ++n) {
        std::string text(n, 'a');
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        uint32_t h;
        // Seen twice: it holds its slot even where another length took it.
        wide.intern(std::string_view(text), &h);
        Ref<NSString> first = wide.intern(std::string_view(text), &h);
        EXPECT_EQ(first->stdString(), text);
        EXPECT_EQ(wide.intern(std::string_view(text), &h).get(), first.get()) << n;
    }
    uint32_t hash;
    table.intern(longest, &hash);
    EXPECT_EQ(table.intern(longest, &hash).get(), table.intern(longest, &hash).get());
    EXPECT_NE(table.intern(tooLong, &hash).get(), table.intern(tooLong, &hash).get());
}

TEST(StringInterner, ReadersGiveEqualKeysOneObjectAndKeepLongValuesApart) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    std::string longValue(StringInterner::kMaxLength + 1, 'x');
    d->setObject_forKey(S(longValue.c_str()), S("note"));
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

TEST(StringInterner, OneReaderGivesEachArchiveItsOwnTextsAtTheSamePlaces) {
    // Archives of one shape read in a row, as a load reads records: texts
    // that change at a place, a key spelt otherwise, an emptied text, more
    // places than before.
    std::vector<std::vector<std::pair<const char*, const char*>>> archives = {
        {{"name", "Jan"}, {"city", "Brno"}},
        {{"name", "Eva"}, {"city", "Brno"}},
        {{"name", "Jan"}, {"city", "Brn"}},
        {{"nam", "Jan"}, {"city", ""}},
        {{"name", "Jan"}, {"city", "Brno"}, {"street", "Masarykova"}, {"phone", "555"}},
        {{"name", "Jan"}},
        // A long text at a place, then the short one that was there before.
        {{"name", "Jan, with a name much longer than the short texts are"}},
        {{"name", "Jan"}},
    };
    StringInterner table;
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc();
    reader->setStringTable(&table);
    Ref<NSObject> firstKey;
    for (size_t i = 0; i < archives.size(); ++i) {
        Ref<NSMutableDictionary> d = NSDictionary::dictionary();
        for (auto [key, value] : archives[i])
            d->setObject_forKey(S(value), S(key));
        Ref<NSMutableData> bytes = NSArchiver::archivedDataWithRootObject(d);
        reader->initForReadingWithData(bytes);
        Ref<NSDictionary> read(as<NSDictionary>(reader->decodeObject().get()));
        ASSERT_TRUE(read) << i;
        EXPECT_TRUE(read->isEqual(d)) << i << ": " << read->description()->stdString();
        // In the order a reader without the table gives.
        Ref<NSObject> plain = NSUnarchiver::unarchiveObjectWithData(bytes);
        EXPECT_EQ(read->description()->stdString(), plain->description()->stdString()) << i;
        if (i == 0) {
            firstKey = read->allKeys()->objectAtIndex(0);
        } else if (i == 1) {
            EXPECT_EQ(read->allKeys()->objectAtIndex(0), firstKey.get());
        }
    }
}

TEST(StringInterner, ATextEndsAtItsFirstNulWhateverTheReaderReadThereBefore) {
    // String archives made by hand, read in a row at the same place: blocks
    // that end without the NUL, hold one inside, or hold more than one.
    auto stringArchive = [](const std::string& body) {
        auto block = [](const std::string& b) {
            uint32_t n = static_cast<uint32_t>(b.size());
            return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + b;
        };
        return block(std::string("NSString\0", 9)) + block(body);
    };
    using namespace std::string_literals;
    const std::string bodies[] = {"Jan\0"s,
                                  "Janx"s,
                                  "Jan\0x\0"s,
                                  "Jan\0"s,
                                  "Jan"s,
                                  "Jan\0\0"s,
                                  "Jam\0"s,
                                  "\0"s,
                                  ""s,
                                  "\0"s,
                                  "Ja\0n\0"s,
                                  "Jan\0"s,
                                  "Customer number 12\0"s,
                                  "Customer number 13\0"s};
    StringInterner table;
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc();
    reader->setStringTable(&table);
    for (const std::string& body : bodies) {
        std::string archive = stringArchive(body);
        Ref<NSData> bytes =
            NSData::dataWithBytes_length(archive.data(), static_cast<uint32_t>(archive.size()));
        reader->initForReadingWithData(bytes);
        auto* read = as<NSString>(reader->decodeObject().get());
        ASSERT_NE(read, nullptr) << body;
        EXPECT_EQ(read->stdString(), body.substr(0, body.find('\0'))) << body;
    }
}

TEST(StringInterner, ALargeArchiveGivesTextsRepeatedLevelAfterLevelOneString) {
    // As a container's index lists its identifiers: levels of the same
    // texts in the same order, one with a text replaced, one with a text
    // missing and one added, and a level of other texts in between.
    auto level = [](int from, int to, int replaced, int missing) {
        Ref<NSMutableDictionary> d = NSDictionary::dictionaryWithCapacity(to - from);
        for (int i = from; i < to; ++i) {
            if (i == missing) continue;
            std::string text = i == replaced ? "other" : std::to_string(i);
            d->setObject_forKey(NSNumber::numberWithInt(i), S(text.c_str()));
        }
        if (missing >= 0) d->setObject_forKey(NSNumber::numberWithInt(0), S("added"));
        return d;
    };
    Ref<NSMutableArray> levels = NSMutableArray::array();
    levels->addObject(level(0, 500, -1, -1));
    levels->addObject(level(0, 500, -1, -1));
    levels->addObject(level(1000, 1300, -1, -1));
    levels->addObject(level(0, 500, 250, -1));
    levels->addObject(level(0, 500, -1, 100));
    Ref<NSMutableData> bytes = NSArchiver::archivedDataWithRootObject(levels);
    StringInterner table;
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(bytes);
    reader->setStringTable(&table);
    Ref<NSObject> read = reader->decodeObject();
    Ref<NSObject> plain = NSUnarchiver::unarchiveObjectWithData(bytes);
    ASSERT_TRUE(read && plain);
    EXPECT_TRUE(read->isEqual(levels));
    EXPECT_EQ(read->description()->stdString(), plain->description()->stdString());
    auto* got = as<NSArray>(read.get());
    Ref<NSMutableArray> first = as<NSDictionary>(got->objectAtIndex(0))->allKeys();
    Ref<NSMutableArray> again = as<NSDictionary>(got->objectAtIndex(1))->allKeys();
    ASSERT_EQ(first->count(), again->count());
    // Every text of the second level is the first level's string, but for
    // a few among the archive's first places (those go through the table).
    uint32_t shared = 0;
    for (uint32_t i = 0; i < first->count(); ++i)
        shared += first->objectAtIndex(i) == again->objectAtIndex(i);
    EXPECT_GE(shared, first->count() - 64);
}

TEST(StringInterner, StringsItKeepsStayOutOfALoadsBlocks) {
    // A kept string would hold a whole block of a load long gone.
    StringInterner table(1);
    ObjectArena::Scope scope;
    Ref<NSString> kept = table.intern("name");
    Ref<NSString> passing = table.intern("unique 1");
    EXPECT_FALSE(ObjectArena::isInBlock(kept.get()));
    EXPECT_TRUE(ObjectArena::isInBlock(passing.get()));
    EXPECT_EQ(table.intern("name").get(), kept.get());
    EXPECT_EQ(passing->stdString(), "unique 1");
}

} // namespace
