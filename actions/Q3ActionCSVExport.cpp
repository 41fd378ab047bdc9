/*
 * Turns the records a sheet's table shows into comma-separated lines and writes them to a file,
 * either for the file-name window or for a caller that has no window. Data runs from a freshly
 * filtered data source through appendLine, which builds the text, to writeMatrix_toFile, which
 * makes lines on the shared worker threads but writes them in record order from the calling
 * thread. In the window path, perform must come first, since it sets the matrix, the name field
 * and the check box that exportData and chooseFile read. Both of those end in exportToPath, which
 * reports the result to the user.
 */
#include "actions/Q3ActionCSVExport.h"

#include "actions/Q3ActionWindow.h"

#include "foundation/Functions.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "foundation/WorkerPool.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "ui/NSAlert.h"
#include "ui/NSButton.h"
#include "ui/NSSavePanel.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionCSVExport,
                 QEL_METHOD("perform::", &Q3ActionCSVExport::perform)
                 QEL_METHOD("actsOnWholeSheet", &Q3ActionCSVExport::actsOnWholeSheet)
                 QEL_METHOD("exportData", &Q3ActionCSVExport::exportData)
                 QEL_METHOD("chooseFile", &Q3ActionCSVExport::chooseFile)
                 QEL_METHOD("close", &Q3ActionCSVExport::close)
                 QEL_METHOD("windowShouldClose:", &Q3ActionCSVExport::windowShouldClose))
// clang-format on

Q3ActionCSVExport::Q3ActionCSVExport() = default;
Q3ActionCSVExport::~Q3ActionCSVExport() = default;

// Copies up to and including each quote, then adds a second one. For a"b the loop finds the quote
// at 1, appends a" and then another quote, and continues from 2; the tail b and the closing quote
// follow, giving "a""b". Empty text gives just the two outer quotes.
void Q3ActionCSVExport::appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    // The runs between quotes go in whole.
    size_t start = 0;
    for (size_t quote; (quote = text.find('"', start)) != std::string_view::npos;
         start = quote + 1) {
        out.append(text.data() + start, quote + 1 - start);
        out += '"';
    }
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

