// LXListParser: turns a text in the parenthesised list syntax into nested
// arrays of strings (words) and arrays (lists).
//
// A word is any run of characters up to the next blank or ")"; there is no
// quoting and no escaping. The parser owns its scanner and reads from its
// current position on, so successive parse calls read successive lists.
// One thread at a time; the shared character sets are made once.
#pragma once

#include "foundation/NSMutableArray.h"

#include <string>

class NSScanner;
class NSString;

class LXListParser : public NSObject {
    QEL_CLASS(LXListParser, NSObject)
public:
    LXListParser();
    ~LXListParser() override;

    static Ref<LXListParser> listParserWithString(NSString* text);
    // A parser at position 0 of text (an absent text reads as empty).
    Ref<LXListParser> initWithString(NSString* text);

    // The next top-level list, or nothing on a syntax error: "'(' expected"
    // when no "(" comes first, "identifier(s) or ')'" once per list still
    // open when the text ends. Text after the closing ")" is left unread.
    [[nodiscard]] Ref<NSMutableArray> parse() { return parse(true); }
    // One list; with false the "(" has been consumed already.
    [[nodiscard]] Ref<NSMutableArray> parse(bool expectOpening);

    // Lists nested deeper than this are refused ("lists nested too deeply"
    // once, nothing returned): the compiled form could not hold them, and
    // unbounded nesting would exhaust the stack.
    static constexpr uint32_t kMaxDepth = 256;

    // A parse result written back in the list syntax: words as they are,
    // lists in parentheses, items separated by single blanks.
    static std::string textOfList(NSObject* value);

    // Where the next parse starts, in UTF-16 units.
    uint32_t scanLocation() const;

private:
    Ref<NSMutableArray> parseList(bool expectOpening, uint32_t depth);

    Ref<NSScanner> scanner_;
    bool tooDeep_ = false;
};
