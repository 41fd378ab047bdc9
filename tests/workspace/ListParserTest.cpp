/*
 * Checks LXListParser by turning each result back into list text and comparing it with the
 * expected text. The table test runs one new parser per input and also compares what is printed to
 * standard output, since a failed parse is expected to return null and print its reason. The
 * remaining tests cover repeated calls on one parser, words beyond ASCII and the nesting limit.
 */
#include "foundation/NSArray.h"
#include "foundation/NSString.h"
#include "workspace/LXListParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The parse result in list syntax again, with single blanks, so a whole
// nesting compares as one text; "null" for a failed parse.
std::string show(NSObject* value) {
    // An empty list is an object and shows as "()", so it stays distinct from a failed parse.
    if (!value) return "null";
    // Quotes inside a word are not escaped: the word y:'z' shows as 'y:'z''.
    if (auto* s = as<NSString>(value)) return "'" + s->stdString() + "'";
    std::string out = "(";
    bool first = true;
    for (NSObject* item : *as<NSArray>(value)) {
        if (!first) out += " ";
        out += show(item);
        first = false;
    }
    return out + ")";
}

std::string parseOnce(const std::string& text) {
    Ref<LXListParser> parser =
        LXListParser::listParserWithString(NSString::stringWithStdString(text));
    return show(parser->parse());
}

struct Case {
    const char* text;
    const char* expected;
    const char* log;
};

class ListParserTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListParserTest, ParsesAndLogs) {
    const Case& c = GetParam();
    // The capture must end before the checks below, because gtest prints its own failure messages
    // to standard output.
    testing::internal::CaptureStdout();
    std::string result = parseOnce(c.text);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected) << c.text;
    EXPECT_EQ(log, c.log) << c.text;
}

// A missing ")" is reported once for each list still open: "(a (b" gives two lines, "((((" four,
// and "(a (b) c" one because (b) is closed. The literals are split after \xA0 because the
// following d would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ListParserTest,
    ::testing::Values(Case{"(a (b c) (d))", "('a' ('b' 'c') ('d'))", ""}, Case{"()", "()", ""},
                      Case{"(())", "(())", ""},
                      // Every blank kind between items is skipped alike.
                      Case{" \t\r\n( a\t\t(b\r\nc )\n(d)\r)", "('a' ('b' 'c') ('d'))", ""},
                      // "(" opens a list only at the start of an item; the last ")" is
                      // trailing text.
                      Case{"(a(b c))", "('a(b' 'c')", ""},
                      // Words keep quotes, commas, colons and equal signs.
                      Case{"(#x=1,y:'z' \"q\")", "('#x=1,y:'z'' '\"q\"')", ""},
                      // Form feed and non-breaking space are word characters.
                      Case{"(a\fb c\xC2\xA0"
                           "d)",
                           "('a\fb' 'c\xC2\xA0"
                           "d')",
                           ""},
                      Case{"(a) trailing ) text (", "('a')", ""},
                      Case{"x (a)", "null", "'(' expected\n"}, Case{"", "null", "'(' expected\n"},
                      Case{"   \n", "null", "'(' expected\n"},
                      Case{"(a (b", "null", "identifier(s) or ')'\nidentifier(s) or ')'\n"},
                      Case{"((((", "null",
                           "identifier(s) or ')'\nidentifier(s) or ')'\nidentifier(s) or ')'\n"
                           "identifier(s) or ')'\n"},
                      Case{"(a (b) c", "null", "identifier(s) or ')'\n"}));

TEST(ListParser, SuccessiveParsesReadSuccessiveLists) {
    Ref<LXListParser> parser =
        LXListParser::listParserWithString(NSString::stringWithStdString("(a) (b)"));
    // The parser keeps its position, so the second call starts after "(a)" and the third finds no
    // list left.
    EXPECT_EQ(show(parser->parse()), "('a')");
    EXPECT_EQ(show(parser->parse()), "('b')");
    testing::internal::CaptureStdout();
    EXPECT_EQ(show(parser->parse()), "null");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "'(' expected\n");
}

TEST(ListParser, UnicodeWordsKeepEveryCharacter) {
    EXPECT_EQ(parseOnce("(ünits 😀x)"), "('ünits' '😀x')");
}

TEST(ListParser, NestingIsBoundedInsteadOfExhaustingTheStack) {
    auto nested = [](size_t levels) {
        return std::string(levels, '(') + "x" + std::string(levels, ')');
    };
    // At the limit the result is still a list; four characters are enough to tell it from "null".
    EXPECT_EQ(parseOnce(nested(LXListParser::kMaxDepth)).substr(0, 4), "((((");
    // The first value pins the exact limit, the second is deep enough to endanger the stack if
    // recursion went unchecked.
    for (size_t levels : {size_t(LXListParser::kMaxDepth) + 1, size_t(1000000)}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(parseOnce(nested(levels)), "null");
        // Printed once, not once per open list as with a missing ")".
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "lists nested too deeply\n");
    }
}

} // namespace
