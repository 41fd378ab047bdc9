// Q3ReportLayout: a report layout file read into its printable elements.
//
// The layout is an XML document whose root element holds "label" and
// "field" elements with posx, posy, fontfamily and fontsize attributes and
// a text content (a fixed text or a field key). Reading uses libxml2 without
// options. Immutable once read; any thread.
#pragma once

#include "foundation/NSObject.h"

#include <string>
#include <vector>

class NSString;

class Q3ReportLayout : public NSObject {
    QEL_CLASS(Q3ReportLayout, NSObject)
public:
    enum class Kind { Label, Field };
    struct Element {
        Kind kind = Kind::Label;
        std::string text;       // the label text or the field key (UTF-8)
        bool hasText = false;   // an element without content prints nothing
        int posx = 0;           // layout units; 0 when missing
        int posy = 0;           // layout units; 0 when missing
        std::string fontFamily; // empty when missing
        int fontSize = 0;       // leading decimal integer; 0 when missing
    };

    // The label and field elements among the children of the document's
    // first node, in document order (none when that node is not the root
    // element, e.g. a leading comment). Nothing, with the log line
    // "cannot parse XML", when the file does not parse.
    static Ref<Q3ReportLayout> layoutWithContentsOfFile(NSString* path);
    // The same from text in memory, for callers that hold it.
    static Ref<Q3ReportLayout> layoutWithText(const std::string& text);

    const std::vector<Element>& elements() const { return elements_; }

    // The attribute's leading decimal integer (optional sign), 0 when the
    // text is missing or does not start with one.
    static int leadingInteger(const char* text);

private:
    // Takes over and frees a parsed document (an xmlDoc); nothing for none.
    static Ref<Q3ReportLayout> layoutWithDocument(void* document);

    std::vector<Element> elements_;
};
