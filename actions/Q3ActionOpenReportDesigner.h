// Q3ActionOpenReportDesigner: the sheet action that hands a sheet's layout
// file to the external report designer, writing a default layout first when
// the sheet has none. Also the one place that knows the layout file's path
// and writes the default layout text.
//
// No state. Event-loop thread (it starts a program); the static text
// builders may run anywhere.
#pragma once

#include "foundation/NSObject.h"

#include <string>
#include <string_view>

class NSArray;
class NSDictionary;
class NSNumber;
class NSString;
class Q3Matrix;
class Q3Sheet;

class Q3ActionOpenReportDesigner : public NSObject {
    QEL_CLASS(Q3ActionOpenReportDesigner, NSObject)
public:
    // The program started on the layout; found on the search path.
    static constexpr const char* kDesignerProgram = "QELReportDesigner";

    // Writes the default layout unless something exists at the layout path
    // ("XML file exists" is logged then; "cannot write XML to file" when it
    // cannot be created), then starts the designer on the path. When the
    // designer cannot be started, one log line says so.
    void perform(NSNumber* row, Q3Matrix* matrix);
    // Answered: the action takes the whole sheet, so it runs without a
    // selected record (on an empty sheet too).
    void actsOnWholeSheet() {}

    // "layout/layout-<sheet name>.xml"; nothing when the name is absent or
    // no word, so no path leaves the installation.
    static Ref<NSString> layoutPathForSheetName(NSString* sheetName);
    // The default layout of a sheet: its name, each field definition with
    // its label (from fieldLabels, "(null)" when missing), one element per
    // line, no XML declaration, no font attributes.
    static std::string defaultLayoutForSheetName_fields_labels(NSString* name, NSArray* fields,
                                                               NSDictionary* fieldLabels);
    static std::string defaultLayoutForSheet(Q3Sheet* sheet);
    // text as XML character data: & < > " become entities.
    static void appendEscaped(std::string& out, std::string_view text);
    // Writes the default layout of the sheet to path unless something exists
    // there. True when the file now holds the default layout it wrote.
    [[nodiscard]] static bool writeDefaultLayoutForSheet_toPath(Q3Sheet* sheet, NSString* path);
};
