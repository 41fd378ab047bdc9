#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNumber.h"

#include <gtest/gtest.h>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

TEST(String, HashIsOverSignedBytes) {
    EXPECT_EQ(S("a")->hash(), 726u);
    EXPECT_EQ(S("ab")->hash(), 26960u);
    EXPECT_EQ(S("\xC3\xA9")->hash(), 20929u);
}

TEST(String, FullUnicodeInTheUtf16View) {
    Ref<NSString> brno = S("Brno \xE2\x82\xAC");
    EXPECT_EQ(brno->byteLength(), 8u);
    EXPECT_EQ(brno->length(), 6u);
    EXPECT_EQ(brno->characterAtIndex(5), 0x20AC);
    EXPECT_EQ(S("\xC3\xA9")->length(), 1u);
    char16_t euro = 0x20AC;
    EXPECT_STREQ(NSString::stringWithCharacters_length(&euro, 1)->UTF8String(), "\xE2\x82\xAC");
    Ref<NSString> clef = S("\xF0\x9D\x84\x9E!"); // U+1D11E takes a surrogate pair
    EXPECT_EQ(clef->length(), 3u);
    EXPECT_STREQ(clef->substringToIndex(2)->UTF8String(), "\xF0\x9D\x84\x9E");
    Ref<NSString> bad = S("a\xFFz");
    EXPECT_EQ(bad->length(), 3u);
    EXPECT_EQ(bad->characterAtIndex(1), 0xFFFD);
}

TEST(String, SearchCaseAndNumbers) {
    EXPECT_EQ(S("Ji\xC5\x99\xC3\xAD/IT")->rangeOfString(S("/")), MakeRange(4, 1));
    EXPECT_EQ(S("abc")->rangeOfString(S("x")).location, NSNotFound);
    EXPECT_STREQ(S("hello world")->capitalizedString()->UTF8String(), "Hello world");
    EXPECT_STREQ(S("\xC3\x84"
                   "B")
                     ->lowercaseString()
                     ->UTF8String(),
                 "\xC3\x84"
                 "b");
    EXPECT_EQ(S("123456789")->doubleValue(), 123456792.0);
    EXPECT_EQ(S("  12abc")->intValue(), 12);
    EXPECT_EQ(S("abc")->intValue(), 0);
    EXPECT_EQ(S("B")->compare(S("a")), -1);
    EXPECT_EQ(S("")->compare(S("a")), -1);
    EXPECT_EQ(S("a")->compare(S("a")), 0);
}

TEST(String, MutableStringRebuildsItsView) {
    Ref<NSMutableString> s = NSMutableString::stringWithUTF8String("cd");
    EXPECT_EQ(s->length(), 2u);
    s->appendString(S("ab"));
    EXPECT_EQ(s->length(), 4u);
    s->appendFormat("%d", 42);
    EXPECT_STREQ(s->UTF8String(), "cdab42");
    Ref<NSObject> c = s->copy();
    EXPECT_NE(c.get(), s.get());
    Ref<NSString> immutable = S("x");
    EXPECT_EQ(immutable->copy().get(), immutable.get());
}

TEST(String, Cp1250CoversTheCodePage) {
    // Czech, Polish and German letters map to their code page bytes.
    EXPECT_EQ(S("\xC5\x99\xC5\x82\xC3\xA4\xE2\x82\xAC")->cp1250Bytes(), "\xF8\xB3\xE4\x80");
    EXPECT_EQ(S("A\xE4\xB8\xAD")->cp1250Bytes(), "A?"); // a CJK character is not in it
}

TEST(Number, TextFormsAndTruthiness) {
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
    EXPECT_FALSE(NSNumber::numberWithInt(2)->boolValue());
    EXPECT_TRUE(NSNumber::numberWithBool(true)->boolValue());
    EXPECT_TRUE(NSNumber::numberWithInt(1)->isEqual(NSNumber::numberWithDouble(1.0)));
    EXPECT_FALSE(NSNumber::numberWithInt(1)->isEqual(S("1")));
    EXPECT_EQ(NSNumber::numberWithDouble(-3.9)->intValue(), -3);
    EXPECT_EQ(NSNumber::numberWithDouble(5e9)->hash(), static_cast<uint32_t>(5000000000LL));
    EXPECT_EQ(NSNumber::numberWithInt(3)->compare(S("2.5")), 1);
}

} // namespace
