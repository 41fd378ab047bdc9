/*
 * Checks cutting text apart and putting it back together: trimming, splitting, joining words,
 * character sets and the scanner. Most tests walk a table of inputs with the exact expected output
 * and print the failing input. Split results pass through texts() so that they compare as plain
 * strings. The sets and the scanner work in UTF-16 units while the literals are UTF-8 bytes, so
 * positions beyond ASCII differ from byte offsets. The scanner test is one long sequence in which
 * each step starts where the previous one left the location.
 */
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableCharacterSet.h"
#include "foundation/NSScanner.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

// Copies an array's elements in order, so one comparison checks the number of pieces, their order
// and their text, empty pieces included.
std::vector<std::string> texts(NSArray* a) {
    std::vector<std::string> out;
    for (NSObject* o : *a)
        out.push_back(o->description()->stdString());
    return out;
}

using Pieces = std::vector<std::string>;

TEST(TextUtilities, TrimDropsBlanksAtBothEnds) {
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {" \t x y \r\n", "x y"},    {"   ", ""}, {"", ""}, {"x", "x"}, {"\n\nab", "ab"},
        {"a\xC2\xA0", "a\xC2\xA0"}, // NBSP is no blank
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(c.text)->trim()->stdString(), c.trimmed) << c.text;
}