namespace {

// As appendQuoted(TextValues::descriptionOf(value)), without copying a text.
void appendQuotedDescription(std::string& out, NSObject* value) {
    // A string is quoted from its own view and other objects from their description. A null value,
    // or a description that comes back null, is written as the quoted text (null).
    if (auto* text = as<NSString>(value)) {
        Q3ActionCSVExport::appendQuoted(out, text->view());
        return;
    }
    Ref<NSString> description = value ? value->description() : Ref<NSString>();
    Q3ActionCSVExport::appendQuoted(out, description ? description->view() : "(null)");
}

// The line of one record (see the header), appended to out.
void appendLine(std::string& out, NSDictionary* record, Q3Matrix* matrix) {
    Q3Sheet* sheet = matrix ? matrix->sheet() : nullptr;
    bool first = true;
    // Without a sheet there are no declared fields, so the line consists of the two stamps only.
    if (sheet) {
        for (const Q3FieldDefinition& field : sheet->fieldDefinitions()) {
            if (!first) out += ',';
            first = false;
            NSObject* value = record->objectForKey(field.name());
            if (!value) {
                out += "???";
                continue;
            }
            // The import builds its display index with the same Export use, so a reference written
            // here can be matched to its record again. Text made for another use might not match.
            Ref<NSObject> shown = field.behaviour().shownValue(field, value, matrix->sheets(),
                                                               Q3FieldKind::Use::Export);
            appendQuotedDescription(out, shown.get());
        }
    }
    out += ',';
    appendQuotedDescription(out, record->objectForKey(NSSTR("__created")));
    out += ',';
    appendQuotedDescription(out, record->objectForKey(NSSTR("__creator")));
    out += '\n';
}

// Referenced sheets still waiting for their records read them now, on the
// calling thread: reading a line must change nothing.
void readReferencedRecords(Q3Matrix* matrix) {
    // The caller must have checked that the matrix has a sheet, as writeMatrix_toFile does. This
    // has to run before the worker threads start, because matrix() may load records, and several
    // threads making lines could otherwise set off that loading at once.
    NSDictionary* sheets = matrix->sheets();
    for (const Q3FieldDefinition& field : matrix->sheet()->fieldDefinitions()) {
        NSString* target = field.referencedSheet();
        if (auto* sheet = sheets && target ? as<Q3Sheet>(sheets->objectForKey(target)) : nullptr)
            (void)sheet->matrix();
    }
}

// Lines are made in pieces of this many, a batch of pieces at a time.
constexpr size_t kLinesPerPiece = 256;
// 256 lines times 64 pieces makes a batch of at most 16384 lines, which bounds the text held in
// memory before it is written.
constexpr size_t kPiecesPerBatch = 64;

bool writeAll(std::FILE* file, const std::string& bytes) {
    // A short write counts as failure, and an empty string succeeds because zero bytes are wanted
    // and zero are written.
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

} // namespace

// Anything that is not a dictionary yields an empty string, without even a line feed.
std::string Q3ActionCSVExport::lineForRecord_ofMatrix(NSObject* object, Q3Matrix* matrix) {
    std::string line;
    if (auto* record = as<NSDictionary>(object)) appendLine(line, record, matrix);
    return line;
}

// The columns must keep the order appendLine uses: declared fields first, then the creation stamp,
// then the creator. The import also recognises a header by these labels, so a change of wording
// here has to be matched in columnsFor.
std::string Q3ActionCSVExport::titleLineOfMatrix(Q3Matrix* matrix) {
    std::string line;
    Q3Sheet* sheet = matrix ? matrix->sheet() : nullptr;
    if (!sheet) return line;
    for (const Q3FieldDefinition& field : sheet->fieldDefinitions()) {
        NSObject* label =
            sheet->fieldLabels() ? sheet->fieldLabels()->objectForKey(field.name()) : nullptr;
        appendQuoted(line, TextValues::descriptionOf(label ? label : field.name()));
        line += ',';
    }
    appendQuoted(line, LocalizedString("created")->view());
    line += ',';
    appendQuoted(line, LocalizedString("creator")->view());
    line += '\n';
    return line;
}

Ref<NSMutableArray> Q3ActionCSVExport::shownRecordsOfMatrix(Q3Matrix* matrix) {
    Q3Sheet* sheet = matrix ? matrix->sheet() : nullptr;
    if (!sheet) return NSMutableArray::array();
    // A data source of its own, filtered now: exactly what the table shows,
    // whether or not the form (and its table) was ever built.
    Ref<Q3TableDataSource> shown = sheet->makeTableDataSource();
    shown->filter();
    return shown->allObjectsFiltered();
}

bool Q3ActionCSVExport::writeMatrix_toFile(Q3Matrix* matrix, std::FILE* file, bool withTitles) {
    // The order of the checks matters to callers: a null file fails even when there would be
    // nothing to write, while a matrix without a sheet succeeds untouched.
    if (!file) return false;
    if (!matrix || !matrix->sheet()) return true;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    // The title line goes out before the records are counted, so an export that shows no records
    // still has its header.
    if (withTitles && !writeAll(file, titleLineOfMatrix(matrix))) return false;
    Ref<NSMutableArray> records = shownRecordsOfMatrix(matrix);
    readReferencedRecords(matrix);
    // Making a line only reads its record (and those it refers to), so the
    // lines of a batch are made side by side, then written in order.
    const size_t count = records->count();
    std::vector<std::string> pieces;
    // With 20000 records the first batch takes 16384 lines in 64 pieces. The second takes the
    // remaining 3616, rounded up to 15 pieces, of which the last holds 32 lines.
    for (size_t batch = 0; batch < count; batch += kLinesPerPiece * kPiecesPerBatch) {
        size_t lines = std::min(count - batch, kLinesPerPiece * kPiecesPerBatch);
        pieces.assign((lines + kLinesPerPiece - 1) / kLinesPerPiece, std::string());
        // A piece appends only to its own string, so the threads need no lock. The vector must not
        // be resized while they run, and run() has to finish before the loop below reads the
        // pieces.
        WorkerPool::shared().run(pieces.size(), [&](size_t piece) {
            Ref<NSAutoreleasePool> piecePool = NSAutoreleasePool::alloc();
            size_t from = batch + piece * kLinesPerPiece;
            size_t to = std::min(batch + lines, from + kLinesPerPiece);
            for (size_t i = from; i < to; ++i)
                if (auto* record = as<NSDictionary>(records->objectAtIndex(static_cast<uint32_t>(i))))
                    appendLine(pieces[piece], record, matrix);
        });
        for (const std::string& piece : pieces)
            if (!writeAll(file, piece)) return false;
    }
    // Buffered bytes may fail to reach the disk only now, so the flush is part of the result.
    return std::fflush(file) == 0;
}

bool Q3ActionCSVExport::writeMatrix_toPath(Q3Matrix* matrix, NSString* path, bool withTitles) {
    if (!path) return false;
    std::FILE* file = std::fopen(path->UTF8String(), "wb");
    if (!file) {
        LogWarning("cannot create '%s': %s", path->UTF8String(), std::strerror(errno));
        return false;
    }
    bool ok = writeMatrix_toFile(matrix, file, withTitles);
    // Closing can fail as well, and that turns an otherwise good export into a failed one, so the
    // file is removed below.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) {
        LogWarning("cannot write '%s': %s", path->UTF8String(), std::strerror(errno));
        std::remove(path->UTF8String());
    }
    return ok;
}

// A dot anywhere in the name counts as an extension: "people" becomes "export/people.csv", while
// "people.txt" stays "export/people.txt". The check against the installation runs on the finished
// path, so it covers what the name adds to "export/".
Ref<NSString> Q3ActionCSVExport::exportPathForFileName(NSString* name) {
    std::string path = "export/";
    if (name) path += name->stdString();
    if (!name || name->view().find('.') == std::string_view::npos) path += ".csv";
    if (!InstallationPath::staysInside(path)) return {};
    return NSString::stringWithStdString(std::move(path));
}

