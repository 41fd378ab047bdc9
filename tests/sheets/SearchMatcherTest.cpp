// The quick search's matching: folding of case and accents, words, and the
// empty query.
#include "sheets/Q3SearchMatcher.h"

#include <gtest/gtest.h>

TEST(SearchMatcherTest, MatchesEveryWordWithoutCaseOrAccents) {
    struct Case {
        const char* query;
        const char* text;
        bool matches;
    } cases[] = {
        {"", "anything", true},
        {"   ", "", true},
        {"ann", "Anna Novak", true},
        {"ANN", "anna novak", true},
        {"novak", "Anna Novák", true},
        {"NOVÁK", "anna novak", true},
        {"zlutoucky kun", "Příliš žluťoučký kůň", true},
        {"zluty", "Příliš žluťoučký kůň", false},
        {"žluťoučký", "ZLUTOUCKY", true},
        {"lodz", "Łódź", true},
        {"strasse", "Hauptstraße 5", true},
        {"cafe", "Cafe\xCC\x81 Noir", true}, // e followed by a combining acute
        {"ﬁle", "profile", true},            // the fi ligature is two letters
        // Every word, anywhere and in any order.
        {"brno anna", "Anna Novak Brno", true},
        {"anna  \t brno", "Anna Novak Brno", true},
        {"anna praha", "Anna Novak Brno", false},
        {"annab", "Anna Novak", false},
        {"20.1", "20.12.2008", true},
        {"x", "", false},
    };
    for (const Case& c : cases) {
        Q3SearchMatcher matcher(c.query);
        EXPECT_EQ(matcher.matches(c.text), c.matches) << c.query << " in " << c.text;
        EXPECT_EQ(matcher.matchesFolded(Q3SearchMatcher::fold(c.text)), c.matches) << c.query;
    }
    EXPECT_TRUE(Q3SearchMatcher("").isEmpty());
    EXPECT_TRUE(Q3SearchMatcher(" \t ").isEmpty());
    EXPECT_FALSE(Q3SearchMatcher("a").isEmpty());
}

TEST(SearchMatcherTest, FoldsToPlainLowerCase) {
    EXPECT_EQ(Q3SearchMatcher::fold("Ánně Šťastné"), "anne stastne");
    EXPECT_EQ(Q3SearchMatcher::fold("PLAIN text 42"), "plain text 42");
    // Invalid bytes do not stop the rest from being folded.
    EXPECT_NE(Q3SearchMatcher::fold("\xFF"
                                    "ABC")
                  .find("abc"),
              std::string::npos);
}

TEST(SearchMatcherTest, TheLatinTableAgreesWithFullFolding) {
    // A character beyond the table sends the whole text the long way.
    const std::string far = "\xE4\xB8\xAD";
    for (char32_t point = 0xC0; point < 0x180; ++point) {
        std::string letter = {static_cast<char>(0xC0 | (point >> 6)),
                              static_cast<char>(0x80 | (point & 0x3F))};
        EXPECT_EQ(Q3SearchMatcher::fold(letter) + far, Q3SearchMatcher::fold(letter + far))
            << std::hex << static_cast<unsigned>(point);
    }
}
