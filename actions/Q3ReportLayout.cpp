/*
 * Turns the label and field elements of an XML report layout into a flat list of plain values.
 * Both public factories parse with libxml2 and hand the tree to layoutWithDocument, which has
 * collect copy the elements out and then frees the tree. The finished layout therefore holds no
 * pointer into libxml2 memory.
 */
#include "actions/Q3ReportLayout.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <climits>
#include <cstring>

QEL_DEFINE_CLASS(Q3ReportLayout)

namespace {

// xmlGetProp returns an allocated copy, so it is freed here once the text is in a std::string. A
// missing attribute and an empty one both come back as an empty string.
std::string attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::string();
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// The label and field elements among the children of the document's first
// node; anything before the root element (a comment, a processing
// instruction) takes the root's place, and then nothing is found.
void collect(xmlDoc* doc, std::vector<Q3ReportLayout::Element>& out) {
    xmlNode* first = doc->children;
    // Looks at direct children only: a label nested in another element gets no entry of its own.
    for (xmlNode* node = first ? first->children : nullptr; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const char* name = reinterpret_cast<const char*>(node->name);
        Q3ReportLayout::Element element;
        if (std::strcmp(name, "label") == 0)
            element.kind = Q3ReportLayout::Kind::Label;
        else if (std::strcmp(name, "field") == 0)
            element.kind = Q3ReportLayout::Kind::Field;
        else
            continue;
        if (xmlChar* content = xmlNodeGetContent(node)) {
            element.text = reinterpret_cast<const char*>(content);
            xmlFree(content);
        }
        // Blanks count as text, so a label holding a single space has hasText set.
        element.hasText = !element.text.empty();
        element.posx = Q3ReportLayout::leadingInteger(attribute(node, "posx").c_str());
        element.posy = Q3ReportLayout::leadingInteger(attribute(node, "posy").c_str());
        element.fontFamily = attribute(node, "fontfamily");
        element.fontSize = Q3ReportLayout::leadingInteger(attribute(node, "fontsize").c_str());
        out.push_back(std::move(element));
    }
}

} // namespace

// Skips leading white space, takes one sign and stops at the first character that is not a digit:
// " -12pt" gives -12, "pt12" gives 0.
int Q3ReportLayout::leadingInteger(const char* text) {
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        // Clamping after each digit also keeps the next multiplication by ten within long long,
        // however many digits follow. A huge negative number ends at -INT_MAX.
        if (value > INT_MAX) value = INT_MAX; // huge numbers saturate
    }
    return static_cast<int>(negative ? -value : value);
}

Ref<Q3ReportLayout> Q3ReportLayout::layoutWithDocument(void* document) {
    auto* doc = static_cast<xmlDoc*>(document);
    if (!doc) {
        LogMessage("cannot parse XML");
        return {};
    }
    Ref<Q3ReportLayout> layout = alloc();
    collect(doc, layout->elements_);
    xmlFreeDoc(doc);
    return layout;
}

Ref<Q3ReportLayout> Q3ReportLayout::layoutWithContentsOfFile(NSString* path) {
    // A null path takes the same way as a failed parse: the log line and an empty Ref.
    return layoutWithDocument(path ? xmlReadFile(path->UTF8String(), nullptr, 0) : nullptr);
}

Ref<Q3ReportLayout> Q3ReportLayout::layoutWithText(const std::string& text) {
    return layoutWithDocument(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0));
}
