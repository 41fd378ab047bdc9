// Q3PDFReport: one single-page PDF document being made with libharu: the
// page, the eight report fonts embedded with the "CP1250" encoding, text
// placed at positions, saving.
//
// Owns the library's document and frees it when destroyed. The library's
// errors go to one handler: it logs "ERROR: error_no=%04X, detail_no=%u"
// once and fails the report for good, so every later step does nothing and
// no file is saved. One thread at a time.
#pragma once

#include "foundation/NSObject.h"

#include <string>

class NSString;

class Q3PDFReport : public NSObject {
    QEL_CLASS(Q3PDFReport, NSObject)
public:
    enum class Cut { Regular, Bold };

    Q3PDFReport();
    ~Q3PDFReport() override;

    // Creates the document (compression of everything), adds one page of
    // the default size (A4 portrait) and loads the eight fonts from "fonts/".
    // False when the document cannot be created (the line "error: cannot
    // create PdfDoc object") or the library reported an error.
    [[nodiscard]] bool begin();
    bool failed() const { return failed_; }

    float pageWidth() const { return width_; }
    float pageHeight() const { return height_; }

    // The file of a family's cut ("fonts/arial.ttf", ...); nullptr for a
    // family that is none of "Arial", "Times New Roman", "Tahoma",
    // "Verdana" (compared exactly).
    static const char* fontFileForFamily_cut(const std::string& family, Cut cut);
    // Selects the loaded font of that file at size points. False when the
    // file is not one of the eight or the library failed.
    bool setFontFile_size(const char* fontFile, float size);
    // Writes single-byte (code page 1250) text with its baseline starting
    // at x, y (points from the bottom left).
    bool textOut(float x, float y, const char* bytes);
    // Saves to path. False when the library failed now or earlier.
    [[nodiscard]] bool saveToFile(NSString* path);

private:
    static void errorHandler(unsigned long errorNo, unsigned long detailNo, void* userData);
    bool check();

    void* doc_ = nullptr;  // HPDF_Doc
    void* page_ = nullptr; // HPDF_Page
    void* fonts_[8] = {};  // HPDF_Font per font file, in file table order
    float width_ = 0;
    float height_ = 0;
    bool failed_ = false;
};
