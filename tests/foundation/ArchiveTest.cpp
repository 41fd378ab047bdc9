/*
 * Checks the archive format from both ends: what NSArchiver writes is compared with streams put
 * together by hand, and what NSUnarchiver reads is compared with the objects that were written.
 * The small helpers build stream pieces (block, then name, then number and str on top of it), and
 * archive, decode and roundTrip carry objects through writer and reader. decode also captures
 * standard output, because the tests treat the single line printed on damage as part of the
 * reader's behaviour. The later tests, with the suite name ArchiveBucketTarget, read a stored
 * record's buckets directly into a table and hold the result against the ordinary two-step way
 * through setBucketArray.
 */
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSCountedSet.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A class the registry knows but cannot make without arguments.
class ArchiveTestUnmakeable : public NSObject {
    QEL_CLASS(ArchiveTestUnmakeable, NSObject)
public:
    // With this as its one declared constructor the class has no default constructor, so a stream
    // that names it gives the reader nothing to create. The damage cases further down rely on
    // that.
    explicit ArchiveTestUnmakeable(int) {}
};
QEL_DEFINE_CLASS(ArchiveTestUnmakeable)

// A class that declares itself archivable but has no archive body.
class ArchiveTestOpaque : public NSObject {
    QEL_CLASS(ArchiveTestOpaque, NSObject)
};
// The QEL_ARCHIVABLE flag lets the reader get past its check of the class and reach the missing
// body. Without the flag this class would be refused for the same reason as ArchiveTestPrivate.
QEL_DEFINE_CLASS(ArchiveTestOpaque, QEL_ARCHIVABLE)

// A class that can be made and has a body, but never declared itself
// archivable: the reader must not create it.
class ArchiveTestPrivate : public NSString {
    QEL_CLASS(ArchiveTestPrivate, NSString)
};
// It inherits a working body from NSString and can be made, so the absent QEL_ARCHIVABLE flag is
// what a refusal comes down to.
QEL_DEFINE_CLASS(ArchiveTestPrivate)

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

std::string bytesOf(NSData* d) {
    return d ? std::string(d->view()) : "<none>"s;
}

Ref<NSData> dataOf(const std::string& bytes) {
    return NSData::dataWithBytes_length(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string archive(NSObject* root) {
    return bytesOf(NSArchiver::archivedDataWithRootObject(root));
}

// Hand-made stream pieces, for expected bytes and for damaged input.
std::string block(const std::string& b) {
    // The length goes in front as four bytes, lowest first. A block of 300 bytes starts with 2C 01
    // 00 00, since 300 is 0x012C; each char() cast keeps the low eight bits of the shifted value.
    uint32_t n = static_cast<uint32_t>(b.size());
    std::string le = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return le + b;
}
std::string name(const char* n) {
    // The terminating NUL belongs to the name and is counted: "NSNumber" has eight letters and a
    // length of 9. The s suffix matters, because a plain "\0" literal would be taken as an empty C
    // string and add nothing.
    return block(n + "\0"s);
}
std::string number(double v) {
    std::string raw(8, '\0');
    // A number entry takes 25 bytes: 4 + 9 for the class name, 4 for the body's length and 8 for
    // the double's own bytes.
    memcpy(raw.data(), &v, 8); // the build host is little-endian
    return name("NSNumber") + block(raw);
}
std::string str(const char* text) {
    // Text also carries its NUL inside the counted body, so str("Jan") has a body length of 4.
    return name("NSString") + block(text + "\0"s);
}
// levels entries nested in one another: arrays of one element around a string.
std::string nested(int levels) {
    std::string out;
    // The loop starts at 1 because the string is itself a level: nested(3) is two array heads and
    // then the string, and nested(1) is the string alone.
    for (int i = 1; i < levels; ++i)
        out += name("NSMutableArray") + number(1);
    return out + str("x");
}

// What one reading gave: the object, null if the reader refused the input, and whatever was
// printed meanwhile, empty when nothing went wrong.
struct Decoded {
    Ref<NSObject> object;
    std::string log;
};
Decoded decode(const std::string& bytes) {
    // GoogleTest allows one capture of standard output at a time, so decode and roundTrip must not
    // be called between a test's own CaptureStdout and GetCapturedStdout.
    testing::internal::CaptureStdout();
    Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(dataOf(bytes));
    return {object, testing::internal::GetCapturedStdout()};
}

Ref<NSObject> roundTrip(NSObject* root) {
    return decode(archive(root)).object;
}

std::string keysOf(NSDictionary* d) {
    // The keys come in the table's own order and are not sorted, so comparing two of these strings
    // compares how the entries lie in the buckets as well as which keys there are.
    return d->allKeys()->componentsJoinedByString(S(","))->stdString();
}

TEST(Archive, OneNameDictionaryIsExactly92Bytes) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    // The object comes first and the key second in this call, while the stream holds the key
    // before its value. The entry made here is name -> Jan.
    d->setObject_forKey(S("Jan"), S("name"));
    // Written out byte by byte instead of with the helpers, so that a mistake shared by helpers
    // and writer cannot hide. The pieces add up to 24 (class name) + 25 (count 1 as a number
    // entry) + 13 + 9 (key) + 13 + 8 (value) = 92.
    const std::string expected = "\x14\0\0\0NSMutableDictionary\0"s
                                 "\x09\0\0\0NSNumber\0"s
                                 "\x08\0\0\0\0\0\0\0\0\0\xF0\x3F"s
                                 "\x09\0\0\0NSString\0"s
                                 "\x05\0\0\0name\0"s
                                 "\x09\0\0\0NSString\0"s
                                 "\x04\0\0\0Jan\0"s;
    ASSERT_EQ(expected.size(), 92u);
    EXPECT_EQ(archive(d), expected);

    Decoded back = decode(expected);
    EXPECT_EQ(back.log, "");
    ASSERT_TRUE(back.object);
    EXPECT_TRUE(back.object->isMemberOfClass(NSMutableDictionary::classObject()));
    EXPECT_TRUE(back.object->isEqual(d));
}

TEST(Archive, ArrayWithNullMarkerComesBackMutableWithTheSameMarker) {
    Ref<NSMutableArray> a = NSArray::arrayWithObjects({S("a"), NSNull::null()});
    // The null marker is not a bare name: it has a number entry of 0 as its body, which the reader
    // requires as well.
    EXPECT_EQ(archive(a),
              name("NSMutableArray") + number(2) + str("a") + name("NSNull") + number(0));

    Ref<NSObject> back = roundTrip(a);
    ASSERT_TRUE(back && back->isMemberOfClass(NSMutableArray::classObject()));
    auto* list = as<NSArray>(back.get());
    ASSERT_EQ(list->count(), 2u);
    EXPECT_TRUE(list->objectAtIndex(0)->isEqual(S("a")));
    // Compares pointers, not contents: the reader must hand out the one shared marker, or code
    // that tests for null by identity would miss it.
    EXPECT_EQ(list->objectAtIndex(1), NSNull::null());

    // An immutable array writes its own class name and still reads back mutable.
    Ref<NSArray> fixed = NSArray::alloc()->initWithObjects({S("a")});
    // The name takes 12 bytes: 4 for the length, 7 letters and the NUL.
    EXPECT_EQ(archive(fixed).substr(0, 12), name("NSArray"));
    Ref<NSObject> fixedBack = roundTrip(fixed);
    EXPECT_TRUE(fixedBack && fixedBack->isMemberOfClass(NSMutableArray::classObject()));
}

TEST(Archive, DictionaryReadsBackIntoATableOfOneBucketPerEntry) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    for (const char* k : {"name", "age", "city"})
        d->setObject_forKey(S("v"), S(k));
    std::string bytes = archive(d);
    // The pairs are written in the order of the writing table's buckets, here city, name, age, and
    // not in the order they were set.
    EXPECT_EQ(bytes, name("NSMutableDictionary") + number(3) + str("city") + str("v") +
                         str("name") + str("v") + str("age") + str("v"));

    Ref<NSObject> object = decode(bytes).object;
    auto* back = as<NSMutableDictionary>(object.get());
    ASSERT_TRUE(back);
    // The table is sized by the stored count and not by the table that was written. With three
    // buckets the same keys fall in another order, which is why the next check expects age, city,
    // name where the stream had city, name, age.
    EXPECT_EQ(back->bucketCount(), 3u);
    EXPECT_EQ(keysOf(back), "age,city,name");
    EXPECT_EQ(back->count(), 3u);

    // The named class comes back; an empty table gets 10 buckets.
    Ref<NSDictionary> fixed = NSDictionary::alloc()->init();
    Ref<NSObject> fixedBack = roundTrip(fixed);
    // Here dictionaries differ from arrays: an NSDictionary stays an NSDictionary, whereas an
    // NSArray comes back as NSMutableArray.
    ASSERT_TRUE(fixedBack && fixedBack->isMemberOfClass(NSDictionary::classObject()));
    EXPECT_EQ(as<NSDictionary>(fixedBack.get())->bucketCount(), 10u);
}

