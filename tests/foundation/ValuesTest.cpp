/*
 * Checks the exact results of string and number operations: hashes, the UTF-16 view, substrings,
 * conversions, comparison and text forms. A string keeps its UTF-8 bytes as the primary form and
 * offers a UTF-16 view of them; lengths, indexes and ranges count units of that view. Bytes that
 * are not valid UTF-8 change only the view, never the stored text. One test has two threads ask
 * for the same views at once, and another changes a string after its view was read.
 */
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

// The expected numbers fit a hash that starts at 17 and takes hash * 37 + byte: "a" gives 629 + 97
// = 726, and "ab" gives 726 * 37 + 98 = 26960. Bytes from 0x80 up count as negative: 0xC3 is -61
// and 0xA9 is -87, so 568 * 37 - 87 = 20929.
TEST(String, HashIsOverSignedBytes) {
    EXPECT_EQ(S("a")->hash(), 726u);
    EXPECT_EQ(S("ab")->hash(), 26960u);
    EXPECT_EQ(S("\xC3\xA9")->hash(), 20929u);
}

TEST(String, FullUnicodeInTheUtf16View) {
    Ref<NSString> brno = S("Brno \xE2\x82\xAC");
    // Five ASCII characters and a three-byte euro sign make 8 bytes but 6 units.
    EXPECT_EQ(brno->byteLength(), 8u);
    EXPECT_EQ(brno->length(), 6u);
    EXPECT_EQ(brno->characterAtIndex(5), 0x20AC);
    EXPECT_EQ(S("\xC3\xA9")->length(), 1u);
    char16_t euro = 0x20AC;
    EXPECT_STREQ(NSString::stringWithCharacters_length(&euro, 1)->UTF8String(), "\xE2\x82\xAC");
    Ref<NSString> clef = S("\xF0\x9D\x84\x9E!"); // U+1D11E takes a surrogate pair
    EXPECT_EQ(clef->length(), 3u);
    // Index 2 lies just after the surrogate pair, so the character comes back whole.
    EXPECT_STREQ(clef->substringToIndex(2)->UTF8String(), "\xF0\x9D\x84\x9E");
    Ref<NSString> bad = S("a\xFFz");
    EXPECT_EQ(bad->length(), 3u);
    EXPECT_EQ(bad->characterAtIndex(1), 0xFFFD);
}

// Each rejected byte becomes one unit of its own, not one unit per broken sequence: E2 82 cut
// before "z" gives two replacements and then the "z". The last four rows are valid limits that
// must still decode, such as F4 8F BF BF for U+10FFFF.
TEST(String, MalformedUtf8BecomesReplacementUnitsAndKeepsItsBytes) {
    constexpr char16_t R = 0xFFFD;
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         {u'a', R, R, u'b'}},
        {"overlong NUL", "\xC0\x80", {R, R}},
        {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}},
        {"overlong four bytes", "\xF0\x82\x82\xAC", {R, R, R, R}},
        {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}},
        {"encoded low surrogate", "x\xED\xBF\xBFy", {u'x', R, R, R, u'y'}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lead byte F5", "\xF5\x80\x80\x80", {R, R, R, R}},
        {"lead byte FF", "\xFF", {R}},
        {"stray continuation", "\x80z", {R, u'z'}},
        {"two bytes cut at the end", "ab\xC3", {u'a', u'b', R}},
        {"three bytes cut at the end", "\xE2\x82", {R, R}},
        {"four bytes cut at the end", "\xF0\x9F\x98", {R, R, R}},
        {"cut before the next character", "\xE2\x82z", {R, R, u'z'}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"lowest four-byte form", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"highest three-byte form", "\xEF\xBF\xBF", {0xFFFF}},
        {"just below the surrogates", "\xED\x9F\xBF", {0xD7FF}},
    };
    for (const Case& c : cases) {
        Ref<NSString> text = NSString::stringWithStdString(c.bytes);
        EXPECT_EQ(std::u16string(text->UTF16String()), c.units) << c.name;
        EXPECT_EQ(text->length(), c.units.size()) << c.name;
        // The primary form keeps every byte for storage and comparison.
        EXPECT_EQ(text->stdString(), c.bytes) << c.name;
        // Equality goes by the bytes. Different broken texts can have the same view, so comparing
        // views could not tell them apart.
        EXPECT_TRUE(text->isEqual(NSString::stringWithStdString(c.bytes))) << c.name;
    }
}

