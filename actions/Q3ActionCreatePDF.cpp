/*
 * Prints one record by walking a layout's elements in the order it lists them and placing each as
 * text on a PDF page. perform gets the layout path from Q3ActionOpenReportDesigner, lets
 * writeReportForRow_matrix_layout_toPath build and save the page, then hands the file to the
 * desktop. The current font carries over between elements in a local variable, so their order
 * affects the output. A failed drawing call ends the walk, and the report's own failure state then
 * decides whether the file is saved.
 */
#include "actions/Q3ActionCreatePDF.h"

#include "actions/Q3ActionOpenReportDesigner.h"
#include "actions/Q3ActionWindow.h"
#include "actions/Q3PDFReport.h"
#include "actions/Q3ReportLayout.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSAlert.h"
#include "ui/NSTask.h"

#include <unistd.h>

#include <string_view>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionCreatePDF,
                 QEL_METHOD("perform::", &Q3ActionCreatePDF::perform))
// clang-format on

namespace {

// Layout units: 800 of them span the page width.
constexpr float kLayoutUnits = 800;
// The baseline of posy 0 lies this far below the top of the page.
constexpr float kTopMargin = 10;
// Lines of a multi-line value, whatever the font size.
constexpr float kLineSpacing = 12;
// A layout without a usable size (the default layout has none) would make
// the library refuse the font; such elements print at this size.
constexpr float kDefaultFontSize = 12;

void showError(const char* key) {
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr, LocalizedString(key))
            ->runModal();
}

// The element's font: its family's cut; otherwise the font the previous
// element with a known family used; before any, Arial in the element's cut.
const char* fontFor(const Q3ReportLayout::Element& element, const char*& previous) {
    // The cut matters just for the lookups in this function: a reused previous file keeps its own
    // cut, so a label of unknown family after a bold field prints bold too.
    Q3PDFReport::Cut cut = element.kind == Q3ReportLayout::Kind::Label ? Q3PDFReport::Cut::Regular
                                                                       : Q3PDFReport::Cut::Bold;
    if (const char* file = Q3PDFReport::fontFileForFamily_cut(element.fontFamily, cut)) {
        // previous belongs to the caller, so this choice reaches later elements. The Arial
        // fallback below is not recorded, so leading elements of unknown family each get Arial in
        // their own cut.
        previous = file;
        return file;
    }
    if (previous) return previous;
    return Q3PDFReport::fontFileForFamily_cut("Arial", cut);
}

} // namespace

Ref<NSString> Q3ActionCreatePDF::displayTextOfValue(NSObject* value) {
    if (!value) return NSString::string();
    if (auto* date = as<NSDate>(value)) return date->qelDescription();
    Ref<NSString> text = value->description();
    // An absent description becomes the empty text, because the caller reads text->view() without
    // a check.
    return text ? text : NSString::string();
}

bool Q3ActionCreatePDF::writeReportForRow_matrix_layout_toPath(int row, Q3Matrix* matrix,
                                                               NSString* layoutPath,
                                                               NSString* outputPath) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<Q3ReportLayout> layout = Q3ReportLayout::layoutWithContentsOfFile(layoutPath);
    if (!layout) return false;
    Ref<Q3PDFReport> report = Q3PDFReport::alloc();
    if (!report->begin()) return false;
    // On a page 600 wide the scale is 0.75, so posx 220 lands at 165.
    const float scale = report->pageWidth() / kLayoutUnits;
    const float top = report->pageHeight() - kTopMargin;
    // Without a matrix or with a row out of range the page is still made: labels print and the
    // fields come out empty.
    const bool rowExists = matrix && row >= 0 && row < static_cast<int>(matrix->numberOfRows());
    const char* previous = nullptr;
    for (const Q3ReportLayout::Element& element : layout->elements()) {
        // The font is chosen before the test for text, so an element without text still passes its
        // font on to later ones.
        const char* font = fontFor(element, previous);
        float size = element.fontSize > 0 ? static_cast<float>(element.fontSize) : kDefaultFontSize;
        if (!report->setFontFile_size(font, size)) break;
        if (!element.hasText) continue;
        const float x = element.posx * scale;
        // PDF heights grow upwards while posy grows downwards, hence the subtraction. With a page
        // height of 800 and a scale of 0.75, posy 20 gives 790 - 15 = 775.
        const float y = top - element.posy * scale;
        if (element.kind == Q3ReportLayout::Kind::Label) {
            Ref<NSString> text = NSString::stringWithStdString(element.text);
            if (!report->textOut(x, y, text->CP1250String())) break;
            continue;
        }
        Ref<NSString> key = NSString::stringWithStdString(element.text);
        Ref<NSObject> value =
            rowExists ? Ref<NSObject>(matrix->valueInRow_column(row, key)) : nullptr;
        if (value && matrix) value = matrix->resolveValue_forField(value, key);
        Ref<NSString> text = displayTextOfValue(value);
        // This view points into text, which must stay alive until the loop below ends.
        std::string_view all = text->view();
        float k = 0;
        bool ok = true;
        for (size_t start = 0;; ++k) {
            size_t end = all.find('\r', start);
            Ref<NSString> line = NSString::stringWithStdString(
                std::string(all.substr(start, end == std::string_view::npos ? end : end - start)));
            ok = report->textOut(x, y - kLineSpacing * k, line->CP1250String());
            if (!ok || end == std::string_view::npos) break;
            start = end + 1;
        }
        // The inner break leaves just the line loop; this one stops the remaining elements as
        // well.
        if (!ok) break;
    }
    if (report->failed()) return false;
    return report->saveToFile(outputPath);
}

void Q3ActionCreatePDF::perform(NSNumber* row, Q3Matrix* matrix) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Q3Sheet* sheet = matrix ? matrix->sheet() : nullptr;
    Ref<NSString> layoutPath =
        Q3ActionOpenReportDesigner::layoutPathForSheetName(sheet ? sheet->name() : nullptr);
    if (!NSFileManager::defaultManager()->fileExistsAtPath(layoutPath)) {
        showError("cannotfindlayoutpdf");
        return;
    }
    Ref<NSString> output = NSString::stringWithUTF8String(kReportPath);
    if (!writeReportForRow_matrix_layout_toPath(row ? row->intValue() : 0, matrix, layoutPath,
                                                output))
        return;
    Q3ActionWindow::tell(Q3ActionWindow::localized("report_written", {kReportPath}));
    // The viewer opens the report; the file itself never runs.
    Ref<NSTask> task = NSTask::openDocument(output);
    // Above 32 means the document was opened, as with ShellExecute; 32 or less is an error code.
    if (task->hInstance() > 32) return;
    // Without a viewer the user still learns where the report is.
    char here[4096];
    // The report path is relative, so the current directory is put in front: /data gives
    // /data/tmp/report.pdf. If getcwd fails, the relative path is shown.
    std::string where = getcwd(here, sizeof here) ? std::string(here) + "/" + kReportPath
                                                  : std::string(kReportPath);
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr,
            NSString::stringWithStdString(
                LocalizedString("cannotlaunchpdf")->stdString() + " " +
                Q3ActionWindow::localized("report_at", {where})->stdString()))
            ->runModal();
}