TEST(Archive, ALargeDictionaryReadsBackWhole) {
    // Past 256 entries the reader collects the pairs before making the table.
    for (uint32_t n : {256u, 257u, 1000u}) {
        // The three sizes are the last one handled the direct way, the first one past the limit,
        // and one well beyond it. All must give the same kind of table.
        Ref<NSMutableDictionary> d = NSDictionary::dictionary();
        for (uint32_t i = 0; i < n; ++i)
            d->setObject_forKey(NSNumber::numberWithInt(static_cast<int>(i)),
                                S(("key " + std::to_string(i)).c_str()));
        Ref<NSObject> object = roundTrip(d);
        auto* back = as<NSMutableDictionary>(object.get());
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(back->count(), n);
        EXPECT_EQ(back->bucketCount(), n);
        EXPECT_TRUE(back->isEqual(d)) << n;
        // The pairs went in in stream order, into n buckets.
        Ref<NSMutableDictionary> expected = NSDictionary::dictionaryWithCapacity(n);
        // Repeats by hand what the reader should have done. It counts on forEach visiting the
        // pairs in the order in which the writer put them into the stream, since keys sharing a
        // bucket can come out differently when added in another order.
        d->forEach([&](NSObject* k, NSObject* v) { expected->setObject_forKey(v, k); });
        EXPECT_EQ(keysOf(back), keysOf(expected)) << n;
    }
}

TEST(Archive, StringsKeepTheirBytesAndMutability) {
    // Even an empty string has a body of one byte, its NUL. Empty data, by contrast, has a body of
    // length 0.
    EXPECT_EQ(archive(S("")), name("NSString") + "\x01\0\0\0\0"s);
    // A constant string is written under its own class name, but the second case below expects a
    // plain NSString back: constants belong to the program and are not made by the reader.
    EXPECT_EQ(archive(NSSTR("__recordId")), name("NSConstantString") + block("__recordId\0"s));

    struct Case {
        Ref<NSString> written;
        Class* readAs;
    } cases[] = {
        {S("Brno \xE2\x82\xAC"), NSString::classObject()},
        {Ref<NSString>(NSSTR("__recordId")), NSString::classObject()},
        {NSMutableString::stringWithUTF8String("mutable"), NSMutableString::classObject()},
        {S(""), NSString::classObject()},
    };
    for (const Case& c : cases) {
        Ref<NSObject> back = roundTrip(c.written);
        ASSERT_TRUE(back) << c.written->UTF8String();
        // Compares the class objects themselves, so that a subclass or the mutable variant in
        // place of the expected class would be noticed.
        EXPECT_EQ(back->class_(), c.readAs) << c.written->UTF8String();
        EXPECT_EQ(as<NSString>(back.get())->stdString(), c.written->stdString());
    }
    // Five bytes for "Brno " and three for the euro sign make 8. The length counts UTF-8 bytes,
    // not characters, and leaves out the NUL that the stream carries.
    EXPECT_EQ(as<NSString>(roundTrip(S("Brno \xE2\x82\xAC")).get())->byteLength(), 8u);
}