TEST(String, SubstringsThatSplitASurrogatePairGiveReplacementCharacters) {
    Ref<NSString> text = S("a\xF0\x9F\x98\x80"
                           "b"); // U+1F600 between two letters
    ASSERT_EQ(text->length(), 4u);
    // The units are "a", D83D, DE00, "b". Cutting at 2 leaves half of the pair on each side, and
    // neither half can be written as UTF-8, so both become U+FFFD.
    EXPECT_STREQ(text->substringToIndex(2)->UTF8String(), "a\xEF\xBF\xBD");
    EXPECT_STREQ(text->substringFromIndex(2)->UTF8String(), "\xEF\xBF\xBD"
                                                            "b");
    EXPECT_STREQ(text->substringWithRange(MakeRange(1, 2))->UTF8String(), "\xF0\x9F\x98\x80");
    EXPECT_STREQ(text->substringWithRange(MakeRange(2, 1))->UTF8String(), "\xEF\xBF\xBD");
    // Units past an astral character are counted in UTF-16 units.
    EXPECT_EQ(text->rangeOfString(S("b")), MakeRange(3, 1));
    // Lone surrogates given as units become U+FFFD; a pair becomes one character.
    const char16_t units[] = {0xDE00, u'x', 0xD83D, 0xDE00, 0xD83D};
    EXPECT_STREQ(NSString::stringWithCharacters_length(units, 5)->UTF8String(),
                 "\xEF\xBF\xBDx\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(String, TwoThreadsBuildingTheUtf16ViewAtOnceShareOneView) {
    // Each string is asked for its view by both threads at the same moment;
    // both must see the same complete view and nothing may leak or be freed
    // twice (the sanitizer builds watch the latter).
    constexpr int kStrings = 2000;
    // Holds the strings until the checks are done, since the pointers collected below belong to
    // them.
    std::vector<Ref<NSString>> texts;
    for (int i = 0; i < kStrings; ++i)
        texts.push_back(NSString::stringWithFormat("z\xC3\xA9\xF0\x9F\x98\x80-%d", i));
    // One list for each thread, sized in advance, so the threads share only the strings under
    // test.
    std::vector<const char16_t*> seen[2] = {std::vector<const char16_t*>(kStrings),
                                            std::vector<const char16_t*>(kStrings)};
    std::atomic<int> ready{0};
    auto ask = [&](int who) {
        ++ready;
        // Spins until both threads have arrived, so that they start on the same strings together
        // and can meet in building a view.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kStrings; ++i)
            seen[who][i] = texts[i]->UTF16String();
    };
    std::thread first(ask, 0), second(ask, 1);
    first.join();
    second.join();
    for (int i = 0; i < kStrings; ++i) {
        // The same address, not merely the same text: a second view built at the same time must
        // not be handed out.
        ASSERT_EQ(seen[0][i], seen[1][i]) << i;
        std::string digits = std::to_string(i);
        std::u16string expected =
            u"z\u00E9\U0001F600-" + std::u16string(digits.begin(), digits.end());
        EXPECT_EQ(std::u16string(seen[0][i]), expected) << i;
        // The fixed part takes 5 units: "z", the accented letter, a surrogate pair and the dash.
        EXPECT_EQ(texts[i]->length(), 5u + std::to_string(i).size()) << i;
    }
}

TEST(String, SearchCaseAndNumbers) {
    EXPECT_EQ(S("Ji\xC5\x99\xC3\xAD/IT")->rangeOfString(S("/")), MakeRange(4, 1));
    EXPECT_EQ(S("abc")->rangeOfString(S("x")).location, NSNotFound);
    // Only the first letter of the text is raised, not that of each word.
    EXPECT_STREQ(S("hello world")->capitalizedString()->UTF8String(), "Hello world");
    // Lower case is applied to ASCII letters only; the accented capital keeps its bytes.
    EXPECT_STREQ(S("\xC3\x84"
                   "B")
                     ->lowercaseString()
                     ->UTF8String(),
                 "\xC3\x84"
                 "b");
    // The value has only the precision of a float: near 123456789 floats lie 8 apart, and the
    // nearest one is 123456792.
    EXPECT_EQ(S("123456789")->doubleValue(), 123456792.0);
    EXPECT_EQ(S("  12abc")->intValue(), 12);
    EXPECT_EQ(S("abc")->intValue(), 0);
    // Compared by code, not by alphabet: capital "B" (66) comes before small "a" (97).
    EXPECT_EQ(S("B")->compare(S("a")), -1);
    EXPECT_EQ(S("")->compare(S("a")), -1);
    EXPECT_EQ(S("a")->compare(S("a")), 0);
}

TEST(String, MutableStringRebuildsItsView) {
    Ref<NSMutableString> s = NSMutableString::stringWithUTF8String("cd");
    // Reading the length first matters: it has the view in use before the append, which would
    // still report 2 units if the view were not renewed.
    EXPECT_EQ(s->length(), 2u);
    s->appendString(S("ab"));
    EXPECT_EQ(s->length(), 4u);
    s->appendFormat("%d", 42);
    EXPECT_STREQ(s->UTF8String(), "cdab42");
    // A mutable string must copy to a separate object, as later appends would otherwise show in
    // the copy. An immutable one may return itself.
    Ref<NSObject> c = s->copy();
    EXPECT_NE(c.get(), s.get());
    Ref<NSString> immutable = S("x");
    EXPECT_EQ(immutable->copy().get(), immutable.get());
}

TEST(String, Cp1250CoversTheCodePage) {
    // Czech, Polish and German letters map to their code page bytes.
    EXPECT_EQ(S("\xC5\x99\xC5\x82\xC3\xA4\xE2\x82\xAC")->cp1250Bytes(), "\xF8\xB3\xE4\x80");
    // A character outside the code page becomes one question mark, however many UTF-8 bytes it
    // had.
    EXPECT_EQ(S("A\xE4\xB8\xAD")->cp1250Bytes(), "A?"); // a CJK character is not in it
}

TEST(Number, TextFormsAndTruthiness) {
    // Whole values print without decimals as long as they fit an int; 3000000000 does not, and
    // takes the form with six decimals that fractions have.
    struct Case {
        double value;
        const char* text;
    } cases[] = {{42.0, "42"},
                 {-7, "-7"},
                 {0, "0"},
                 {0.5, "0.500000"},
                 {3.5, "3.500000"},
                 {0.1, "0.100000"},
                 {3000000000.0, "3000000000.000000"}};
    for (const Case& c : cases)
        EXPECT_EQ(NSNumber::numberWithDouble(c.value)->description()->stdString(), c.text)
            << c.value;
    // Truth is not "other than zero": 2 reads as false.
    EXPECT_FALSE(NSNumber::numberWithInt(2)->boolValue());
    EXPECT_TRUE(NSNumber::numberWithBool(true)->boolValue());
    EXPECT_TRUE(NSNumber::numberWithInt(1)->isEqual(NSNumber::numberWithDouble(1.0)));
    EXPECT_FALSE(NSNumber::numberWithInt(1)->isEqual(S("1")));
    // Cut towards zero, not rounded down to -4.
    EXPECT_EQ(NSNumber::numberWithDouble(-3.9)->intValue(), -3);
    // The hash keeps the low 32 bits of the whole value: 5000000000 - 4294967296 = 705032704.
    EXPECT_EQ(NSNumber::numberWithDouble(5e9)->hash(), static_cast<uint32_t>(5000000000LL));
    // Comparing accepts a string and reads it as a number, although isEqual above refuses one.
    EXPECT_EQ(NSNumber::numberWithInt(3)->compare(S("2.5")), 1);
}

} // namespace
