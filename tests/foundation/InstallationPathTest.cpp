// Names and paths from outside text: which are words, which paths stay in
// the installation.
#include "foundation/InstallationPath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Letters are judged as decoded characters, not bytes, so accented ones pass while a lookalike
// slash, a direction override and malformed UTF-8 do not. The length limit sits between 100 and
// 101.
TEST(InstallationPath, AWordIsLettersDigitsUnderscoresAndDashes) {
    struct Case {
        std::string name;
        bool word;
    } cases[] = {
        {"contacts", true},
        {"open_contacts", true},
        {"orders-due", true},
        {"customerView", true},
        {"_seen_", true},
        {"\xC3\xBCnits", true},                          // ünits
        {"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", true}, // Czech letters
        {"", false},
        {"..", false},
        {"../../planted", false},
        {"a/b", false},
        {"/tmp/x", false},
        {"with blank", false},
        {"dot.ted", false},
        {"tab\there", false},
        {"a\xE2\x88\x95_b", false}, // a division slash among letters
        {"\xE2\x80\xAErtl", false}, // a right-to-left override
        {"bad\xC3", false},         // cut UTF-8
        {"\xC0\xAF", false},        // an overlong "/"
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
    };
    // The reason is empty exactly when the name is a word, so the two functions cannot drift
    // apart.
    for (const Case& c : cases) {
        EXPECT_EQ(InstallationPath::isWord(c.name), c.word) << c.name;
        EXPECT_EQ(InstallationPath::whyNoWord(c.name).empty(), c.word) << c.name;
    }
    EXPECT_EQ(InstallationPath::whyNoWord("a/b"), "holds '/'");
    EXPECT_EQ(InstallationPath::whyNoWord(""), "is empty");
}

// Only a whole component ".." counts: "export/..csv" passes, but "a/.." is refused although it
// would lead back to the start. The explicit length 10 keeps the NUL and the b after it in the
// string; without it the case would be plain "export/a".
TEST(InstallationPath, APathStaysInsideWhenRelativeWithoutDotDot) {
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {"export/list.csv", true},
        {"export/sub/list.csv", true},
        {"export/..csv", true},
        {"export//x.csv", true},
        {"export/../x", false},
        {"..", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"", false},
        {std::string("export/a\0b", 10), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstallationPath::staysInside(c.path), c.inside) << c.path;
}

} // namespace