TEST(Archive, DataBuffersKeepTheirBytesAndClass) {
    EXPECT_EQ(archive(NSData::data()), name("NSData") + "\0\0\0\0"s);
    Ref<NSObject> empty = roundTrip(NSData::data());
    ASSERT_TRUE(empty && empty->isMemberOfClass(NSData::classObject()));
    EXPECT_EQ(as<NSData>(empty.get())->length(), 0u);

    // Eleven bytes starting with a NUL and holding 0xFF. Handling them as C text anywhere along
    // the way would cut them to nothing.
    const std::string raw = "\0\x01\xFF payload"s;
    Ref<NSMutableData> m = NSMutableData::dataWithBytes_length(raw.data(), raw.size());
    Ref<NSObject> back = roundTrip(m);
    ASSERT_TRUE(back && back->isMemberOfClass(NSMutableData::classObject()));
    EXPECT_EQ(bytesOf(as<NSData>(back.get())), raw);
}

TEST(Archive, NumbersKeepEveryDouble) {
    // The values cover zero, a fraction with no exact binary form, a number too large for a signed
    // 32-bit integer, a very small one and infinity. The comparison is exact; NaN could not stand
    // in this list because it does not equal itself.
    for (double v : {0.0, -7.0, 0.1, 3e9, -1e-300, std::numeric_limits<double>::infinity()}) {
        Ref<NSObject> object = roundTrip(NSNumber::numberWithDouble(v));
        auto* back = as<NSNumber>(object.get());
        ASSERT_TRUE(back) << v;
        EXPECT_EQ(back->doubleValue(), v);
    }
}

TEST(Archive, SharedObjectReadsBackAsTwoDistinctEqualObjects) {
    Ref<NSString> shared = S("shared");
    // The stream has no references back to earlier entries, so an object met twice is written out
    // twice. Sharing is lost on reading, and a later change to one copy does not show in the
    // other.
    Ref<NSMutableArray> a = NSArray::arrayWithObjects({shared, shared});
    Ref<NSObject> object = roundTrip(a);
    auto* back = as<NSArray>(object.get());
    ASSERT_TRUE(back && back->count() == 2);
    EXPECT_NE(back->objectAtIndex(0), back->objectAtIndex(1));
    EXPECT_TRUE(back->objectAtIndex(0)->isEqual(back->objectAtIndex(1)));
    EXPECT_TRUE(back->objectAtIndex(0)->isEqual(shared));
}

TEST(Archive, RecordLikeTreeRoundTrips) {
    Ref<NSMutableDictionary> record = NSDictionary::dictionary();
    // The key is a constant string here and an ordinary NSString after reading, so the equality
    // below also shows that keys are matched by their text and not by their class.
    record->setObject_forKey(S("1234-1-5678"), NSSTR("__recordId"));
    record->setObject_forKey(NSNumber::numberWithInt(42), S("age"));
    record->setObject_forKey(
        NSArray::arrayWithObjects({S("x"), NSNull::null(), NSNumber::numberWithDouble(-0.5)}),
        S("list"));
    Ref<NSMutableDictionary> inner = NSDictionary::dictionaryWithCapacity(1);
    inner->setObject_forKey(S("Jan"), S("name"));
    record->setObject_forKey(inner, S("inner"));
    Ref<NSObject> back = roundTrip(record);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(record));
}

TEST(Archive, ReusedEntriesAreTheBytesWritingAgainGivesWithTheSameDepthLimit) {
    Ref<NSMutableDictionary> record = NSDictionary::dictionary();
    record->setObject_forKey(S("1234-1-5678"), NSSTR("__recordId"));
    Ref<NSMutableDictionary> versions = NSDictionary::dictionary();
    versions->setObject_forKey(S("v1"), S("name"));
    record->setObject_forKey(versions, NSSTR("__versions"));
    Ref<NSMutableArray> fields = NSArray::arrayWithObjects({S("name")});
    // The record at a level: below it lie two more (its versions, their text).
    auto at = [&](uint32_t level) {
        // Wraps the record in as many one-element arrays as level says: at(0) is the record
        // itself, at(2) is [[record]].
        Ref<NSObject> tree = record;
        for (uint32_t i = 0; i < level; ++i)
            tree = Ref<NSObject>(NSArray::arrayWithObjects({tree}));
        return tree;
    };
    Ref<NSMutableDictionary> delta = NSDictionary::dictionary();
    delta->setObject_forKey(record, S("object"));
    delta->setObject_forKey(fields, S("fields"));
    // Counting the root as level 1, a record inside this many arrays sits at level kMaxDepth - 2,
    // its versions at kMaxDepth - 1 and the text "v1" at kMaxDepth. One more array pushes the text
    // over the limit.
    const uint32_t deepest = NSArchiver::kMaxDepth - 3; // its text at the last level
    struct Case {
        const char* what;
        Ref<NSObject> root;
        bool fits;
    } cases[] = {
        // Refused before it was ever written whole: nothing to copy yet.
        {"first too deep", at(deepest + 1), false},
        {"a delta", delta, true},
        {"the record twice", NSArray::arrayWithObjects({record, record, fields}), true},
        {"the record itself", record, true},
        {"at the deepest level it fits", at(deepest), true},
        {"one level deeper", at(deepest + 1), false},
        {"another delta", delta, true},
    };
    // The expected streams are made before any Reuse exists, so they come from ordinary writing.
    // Moving this loop below the declaration of reuse would compare reused bytes with reused
    // bytes.
    std::vector<std::string> plain;
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        plain.push_back(archive(c.root));
        testing::internal::GetCapturedStdout();
    }
    // archive() is not handed this object: it takes effect by being alive, so it has to stay in
    // scope for the whole loop. The order of the cases counts too, because what an earlier case
    // wrote can be copied in a later one.
    NSArchiver::Reuse reuse;
    reuse.add(record);
    reuse.add(fields);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        testing::internal::CaptureStdout();
        std::string reused = archive(cases[i].root);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reused, plain[i]);
        // The case "one level deeper" comes after the record has been written successfully several
        // times. Bytes kept from those writes must not be pasted in where the record no longer
        // fits, so the depth has to be checked for copies as well.
        EXPECT_EQ(reused != "<none>", cases[i].fits);
        // rfind with position 0 looks at the very start of the text, which makes this a test for a
        // prefix. The line must appear exactly when the case does not fit.
        EXPECT_EQ(log.rfind("archive not written: ", 0) == 0, !cases[i].fits) << log;
    }
}