void Q3ActionCSVExport::perform(NSNumber*, Q3Matrix* matrix) {
    if (!matrix) return;
    const float h = Q3ActionWindow::contentHeight();
    window_ = Q3ActionWindow::windowWithTitle("Enter the file name");
    Q3ActionWindow::addLabel(window_, MakeRect(10, h - 30, 100, 20), "File name");
    fileNameEditbox_ = NSTextField::alloc()->initWithFrame(MakeRect(110, h - 30, 170, 20));
    window_->contentView()->addSubview(fileNameEditbox_);
    titlesCheckbox_ = NSButton::alloc()->initWithFrame(MakeRect(10, h - 62, 270, 22));
    titlesCheckbox_->setButtonType(NSButton::kSwitchButton);
    titlesCheckbox_->setTitle(LocalizedString("export_titles"));
    window_->contentView()->addSubview(titlesCheckbox_);
    Q3ActionWindow::addButtons(window_, this, "Export", "exportData");
    Ref<NSButton> choose = NSButton::alloc()->initWithFrame(MakeRect(210, h - 100, 80, 25));
    choose->setTitle(LocalizedString("export_choose"));
    choose->setTarget(this);
    choose->setAction(SELNAME("chooseFile"));
    window_->contentView()->addSubview(choose);
    // The matrix is set before the window is shown, because the button actions read it. holdAction
    // is paired with releaseAction, which both close and windowShouldClose call, so either way of
    // closing ends the hold.
    matrix_ = matrix;
    Q3ActionWindow::holdAction(window_, this);
    Q3ActionWindow::showWithFocus(window_, fileNameEditbox_);
}

// Before perform has run there is no field, which counts as an empty name. The result can still be
// empty when the sheet has no name either.
Ref<NSString> Q3ActionCSVExport::typedName() const {
    Ref<NSString> name = fileNameEditbox_ ? fileNameEditbox_->stringValue() : NSString::string();
    if ((!name || name->length() == 0) && matrix_ && matrix_->sheet() && matrix_->sheet()->name())
        name = matrix_->sheet()->name();
    return name;
}

bool Q3ActionCSVExport::exportData() {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    return exportToPath(exportPathForFileName(typedName()));
}

bool Q3ActionCSVExport::chooseFile() {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<NSString> proposed = exportPathForFileName(typedName());
    Ref<NSSavePanel> panel = NSSavePanel::savePanel();
    panel->setTitle(LocalizedString("export_dialog"));
    panel->setProposedPath(proposed ? proposed.get() : NSSTR("export/export.csv"));
    panel->setFilter(NSSTR("CSV (*.csv);;All files (*)"));
    // Cancelling returns quietly, without the alert that a bad path gets from exportToPath. The
    // emptiness test further down must stay ahead of the look at the first character.
    if (panel->runModal() != 1 || !panel->filename()) return false;
    Ref<NSString> path = panel->filename();
    // An absolute path picked in the dialog is the user's own; anything
    // else is held to the installation like a typed name.
    if (path->view().empty() ||
        (path->view()[0] != '/' && !InstallationPath::staysInside(path->stdString())))
        path = nullptr;
    return exportToPath(path);
}

bool Q3ActionCSVExport::exportToPath(NSString* path) {
    if (path) LogMessage("'%s'", path->UTF8String());
    const bool withTitles = titlesCheckbox_ && titlesCheckbox_->state() == 1;
    if (!path || !writeMatrix_toPath(matrix_, path, withTitles)) {
        // Each cause with what to do about it; the window stays for a retry.
        Ref<NSString> text =
            !path ? Q3ActionWindow::localized("export_badname", {})
                  : Q3ActionWindow::localized("export_notwritten", {path->stdString()});
        NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                NSSTR("Error"), NSSTR("OK"), nullptr, nullptr, text)
                ->runModal();
        return false;
    }
    // A file inside the installation is named as the user knows it there.
    std::string shown = path->stdString();
    std::error_code failed;
    std::filesystem::path here = std::filesystem::current_path(failed);
    // The trailing slash keeps a sibling folder with the same beginning from matching. With /opt/q
    // as the current folder, /opt/q/export/a.csv is shown as export/a.csv, but /opt/q2/a.csv stays
    // whole.
    std::string prefix = here.string() + "/";
    if (!failed && shown.rfind(prefix, 0) == 0) shown = shown.substr(prefix.size());
    close();
    // The number comes from a second filter run after the file was written, not from a count kept
    // by the writer.
    Q3ActionWindow::tell(Q3ActionWindow::localized(
        "exported", {std::to_string(shownRecordsOfMatrix(matrix_)->count()), shown}));
    return true;
}

void Q3ActionCSVExport::close() {
    if (window_) window_->close();
    Q3ActionWindow::releaseAction(window_, this);
}

bool Q3ActionCSVExport::windowShouldClose(NSObject*) {
    Q3ActionWindow::releaseAction(window_, this);
    return true;
}
