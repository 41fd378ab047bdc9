/*
 * Makes a one-page PDF through libharu. begin has to succeed first: it creates the document and
 * page and fills the font table. After that setFontFile_size and textOut are called in turn, and
 * saveToFile ends the work. Library errors arrive in a callback that sets one flag, which each
 * later step tests before it touches the document.
 */
#include "actions/Q3PDFReport.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <hpdf.h>

#include <cstring>

QEL_DEFINE_CLASS(Q3PDFReport)

namespace {

// Every report loads all eight, in this order: regular then bold per family.
struct FontFile {
    const char* family;
    const char* regular;
    const char* bold;
};
// The order fixes the slots in fonts_: begin fills them in this order and fontSlot computes them
// from it. Another family also needs a larger fonts_ and a higher loop limit in fontSlot.
constexpr FontFile kFamilies[] = {
    {"Arial", "fonts/arial.ttf", "fonts/arialbold.ttf"},
    {"Times New Roman", "fonts/times.ttf", "fonts/timesbold.ttf"},
    {"Tahoma", "fonts/tahoma.ttf", "fonts/tahomabold.ttf"},
    {"Verdana", "fonts/verdana.ttf", "fonts/verdanabold.ttf"},
};
constexpr const char* kEncoding = "CP1250";

// Compares the text, not the pointer. "fonts/tahomabold.ttf" is the bold cut of entry 2, so its
// slot is 2 * 2 + 1 = 5.
int fontSlot(const char* file) {
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(file, kFamilies[i].regular) == 0) return 2 * i;
        if (std::strcmp(file, kFamilies[i].bold) == 0) return 2 * i + 1;
    }
    return -1;
}

} // namespace

Q3PDFReport::Q3PDFReport() = default;

Q3PDFReport::~Q3PDFReport() {
    // The page and the fonts belong to the document and go with it, so they are not freed
    // separately.
    if (doc_) HPDF_Free(static_cast<HPDF_Doc>(doc_));
}

void Q3PDFReport::errorHandler(unsigned long errorNo, unsigned long detailNo, void* userData) {
    // This is the pointer begin gave to HPDF_New, so the report has to stay at its address while
    // the document lives.
    auto* report = static_cast<Q3PDFReport*>(userData);
    // One line per report: later calls on a failed document only repeat it.
    if (report->failed_) return;
    report->failed_ = true;
    LogMessage("ERROR: error_no=%04X, detail_no=%u", static_cast<unsigned>(errorNo),
               static_cast<unsigned>(detailNo));
}

bool Q3PDFReport::check() {
    return !failed_;
}

const char* Q3PDFReport::fontFileForFamily_cut(const std::string& family, Cut cut) {
    for (const FontFile& f : kFamilies)
        if (family == f.family) return cut == Cut::Regular ? f.regular : f.bold;
    return nullptr;
}

bool Q3PDFReport::begin() {
    HPDF_Doc doc = HPDF_New(&Q3PDFReport::errorHandler, this);
    if (!doc) {
        LogMessage("error: cannot create PdfDoc object");
        // Without a document no handler can be relied on to set the flag, so it is set by hand.
        failed_ = true;
        return false;
    }
    // Stored before the steps that can fail, so the destructor frees the document after an early
    // return too.
    doc_ = doc;
    HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
    if (!check()) return false;
    HPDF_Page page = HPDF_AddPage(doc);
    if (!check() || !page) return false;
    page_ = page;
    width_ = HPDF_Page_GetWidth(page);
    height_ = HPDF_Page_GetHeight(page);
    int slot = 0;
    for (const FontFile& f : kFamilies) {
        for (const char* file : {f.regular, f.bold}) {
            const char* name = HPDF_LoadTTFontFromFile(doc, file, HPDF_TRUE);
            if (!check() || !name) return false;
            HPDF_Font font = HPDF_GetFont(doc, name, kEncoding);
            if (!check() || !font) return false;
            // Runs from 0 to 7, regular before bold, matching fontSlot.
            fonts_[slot++] = font;
        }
    }
    return true;
}

bool Q3PDFReport::setFontFile_size(const char* fontFile, float size) {
    if (failed_ || !page_ || !fontFile) return false;
    int slot = fontSlot(fontFile);
    if (slot < 0) return false;
    // The font stays selected on the page for later textOut calls, and libharu needs one before it
    // can place text.
    HPDF_Page_SetFontAndSize(static_cast<HPDF_Page>(page_), static_cast<HPDF_Font>(fonts_[slot]),
                             size);
    return check();
}

bool Q3PDFReport::textOut(float x, float y, const char* bytes) {
    if (failed_ || !page_ || !bytes) return false;
    auto page = static_cast<HPDF_Page>(page_);
    // libharu takes text only between begin and end. Closing the block in each call lets the next
    // call open its own; after an error it may stay open, since the report accepts no further
    // work.
    HPDF_Page_BeginText(page);
    if (!check()) return false;
    HPDF_Page_TextOut(page, x, y, bytes);
    if (!check()) return false;
    HPDF_Page_EndText(page);
    return check();
}

bool Q3PDFReport::saveToFile(NSString* path) {
    if (failed_ || !doc_ || !path) return false;
    // A failed save also sets the flag, so the same report can't be saved again under another
    // path.
    HPDF_SaveToFile(static_cast<HPDF_Doc>(doc_), path->UTF8String());
    return check();
}