TEST(Archive, DateLosesOnlyItsMilliseconds) {
    SystemTime t;
    t.year = 2008, t.month = 5, t.day = 5, t.hour = 9, t.minute = 7, t.second = 3;
    // Given a value other than zero so that its loss can be seen: the archived text below stops at
    // whole seconds.
    t.milliseconds = 250;
    Ref<NSDate> date = NSDate::alloc()->initWithSystemTime(t);
    EXPECT_EQ(archive(date),
              name("NSDate") + name("NSMutableString") + block("2008-05-05 09:07:03 +0100\0"s));
    Ref<NSObject> object = roundTrip(date);
    auto* back = as<NSDate>(object.get());
    ASSERT_TRUE(back);
    // The original still has its 250 milliseconds and the copy has none, so this also fixes that
    // equality of dates leaves milliseconds out.
    EXPECT_TRUE(back->isEqual(date));
    EXPECT_EQ(back->milliseconds(), 0);
    // The archived text holds no weekday either, so this field reads back as 0 like the
    // milliseconds.
    EXPECT_EQ(back->dayOfWeek(), 0);
    EXPECT_EQ(back->description()->stdString(), "2008-05-05 09:07:03 +0100");
}

TEST(Archive, SetsComeBackInTheirClassOverTheirDictionary) {
    Ref<NSMutableArray> members = NSArray::arrayWithObjects({S("a"), S("b"), S("a")});
    Ref<NSSet> set = NSSet::setWithArray(members);
    // A set is its class name followed by a whole dictionary entry. The names take 4 + 6 = 10 and
    // 4 + 20 = 24 bytes; the rest of the stream is left unchecked here.
    EXPECT_EQ(archive(set).substr(0, 10 + 24), name("NSSet") + name("NSMutableDictionary"));

    for (Ref<NSSet> written : {set, Ref<NSSet>(NSMutableSet::setWithArray(members))}) {
        Ref<NSObject> back = roundTrip(written);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->class_(), written->class_());
        // Three members were given, but "a" came twice, so the set holds two.
        EXPECT_EQ(as<NSSet>(back.get())->count(), 2u);
        EXPECT_TRUE(back->isEqual(written));
    }

    Ref<NSCountedSet> counted = NSCountedSet::set();
    counted->addObject(S("x"));
    counted->addObject(S("x"));
    counted->addObject(S("y"));
    Ref<NSObject> back = roundTrip(counted);
    auto* countedBack = as<NSCountedSet>(back.get());
    ASSERT_TRUE(countedBack);
    // The counts travel with the members: x was added twice and must not shrink to one on the way.
    EXPECT_EQ(countedBack->countForObject(S("x")), 2u);
    EXPECT_EQ(countedBack->countForObject(S("y")), 1u);
}

TEST(Archive, WriterAppendsEntriesOneAfterAnother) {
    // The buffer is not empty at the start, which shows that the writer appends and leaves earlier
    // bytes alone.
    Ref<NSMutableData> buffer = NSMutableData::dataWithBytes_length("AB", 2);
    Ref<NSArchiver> writer = NSArchiver::alloc()->initForWritingWithMutableData(buffer);
    writer->encodeObject(nullptr); // an absent object writes nothing
    writer->encodeRootObject(S("one"));
    // Raw bytes get a length but no class name, so the reader must ask for them with the matching
    // call at the same place. The stream itself does not tell them from an object.
    writer->encodeBytes_length("xyz", 3);
    writer->encodeObject(NSNumber::numberWithInt(2));
    EXPECT_EQ(writer->archiverData(), buffer.get());
    EXPECT_EQ(bytesOf(buffer), "AB" + str("one") + block("xyz") + number(2));

    // Skips the "AB" that was there before the writer. A reader takes its first byte as the start
    // of an entry, so it must not be given bytes that belong to something else.
    Ref<NSData> stream = dataOf(bytesOf(buffer).substr(2));
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(stream);
    EXPECT_TRUE(reader->decodeObject()->isEqual(S("one")));
    uint32_t length = 0;
    std::vector<uint8_t> copy = reader->decodeBytesWithReturnedLength(&length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(copy.begin(), copy.end()), "xyz");
    // What remains is the last number entry, 25 bytes: reading the raw block has moved the
    // position past its length and its three bytes exactly.
    EXPECT_EQ(reader->remainingBytes(), number(2).size());
    EXPECT_TRUE(reader->decodeObject()->isEqual(NSNumber::numberWithInt(2)));
    EXPECT_EQ(reader->remainingBytes(), 0u);
}

TEST(Archive, DecodedObjectsLiveAsLongAsTheReader) {
    Ref<NSData> stream = dataOf(archive(NSArray::arrayWithObjects({S("kept")})));
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(stream);
    // A raw pointer obtained like this is good only while the reader lives. Code that needs the
    // object for longer must hold a reference of its own.
    NSObject* root = reader->decodeObject().get(); // our reference is gone at once
    EXPECT_EQ(root->retainCount(), 1u);            // the reader's list keeps it
    EXPECT_TRUE(as<NSArray>(root)->objectAtIndex(0)->isEqual(S("kept")));
}

