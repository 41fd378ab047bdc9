// Q3ActionCreatePDF: the sheet action that prints the selected record as a
// one-page PDF "tmp/report.pdf" laid out by the sheet's layout file, then
// hands it to the desktop's opener (never runs it, whatever its mode bits).
//
// No state. Event-loop thread only, one report at a time (the report's
// error state belongs to the one document being made).
#pragma once

#include "foundation/NSObject.h"

class NSNumber;
class NSString;
class Q3Matrix;

class Q3ActionCreatePDF : public NSObject {
    QEL_CLASS(Q3ActionCreatePDF, NSObject)
public:
    // Where every report goes; overwritten each time.
    static constexpr const char* kReportPath = "tmp/report.pdf";

    // Makes the report of the record in `row` and opens it. No layout file:
    // the "cannotfindlayoutpdf" alert. A layout that does not parse: the log
    // line "cannot parse XML". A PDF library error: its one error line, no
    // file opened. No viewer: the "cannotlaunchpdf" alert.
    void perform(NSNumber* row, Q3Matrix* matrix);

    // Writes the report of the record in `row` laid out by layoutPath to
    // outputPath without opening it. Labels print in the regular cut of
    // their family, fields in the bold cut; an element without a known
    // family keeps the font of the previous one that had one, and before
    // any such element takes Arial. An element without a usable size (the
    // default layout has none) prints at 12 points, which the library
    // accepts where it refuses 0. True when the file was saved; false after
    // the failures above (without their alerts).
    [[nodiscard]] static bool writeReportForRow_matrix_layout_toPath(int row, Q3Matrix* matrix,
                                                                     NSString* layoutPath,
                                                                     NSString* outputPath);

    // The printed text of a value: its display form for dates, else its
    // description; the empty text for no value.
    static Ref<NSString> displayTextOfValue(NSObject* value);
};
