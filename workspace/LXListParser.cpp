/*
 * Reads nested lists by recursive descent over one NSScanner, whose position is the cursor shared
 * by all levels. parse() clears the depth flag and starts parseList() at depth 0; the level that
 * meets a nested "(" consumes it before recursing, and the nested level consumes its own ")".
 * textOfList() goes the other way, from arrays back to text.
 */
#include "workspace/LXListParser.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSCharacterSet.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSScanner.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(LXListParser)

namespace {

// Made once, only read afterwards.
NSCharacterSet* delimiters() {
    // "(" is not among the delimiters, so it opens a list only where an item starts: "(a(b)" is
    // one list holding the word "a(b".
    static NSCharacterSet* const set =
        NSCharacterSet::characterSetWithCharactersInString(NSSTR(") \t\r\n")).leak();
    return set;
}

NSCharacterSet* blanks() {
    static NSCharacterSet* const set = NSCharacterSet::whitespaceAndNewlineCharacterSet().leak();
    return set;
}

NSCharacterSet* nothing() {
    static NSCharacterSet* const set =
        NSCharacterSet::characterSetWithCharactersInString(NSSTR("")).leak();
    return set;
}

} // namespace

LXListParser::LXListParser() = default;
LXListParser::~LXListParser() = default;

Ref<LXListParser> LXListParser::listParserWithString(NSString* text) {
    return alloc()->initWithString(text);
}

Ref<LXListParser> LXListParser::initWithString(NSString* text) {
    scanner_ = NSScanner::scannerWithString(text ? text : NSSTR(""));
    scanner_->setCharactersToBeSkipped(nothing());
    return Ref<LXListParser>(this);
}

uint32_t LXListParser::scanLocation() const {
    return scanner_ ? scanner_->scanLocation() : 0;
}

Ref<NSMutableArray> LXListParser::parse(bool expectOpening) {
    tooDeep_ = false;
    return parseList(expectOpening, 0);
}

Ref<NSMutableArray> LXListParser::parseList(bool expectOpening, uint32_t depth) {
    if (!scanner_) return {};
    // Depths 0 to 255 are accepted, which makes 256 nested lists; the next one is refused.
    if (depth >= kMaxDepth) {
        if (!tooDeep_) LogWarning("lists nested too deeply");
        tooDeep_ = true;
        return {};
    }
    NSScanner* scanner = scanner_.get();
    NSString* text = scanner->string();
    auto at = [&](char16_t c) {
        // The end test comes first so that no character is read past the text.
        return !scanner->isAtEnd() && text->characterAtIndex(scanner->scanLocation()) == c;
    };
    auto step = [&] { scanner->setScanLocation(scanner->scanLocation() + 1); };
    Ref<NSString> run;
    auto skipBlanks = [&] { scanner->scanCharactersFromSet_intoString(blanks(), &run); };

    Ref<NSMutableArray> result = NSArray::arrayWithCapacity(10);
    if (expectOpening) {
        skipBlanks();
        if (!at(u'(')) {
            LogWarning("'(' expected");
            return {};
        }
        step();
    }
    // A nested list fails only at the end of the text; the enclosing lists
    // then fail too, each with its own line.
    bool nestedFailed = false;
    // For "(a (b c) d)" the loop adds "a", recurses at the inner "(" and adds the array of "b" and
    // "c", then adds "d" and stops at the last ")".
    for (;;) {
        skipBlanks();
        if (at(u'(')) {
            step();
            Ref<NSMutableArray> nested = parseList(false, depth + 1);
            // Unwinds all levels at once; otherwise the enclosing lists would go on reading after
            // the refusal.
            if (tooDeep_) return {};
            if (nested)
                result->addObject(std::move(nested));
            else
                nestedFailed = true;
            continue;
        }
        Ref<NSString> word;
        // Blanks are already skipped, so no word here means ")" or the end of the text; the check
        // after the loop tells which.
        if (!scanner->scanUpToCharactersFromSet_intoString(delimiters(), &word)) break;
        result->addObject(std::move(word));
    }
    skipBlanks();
    if (at(u')')) {
        step();
        if (nestedFailed) return {};
        return result;
    }
    LogWarning("identifier(s) or ')'");
    return {};
}

std::string LXListParser::textOfList(NSObject* value) {
    auto* list = as<NSArray>(value);
    // A null value gives an empty text, while an empty list gives "()".
    if (!list) return value ? value->description()->stdString() : std::string();
    std::string out = "(";
    for (uint32_t i = 0; i < list->count(); ++i) {
        if (i) out += " ";
        out += textOfList(list->objectAtIndex(i));
    }
    return out + ")";
}