TEST(Archive, FilesRoundTripAndMissingOrEmptyFilesGiveNothing) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder, and the
    // removal that follows clears what an earlier process with the same id may have left.
    fs::path dir = fs::temp_directory_path() / ("qel-archive-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = (dir / "tree.qel").string();

    Ref<NSMutableArray> tree = NSArray::arrayWithObjects({S("a"), NSNumber::numberWithInt(1)});
    ASSERT_TRUE(NSArchiver::archiveRootObject_toFile(tree, S(path.c_str())));
    // After a successful write no file with the added ".tmp" may be left beside the archive.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    Ref<NSObject> back = NSUnarchiver::unarchiveObjectWithFile(S(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(tree));

    std::string empty = (dir / "empty.qel").string();
    std::ofstream(empty).close();
    testing::internal::CaptureStdout();
    // An empty file gives null without a word, just like a missing one. This differs from an empty
    // buffer in memory, which is reported as damage in a later test.
    EXPECT_FALSE(NSUnarchiver::unarchiveObjectWithFile(S(empty.c_str())));
    EXPECT_FALSE(NSUnarchiver::unarchiveObjectWithFile(S((dir / "missing.qel").c_str())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A folder that does not exist makes the write return false, so callers have to look at the
    // result.
    EXPECT_FALSE(NSArchiver::archiveRootObject_toFile(tree, S((dir / "no/such/dir").c_str())));
    fs::remove_all(dir);
}

TEST(Archive, ClassWithoutBodyFailsTheArchiveAndReadsBackAsNothing) {
    // Its entry would be only the class name, which no reader can take back,
    // so the archive as a whole is refused rather than written broken.
    Ref<ArchiveTestOpaque> opaque = ArchiveTestOpaque::alloc();
    // The good string comes first on purpose: by the time the writer meets the opaque object it
    // has already written something, and that must not be handed out as half an archive.
    Ref<NSMutableArray> holder = NSArray::arrayWithObjects({S("kept"), opaque});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(NSArchiver::archivedDataWithRootObject(holder));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "encodeWithCoder -- abstract!\n");

    // A stream that names such a class reads back as nothing.
    Decoded back = decode(name("ArchiveTestOpaque"));
    EXPECT_FALSE(back.object);
    // The first line is 27 characters long with its newline, so 29 characters reach just into the
    // next one, the start of "archive damaged". Both lines are expected, in this order.
    EXPECT_EQ(back.log.substr(0, 29), "initWithCoder -- abstract!\nar");
}

TEST(Archive, CycleIsRefusedWithOneLineInsteadOfRecursingForever) {
    Ref<NSMutableArray> a = NSArray::array();
    a->addObject(a);
    testing::internal::CaptureStdout();
    Ref<NSMutableData> data = NSArchiver::archivedDataWithRootObject(a);
    std::string log = testing::internal::GetCapturedStdout();
    // While the array contains itself it holds a reference to itself and would never be freed.
    // This must wait until the archiving is done, or there would be no cycle left to refuse.
    a->removeAllObjects(); // break the cycle
    EXPECT_FALSE(data);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(log.rfind("archive not written: ", 0), 0u) << log;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(NSArchiver::archiveRootObject_toFile(a, S("/nonexistent/never")));
    testing::internal::GetCapturedStdout();
}

TEST(Archive, NestingUpToTheLimitReadsAndOneLevelMoreIsDamage) {
    // kMaxDepth counts entries with the innermost string included, so the deepest stream that
    // reads has kMaxDepth - 1 arrays around it.
    Decoded deepest = decode(nested(NSUnarchiver::kMaxDepth));
    EXPECT_TRUE(deepest.object);
    EXPECT_EQ(deepest.log, "");
    Decoded tooDeep = decode(nested(NSUnarchiver::kMaxDepth + 1));
    EXPECT_FALSE(tooDeep.object);
    EXPECT_EQ(tooDeep.log.rfind("archive damaged: ", 0), 0u);

    // The writer stops where the reader does.
    Ref<NSObject> tree = S("x");
    // Builds from objects the same tree that nested() spells out in bytes, which lets the next
    // check compare writer and hand-made stream directly at the limit.
    for (uint32_t i = 1; i < NSUnarchiver::kMaxDepth; ++i)
        tree = Ref<NSObject>(NSArray::arrayWithObjects({tree}));
    EXPECT_EQ(archive(tree), nested(NSUnarchiver::kMaxDepth));
    testing::internal::CaptureStdout();
    // One more array around a tree that just fitted. If the writer accepted it, a record could be
    // saved that can never be loaded again.
    EXPECT_FALSE(NSArchiver::archivedDataWithRootObject(NSArray::arrayWithObjects({tree})));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("archive not written: ", 0), 0u);
}