// A blank at the start opens no empty piece, while one at the end closes a piece and leaves an
// empty last one: " a" gives one piece, "a " gives two.
TEST(TextUtilities, SplitAtBlanksKeepsEmptyPieces) {
    struct Case {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"a  b", {"a", "", "b"}},
        {"", {""}},
        {"a", {"a"}},
        {" a", {"a"}}, // the first character never separates
        {"a ", {"a", ""}},
        {"a\tb\nc\rd", {"a", "b", "c", "d"}},
        {"2008-05-05 09:07:03 +0100", {"2008-05-05", "09:07:03", "+0100"}},
        {"\xC5\x99\xC3\xAD \xE2\x82\xAC", {"\xC5\x99\xC3\xAD", "\xE2\x82\xAC"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(S(c.text)->split()), c.pieces) << c.text;
}

// Two entry points must agree: the string of separators counts as a set of single characters, not
// as one long separator, so "a;b,c" splits at both marks of ",;". In the last row the final letter
// of the name is itself a separator; the blank between it and the slash is trimmed to an empty
// piece, and " IT" becomes "IT".
TEST(TextUtilities, SplitByAnySetTrimsEachPiece) {
    struct Case {
        const char* text;
        const char* separators;
        Pieces pieces;
    } cases[] = {
        {"a:b:", ":", {"a", "b", ""}},
        {",a", ",", {",a"}},
        {"a , b", ",", {"a", "b"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"x", "", {"x"}},
        // Separators beyond ASCII go through the UTF-16 view.
        {"a\xE2\x82\xAC"
         "b\xE2\x82\xAC",
         "\xE2\x82\xAC",
         {"a", "b", ""}},
        {"Ji\xC5\x99\xC3\xAD / IT", "/\xC3\xAD", {"Ji\xC5\x99", "", "IT"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(S(c.text)->componentsSeparatedByString(S(c.separators))), c.pieces)
            << c.text << " at " << c.separators;
        EXPECT_EQ(texts(S(c.text)->splitBy(
                      NSCharacterSet::characterSetWithCharactersInString(S(c.separators)))),
                  c.pieces)
            << c.text << " at " << c.separators;
    }
    // Without a set nothing separates, yet the single piece is still trimmed.
    EXPECT_EQ(texts(S(" a b ")->splitBy(nullptr)), Pieces{"a b"});
}

// Whether a blank is placed depends on both neighbours: a comma takes one after it but none
// before, an opening bracket takes none after it, and "?" takes none on either side, so "a", "?",
// "b" gives "a?b".
TEST(TextUtilities, JoiningWordsPlacesBlanksAroundPunctuation) {
    struct Case {
        std::vector<const char*> words;
        const char* omit;
        const char* sentence;
    } cases[] = {
        {{"Are", "you", "sure", "?"}, nullptr, "Are you sure?"},
        {{"(", "a", ")"}, nullptr, "(a)"},
        {{"a", "(b)"}, nullptr, "a (b)"},
        {{"a", "?", "b"}, nullptr, "a?b"},
        {{"one", ",", "two", "."}, nullptr, "one, two."},
        {{"[", "x", "]", "y"}, nullptr, "[x] y"},
        {{"a", "-", "b", "-"}, "-", "a b"},
        {{}, nullptr, ""},
    };
    for (const Case& c : cases) {
        Ref<NSMutableArray> words = NSMutableArray::array();
        for (const char* w : c.words)
            words->addObject(S(w));
        // Words equal to the omitted text vanish together with their blanks: "a", "-", "b", "-"
        // gives "a b" with a single blank and none at the end.
        Ref<NSString> joined = c.omit ? NSString::stringWithArray_omit(words, S(c.omit))
                                      : NSString::stringWithArray(words);
        EXPECT_EQ(joined->stdString(), c.sentence);
    }
    // A null array joins to an empty string, not to null.
    EXPECT_EQ(NSString::stringWithArray(nullptr)->stdString(), "");
}

TEST(CharacterSet, MembersAreUtf16Units) {
    Ref<NSCharacterSet> euro =
        NSCharacterSet::characterSetWithCharactersInString(S("\xE2\x82\xAC"));
    EXPECT_TRUE(euro->characterIsMember(0x20AC));
    // A euro sign narrowed to one byte could turn into a question mark; the set must keep the full
    // unit.
    EXPECT_FALSE(euro->characterIsMember('?'));
    EXPECT_FALSE(euro->isAsciiOnly());

    Ref<NSCharacterSet> blanks = NSCharacterSet::whitespaceAndNewlineCharacterSet();
    for (char16_t c : {u' ', u'\t', u'\n', u'\r'})
        EXPECT_TRUE(blanks->characterIsMember(c));
    for (char16_t c : {u'\f', u'\v', u'\u00A0', u'x'})
        EXPECT_FALSE(blanks->characterIsMember(c));

    // A set made by plain init starts empty and grows in place. The second call must add to the
    // first one's letters, and it also takes the set beyond ASCII.
    Ref<NSMutableCharacterSet> grown = NSMutableCharacterSet::alloc()->init();
    EXPECT_FALSE(grown->characterIsMember('a'));
    grown->addCharactersInString(S("ab"));
    grown->addCharactersInString(S("\xC4\x8D"));
    EXPECT_TRUE(grown->characterIsMember('b'));
    EXPECT_TRUE(grown->characterIsMember(0x010D));
    EXPECT_FALSE(grown->characterIsMember('c'));
    // A null string gives an empty set, so even unit 0 is no member.
    EXPECT_FALSE(NSCharacterSet::characterSetWithCharactersInString(nullptr)->characterIsMember(0));
}

TEST(Scanner, ScansRunsOfMembersAndNonMembers) {
    Ref<NSCharacterSet> letters =
        NSCharacterSet::characterSetWithCharactersInString(S("abcdefghijklmnopqrstuvwxyz"));
    Ref<NSString> text = S("abc123");
    Ref<NSScanner> scanner = NSScanner::scannerWithString(text);
    EXPECT_EQ(scanner->string(), text.get());
    EXPECT_EQ(scanner->scanLocation(), 0u);

    // The location moves only when a scan finds something: "abc" takes it from 0 to 3, the failed
    // scan for letters leaves it at 3, and "123" takes it to 6.
    Ref<NSString> out;
    EXPECT_TRUE(scanner->scanCharactersFromSet_intoString(letters, &out));
    EXPECT_EQ(out->stdString(), "abc");
    EXPECT_EQ(scanner->scanLocation(), 3u);

    // Preset so that the check below proves that a failed scan overwrites the output with an empty
    // string and does not leave the old text standing.
    out = S("stale");
    EXPECT_FALSE(scanner->scanCharactersFromSet_intoString(letters, &out));
    EXPECT_EQ(out->stdString(), "");
    EXPECT_EQ(scanner->scanLocation(), 3u);

    EXPECT_TRUE(scanner->scanUpToCharactersFromSet_intoString(letters, &out));
    EXPECT_EQ(out->stdString(), "123");
    EXPECT_EQ(scanner->scanLocation(), 6u);
    EXPECT_TRUE(scanner->isAtEnd());

    out = S("stale");
    EXPECT_FALSE(scanner->scanUpToCharactersFromSet_intoString(letters, &out));
    EXPECT_EQ(out->stdString(), "");
    // The output is optional, both when the scan fails, as here, and when it succeeds below.
    EXPECT_FALSE(scanner->scanCharactersFromSet_intoString(letters, nullptr));

    // The location may be moved back. From 1 the letters "bc" are read, ending at 3 again.
    scanner->setScanLocation(1);
    EXPECT_TRUE(scanner->scanCharactersFromSet_intoString(letters, nullptr));
    EXPECT_EQ(scanner->scanLocation(), 3u);
    scanner->setScanLocation(100); // past the end: nothing to read
    EXPECT_FALSE(scanner->scanUpToCharactersFromSet_intoString(letters, &out));
    EXPECT_EQ(out->stdString(), "");
}

TEST(Scanner, SkipsNothingAndCountsUtf16Units) {
    Ref<NSCharacterSet> blanks = NSCharacterSet::whitespaceAndNewlineCharacterSet();
    Ref<NSScanner> scanner =
        NSScanner::scannerWithString(S(" \xC4\x8D\xE2\x82\xAC\xF0\x9D\x84\x9E x"));
    // Setting the characters to skip has no effect on scanning: the scan right below fails at
    // location 0 because the leading blank still stands there.
    scanner->setCharactersToBeSkipped(blanks);
    Ref<NSString> out;
    EXPECT_FALSE(scanner->scanUpToCharactersFromSet_intoString(blanks, &out)); // blank not skipped
    EXPECT_TRUE(scanner->scanCharactersFromSet_intoString(blanks, &out));
    EXPECT_TRUE(scanner->scanUpToCharactersFromSet_intoString(blanks, &out));
    EXPECT_EQ(out->stdString(), "\xC4\x8D\xE2\x82\xAC\xF0\x9D\x84\x9E");
    EXPECT_EQ(scanner->scanLocation(), 5u); // blank, two units, a surrogate pair

    Ref<NSScanner> empty = NSScanner::scannerWithString(S(""));
    EXPECT_FALSE(empty->scanUpToCharactersFromSet_intoString(blanks, &out));
    EXPECT_EQ(out->stdString(), "");
    // A scanner on a null string behaves like one on an empty string: the scan fails and the
    // output is emptied.
    Ref<NSScanner> none = NSScanner::scannerWithString(nullptr);
    EXPECT_FALSE(none->scanUpToCharactersFromSet_intoString(blanks, &out));
    EXPECT_EQ(out->stdString(), "");
}

} // namespace