TEST(Archive, WhateverTheReaderTakesTheWriterWritesBack) {
    // Counts and the null marker's number belong to their body, not to a
    // level: the deepest trees whose last level is an empty container or the
    // null marker read and write alike. levels counts the root.
    auto chain = [](uint32_t levels, Ref<NSObject> last) {
        // Puts levels - 1 arrays around last, so the result has exactly that many levels: chain(3,
        // x) is [[x]].
        Ref<NSObject> tree = last;
        for (uint32_t i = 1; i < levels; ++i)
            tree = Ref<NSObject>(NSArray::arrayWithObjects({tree}));
        return tree;
    };
    const uint32_t limit = NSArchiver::kMaxDepth;
    struct Case {
        const char* what;
        Ref<NSObject> tree;
        bool fits;
    } cases[] = {
        {"empty array at the last level", chain(limit, NSArray::array()), true},
        {"empty dictionary at the last level", chain(limit, NSDictionary::dictionary()), true},
        {"null marker at the last level", chain(limit, NSNull::null()), true},
        {"one level more", chain(limit + 1, NSArray::array()), false},
        {"null marker one level too deep", chain(limit + 1, NSNull::null()), false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Ref<NSMutableData> written = NSArchiver::archivedDataWithRootObject(c.tree);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(static_cast<bool>(written), c.fits) << c.what << ": " << log;
        // Refused trees end here, since there are no bytes to read back.
        if (!written) continue;
        Decoded back = decode(bytesOf(written));
        EXPECT_TRUE(back.object) << c.what << ": " << back.log;
        // Writing what was read must give the very same bytes, which is stronger than equality: it
        // would also show a changed class name or a changed order.
        EXPECT_EQ(archive(back.object), bytesOf(written)) << c.what;
    }
    // And the reader refuses what the writer would not write.
    std::string tooDeep;
    // As many one-element arrays as the limit allows, and the empty array added below is one level
    // more. With a limit of 3 this would be three heads and a fourth entry.
    for (uint32_t i = 0; i < limit; ++i)
        tooDeep += name("NSMutableArray") + number(1);
    EXPECT_FALSE(decode(tooDeep + name("NSMutableArray") + number(0)).object);
}

TEST(Archive, DamagedInputYieldsNothingWithOneLine) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each stream is meant to be wrong in one respect. The count of 2.5, for instance, is followed
    // by three strings, so a lack of elements cannot be what makes it fail, and "class name one
    // byte short" announces 9 bytes where the NUL is missing and only 8 follow.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty buffer", ""},
        {"truncated length", "\x05\0"s},
        {"class name past the end", "\xFF\xFF\xFF\xFF"
                                    "NS"s},
        {"class name one byte short", "\x09\0\0\0NSString"s},
        {"empty class name", block("")},
        {"class name of only a NUL", block("\0"s)},
        {"unknown class name", name("NSNoSuchClass") + block("x")},
        {"unprintable class name", block("\x01\xFE\n") + block("x")},
        {"class that cannot be made", name("ArchiveTestUnmakeable")},
        {"class not archivable", name("ArchiveTestPrivate") + block("x\0"s)},
        {"a lock", name("NSLock")},
        {"the writer itself", name("NSArchiver")},
        {"class name without body", name("NSString")},
        {"string body past the end", name("NSString") + "\x10\0\0\0abc"s},
        {"number body of 7 bytes", name("NSNumber") + block("1234567")},
        {"number body of 9 bytes", name("NSNumber") + block("123456789")},
        {"count 1e9", name("NSMutableArray") + number(1e9)},
        {"count -1", name("NSMutableArray") + number(-1)},
        {"count 2.5", name("NSMutableArray") + number(2.5) + str("a") + str("b") + str("c")},
        {"count NaN", name("NSMutableArray") + number(nan)},
        {"count as a string", name("NSMutableArray") + str("1") + str("a")},
        {"dictionary count 1e9", name("NSMutableDictionary") + number(1e9)},
        {"dictionary missing a value", name("NSMutableDictionary") + number(1) + str("k")},
        {"array missing an element", name("NSArray") + number(2) + str("a")},
        {"null marker without inner entry", name("NSNull")},
        {"date text past the end", name("NSDate") + name("NSString") + "\x30\0\0\0"s},
        {"nesting 10,000 deep", nested(10000)},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.bytes);
        EXPECT_FALSE(d.object) << c.what;
        // Exactly one line, however deep the damage lies: levels further out must pass the failure
        // on silently. For the stream nested 10,000 deep a line per level would flood the log.
        EXPECT_EQ(std::count(d.log.begin(), d.log.end(), '\n'), 1) << c.what << ": " << d.log;
        EXPECT_EQ(d.log.rfind("archive damaged: ", 0), 0u) << c.what << ": " << d.log;
    }
}

TEST(Archive, EveryTruncationOfAValidArchiveIsDamage) {
    Ref<NSMutableDictionary> d = NSDictionary::dictionary();
    // List, null marker, empty data, number and text in one tree, so that the cuts below fall
    // inside the names, lengths and bodies of different kinds of entry.
    d->setObject_forKey(NSArray::arrayWithObjects({S("a"), NSNull::null(), NSData::data()}),
                        S("list"));
    d->setObject_forKey(NSNumber::numberWithDouble(0.5), S("n"));
    const std::string full = archive(d);
    // Runs from the empty input up to one byte short of the whole. No shorter piece may pass as
    // complete, which also means that the reader never fills in a missing tail.
    for (size_t n = 0; n < full.size(); ++n) {
        Decoded cut = decode(full.substr(0, n));
        EXPECT_FALSE(cut.object) << n;
        EXPECT_EQ(std::count(cut.log.begin(), cut.log.end(), '\n'), 1) << n << ": " << cut.log;
    }
}

TEST(Archive, FailedReaderStaysFailedWithoutFurtherLines) {
    // A perfectly good string follows the bad name. The second decodeObject would return it if the
    // reader carried on after a failure, and entries would then be taken for others than the ones
    // asked for.
    Ref<NSData> stream = dataOf(name("NSNoSuchClass") + str("valid"));
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(stream);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader->decodeObject());
    EXPECT_FALSE(reader->decodeObject());
    std::string_view view;
    // Reading raw bytes is refused in the same way, although it needs no class name.
    EXPECT_FALSE(reader->decodeBytes(&view));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reader->failed());
    EXPECT_EQ(log, "archive damaged: unknown class \"NSNoSuchClass\" (entry at byte 0)\n");
}

TEST(Archive, AReaderStartingOverForgetsItsFailureAndReadsTheNextArchive) {
    // One reader for archive after archive, as a load of records uses it.
    std::string bad = name("NSNoSuchClass") + str("valid");
    std::string good = str("second");
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithBytes(bad);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader->decodeObject());
    // Starts the same object over in place, so the failed state, the position and the input must
    // all be replaced.
    reader->initForReadingWithBytes(good);
    EXPECT_FALSE(reader->failed());
    // Held by a reference of its own, because the reader starts over once more before this object
    // is looked at.
    Ref<NSObject> second = reader->decodeObject();
    reader->initForReadingWithBytes(bad);
    EXPECT_FALSE(reader->decodeObject());
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->description()->stdString(), "second");
    // The failed reader has gone past the bad name, 18 bytes, and no further: of 41 bytes the 23
    // of the string entry remain.
    EXPECT_EQ(reader->remainingBytes(), bad.size() - name("NSNoSuchClass").size());
    // One line for each damaged archive.
    std::string line = "archive damaged: unknown class \"NSNoSuchClass\" (entry at byte 0)\n";
    // Both lines say byte 0, so positions are counted afresh for each archive and do not run on
    // from the one before.
    EXPECT_EQ(log, line + line);
}

// ---- a record's buckets read straight into a table ----

struct Taken {
    Ref<NSObject> root;
    Ref<NSMutableDictionary> table; // made bare, as a query makes its records
    std::string log;
};
// Reads one archive with the table set as the place for the root's buckets. The table is only
// allocated, not initialised, and has no buckets until the reader gives it some.
Taken decodeTakingBuckets(const std::string& bytes) {
    Taken t;
    t.table = NSMutableDictionary::alloc();
    testing::internal::CaptureStdout();
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(dataOf(bytes));
    // Has to come before decodeObject, since the buckets are taken while the root is being read.
    // The reader gets a bare pointer, and the reference in t keeps the table alive throughout.
    reader->setBucketTarget(t.table.get());
    t.root = reader->decodeObject();
    t.log = testing::internal::GetCapturedStdout();
    return t;
}

// The table the ordinary way: the root's "array" handed to setBucketArray.
Ref<NSMutableDictionary> viaBucketArrays(NSObject* root) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::alloc();
    d->setBucketArray(as<NSArray>(as<NSDictionary>(root)->objectForKey(S("array"))));
    return d;
}

std::string shapeOf(NSDictionary* d) {
    // Puts the number of buckets, the number of entries, the printed contents and the hash into
    // one string. Two tables with equal strings agree in their layout as well as in their
    // contents, and a failure shows both in full.
    return std::to_string(d->bucketCount()) + " buckets, " + std::to_string(d->count()) + " " +
           d->description()->stdString() + " hash " + std::to_string(d->hash());
}

TEST(ArchiveBucketTarget, StoredRecordReadsIntoTheSameTableAsThroughItsBucketArrays) {
    // Colliding keys (several pairs per bucket), empty buckets, a nested
    // value, and other root keys around "array".
    Ref<NSMutableDictionary> record = NSDictionary::dictionaryWithCapacity(4);
    // Seven keys and the nested value go into a table made with a capacity of only four, which is
    // where the shared buckets come from.
    for (const char* k : {"name", "age", "city", "street", "phone", "note", "zip"})
        record->setObject_forKey(S((std::string("v-") + k).c_str()), S(k));
    Ref<NSMutableDictionary> inner = NSDictionary::dictionary();
    inner->setObject_forKey(NSNumber::numberWithInt(7), S("array")); // not the root's
    record->setObject_forKey(inner, S("nested"));
    Ref<NSMutableDictionary> stored = NSDictionary::dictionary();
    stored->setObject_forKey(NSNumber::numberWithUnsignedInt(record->count()), S("count"));
    // The stored form is a list with one item per bucket: an array of keys and values in turn, or
    // the null marker for an empty bucket.
    stored->setObject_forKey(record->bucketArray(), S("array"));
    stored->setObject_forKey(S("x"), S("other"));
    std::string bytes = archive(stored);

    Ref<NSObject> plain = decode(bytes).object;
    ASSERT_TRUE(plain);
    Ref<NSMutableDictionary> expected = viaBucketArrays(plain);
    Taken taken = decodeTakingBuckets(bytes);
    ASSERT_TRUE(taken.root);
    EXPECT_EQ(taken.log, "");
    // Checked against both the ordinary way and the original record, so a mistake made equally by
    // the two ways of reading would still show.
    EXPECT_EQ(shapeOf(taken.table), shapeOf(expected));
    EXPECT_EQ(shapeOf(taken.table), shapeOf(record));
    EXPECT_TRUE(taken.table->isEqual(record));
    record->forEach([&](NSObject* k, NSObject* v) {
        EXPECT_TRUE(v->isEqual(taken.table->objectForKey(k))) << k->description()->stdString();
    });
    // The table stays usable as any other: a new key, a removal.
    taken.table->setObject_forKey(S("new"), S("fresh"));
    taken.table->removeObjectForKey(S("age"));
    // One key was added and one removed, so the count ends where it began. It would not if the
    // reader had left the table's count wrong.
    EXPECT_EQ(taken.table->count(), record->count());
    EXPECT_FALSE(taken.table->objectForKey(S("age")));

    // The root gave up its "array" and "count" (which follows from the
    // buckets) only; the nested "array" stayed put.
    auto* root = as<NSDictionary>(taken.root.get());
    EXPECT_FALSE(root->objectForKey(S("array")));
    // The stream announced three pairs and the root was sized for them. Taking two out afterwards
    // does not shrink it.
    EXPECT_EQ(root->bucketCount(), 3u);
    EXPECT_FALSE(root->objectForKey(S("count")));
    EXPECT_TRUE(root->objectForKey(S("other"))->isEqual(S("x")));
    auto* nested = as<NSDictionary>(taken.table->objectForKey(S("nested")));
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->objectForKey(S("array")));
}

TEST(ArchiveBucketTarget, UnusualStoredFormsGiveWhatSetBucketArrayGives) {
    std::string null = name("NSNull") + number(0);
    // The number of pairs is given separately from the body, so a stream can name the same key
    // twice, which a real dictionary could not produce.
    auto root = [](int pairs, const std::string& body) {
        return name("NSMutableDictionary") + number(pairs) + body;
    };
    auto array = [](int n, const std::string& items) {
        return name("NSMutableArray") + number(n) + items;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string rest; // the root's entries besides "array"
    };
    // In the case "array twice" the first list has one bucket with a -> 1 and the second has two,
    // the latter holding b -> 2. The expected table has two buckets and b alone, so whatever the
    // reader took from the first list has to be dropped again when the second arrives.
    const Case cases[] = {
        {"no array", root(1, str("count") + number(0)), "{count:0}"},
        {"array is a string", root(1, str("array") + str("abc")), "{}"},
        {"empty bucket array", root(1, str("array") + array(0, "")), "{}"},
        {"odd pair left over",
         root(1, str("array") + array(2, null + array(3, str("a") + str("1") + str("b")))), "{}"},
        {"bucket that is no array",
         root(1, str("array") + array(2, str("junk") + array(2, str("a") + str("1")))), "{}"},
        {"immutable arrays",
         root(1, str("array") + name("NSArray") + number(1) + name("NSArray") + number(2) +
                     str("k") + str("v")),
         "{}"},
        {"array twice, the last counts",
         root(2, str("array") + array(1, array(2, str("a") + str("1"))) + str("array") +
                     array(2, null + array(2, str("b") + str("2")))),
         "{}"},
        {"array then something else",
         root(2, str("array") + array(1, array(2, str("a") + str("1"))) + str("array") + null),
         "{}"},
    };
    for (const Case& c : cases) {
        // The ordinary reading must succeed for all of these: the forms are odd but not damaged,
        // and its result is what the direct way is measured by.
        Ref<NSObject> plain = decode(c.bytes).object;
        ASSERT_TRUE(plain) << c.what;
        Taken taken = decodeTakingBuckets(c.bytes);
        ASSERT_TRUE(taken.root) << c.what;
        if (c.rest == "{count:0}") {
            // Without a stored "array" the table is left as it was made.
            EXPECT_EQ(taken.table->bucketCount(), 0u);
            continue;
        }
        // The ordinary way, reading "array" of a table that kept only the
        // last value under it.
        EXPECT_EQ(shapeOf(taken.table), shapeOf(viaBucketArrays(plain))) << c.what;
        // The "array" entry is gone from the root even where its value was a string or the null
        // marker and gave no buckets.
        EXPECT_EQ(as<NSDictionary>(taken.root.get())->description()->stdString(), c.rest) << c.what;
    }
}

TEST(ArchiveBucketTarget, BucketsNearlyAsTheWriterMakesThemReadAsTheOrdinaryWayReadsThem) {
    // Entries that start like the writer's own empty buckets, bucket heads,
    // counts and strings but differ after: the same table, or the same
    // damage line, as reading the root whole and then its bucket arrays.
    std::string null = name("NSNull") + number(0);
    auto stored = [](int buckets, const std::string& items) {
        return name("NSMutableDictionary") + number(1) + str("array") + name("NSMutableArray") +
               number(buckets) + items;
    };
    // The count is passed as a finished entry and not as a number, so that a case can put a string
    // or a broken number in its place.
    auto bucket = [](const std::string& count, const std::string& items) {
        return name("NSMutableArray") + count + items;
    };
    std::string pair = str("k") + str("v");
    // The block is whole and its length honest, but seven bytes do not make a double. The text on
    // the next line fails differently: it announces 64 bytes and has two.
    std::string truncatedNumber = name("NSNumber") + block(std::string(7, '\1'));
    std::string truncatedText = name("NSString") + "\x40\0\0\0ab";
    struct Case {
        const char* what;
        std::string bytes;
        // Whether the stream reads at all. Both ways of reading must agree with this, not merely
        // with each other.
        bool reads;
    };
    const Case cases[] = {
        {"as written", stored(2, null + bucket(number(2), pair)), true},
        {"empty bucket with a string body",
         stored(2, name("NSNull") + str("x") + bucket(number(2), pair)), true},
        {"empty bucket with a short number", stored(1, name("NSNull") + truncatedNumber), false},
        {"constant strings",
         stored(1, bucket(number(2), name("NSConstantString") + block("k\0"s) +
                                         name("NSConstantString") + block("v\0"s))),
         true},
        {"text without its NUL",
         stored(1, bucket(number(2), name("NSString") + block("key") + str("v"))), true},
        {"text with a NUL inside",
         stored(1, bucket(number(2), name("NSString") + block("k\0x\0"s) + str("v"))), true},
        {"a number as the value", stored(1, bucket(number(2), str("k") + number(3))), true},
        {"count beyond the input", stored(1, bucket(number(1e9), pair)), false},
        {"count that is no whole number", stored(1, bucket(number(1.5), pair)), false},
        {"count that is a string", stored(1, bucket(str("2"), pair)), false},
        {"count with a short number", stored(1, bucket(truncatedNumber, pair)), false},
        {"text running past the end", stored(1, bucket(number(2), str("k") + truncatedText)),
         false},
    };
    for (const Case& c : cases) {
        Decoded plain = decode(c.bytes);
        Taken taken = decodeTakingBuckets(c.bytes);
        EXPECT_EQ(static_cast<bool>(plain.object), c.reads) << c.what << ": " << plain.log;
        EXPECT_EQ(static_cast<bool>(taken.root), c.reads) << c.what;
        // The complete output must match, so the direct way has to report the same damage in the
        // same words, positions included, as the ordinary reading of the same bytes.
        EXPECT_EQ(taken.log, plain.log) << c.what;
        // The EXPECT checks above do not end the loop, so this keeps the comparison away from null
        // objects when one of them has failed.
        if (c.reads && plain.object && taken.root) {
            EXPECT_EQ(shapeOf(taken.table), shapeOf(viaBucketArrays(plain.object))) << c.what;
        }
    }
}

TEST(ArchiveBucketTarget, DamageInsideTheBucketsFailsTheWholeArchive) {
    Ref<NSMutableDictionary> record = NSDictionary::dictionary();
    record->setObject_forKey(S("Jan"), S("name"));
    Ref<NSMutableDictionary> stored = NSDictionary::dictionary();
    stored->setObject_forKey(record->bucketArray(), S("array"));
    std::string bytes = archive(stored);
    // The cuts take away the final byte, the last dozen bytes and the second half, so the input
    // ends at different distances into the buckets.
    for (size_t cut : {bytes.size() - 1, bytes.size() - 12, bytes.size() / 2}) {
        Taken taken = decodeTakingBuckets(bytes.substr(0, cut));
        // The null root is the sign of failure here. The table may have been started on by then,
        // so code using a bucket target must look at the root before it uses the table.
        EXPECT_FALSE(taken.root) << cut;
        EXPECT_EQ(taken.log.rfind("archive damaged: ", 0), 0u) << cut << ": " << taken.log;
        EXPECT_EQ(decode(bytes.substr(0, cut)).object, nullptr) << cut;
    }
    // A count of buckets beyond what the input holds.
    std::string claim = name("NSMutableDictionary") + number(1) + str("array") +
                        name("NSMutableArray") + number(1e9);
    // A billion buckets are claimed and nothing follows. The claim has to be refused by looking at
    // the input left, before room is made for that many.
    EXPECT_FALSE(decodeTakingBuckets(claim).root);
}

} // namespace
