/*
 * Reads comma-separated text back into new records of a sheet, accepting either a header that
 * names the columns or the column order the export writes. nextRow cuts the text into rows one at
 * a time, columnsFor decides from the first row where the values go, and ReferenceReader turns
 * shown references back into identifiers. importText_intoSheet has the record editor check each
 * row, and stores the accepted ones together only if no row was refused. The window path goes
 * through importData, which wraps the whole import in a store batch while the transceiver's queue
 * is held.
 */
#include "actions/Q3ActionCSVImport.h"

#include "actions/Q3ActionCSVExport.h"
#include "actions/Q3ActionWindow.h"

#include "foundation/FileIO.h"
#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3FieldDefinition.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3RecordEditor.h"
#include "sheets/Q3ReferenceKind.h"
#include "sheets/Q3Sheet.h"
#include "store/LXStoreBatch.h"
#include "sync/LXTransceiver.h"
#include "ui/NSAlert.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionCSVImport,
                 QEL_METHOD("perform::", &Q3ActionCSVImport::perform)
                 QEL_METHOD("actsOnWholeSheet", &Q3ActionCSVImport::actsOnWholeSheet)
                 QEL_METHOD("importData", &Q3ActionCSVImport::importData)
                 QEL_METHOD("close", &Q3ActionCSVImport::close)
                 QEL_METHOD("windowShouldClose:", &Q3ActionCSVImport::windowShouldClose))
// clang-format on

namespace {

// A file beyond this is no list of records a person keeps.
constexpr size_t kMaximumFileBytes = size_t{256} << 20;
// The alert lists this many refused lines, then how many more.
constexpr size_t kRefusalsShown = 12;

// Both kinds go through ReferenceReader; the values of other kinds are handed to the editor as
// they were read.
bool isReference(const Q3FieldDefinition& field) {
    return field.kind() == Q3FieldDefinition::Kind::Reference ||
           field.kind() == Q3FieldDefinition::Kind::MultiReference;
}

// Only blanks and tabs are cut, and only at the ends: " a b" followed by a tab gives "a b". Text
// made of nothing else becomes empty.
std::string trimmed(std::string_view text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string_view::npos) return "";
    size_t to = text.find_last_not_of(" \t");
    return std::string(text.substr(from, to - from + 1));
}

// Turns a reference column back into record identifiers: identifiers as
// the field holds them, or the display values the export writes (each
// referenced record's keys joined with "; ").
class ReferenceReader {
public:
    // Takes references and plain pointers, so the field definition and the matrix's sheets must
    // outlive the reader. importText_intoSheet keeps its readers only for the length of one call.
    ReferenceReader(const Q3FieldDefinition& field, Q3Matrix* matrix)
        : field_(field), sheets_(matrix->sheets()),
          target_(Q3ReferenceKind::referencedMatrix(matrix->sheets(), field)),
          keys_(field.displayFields()) {}

    // The identifiers joined with blanks, or false with the reason.
    bool read(const std::string& text, std::string* ids, std::string* why) {
        ids->clear();
        // An empty reference is valid and yields no identifiers. This comes before the check for
        // the target sheet, so such a value passes even if that sheet is absent.
        if (trimmed(text).empty()) return true;
        if (!target_) {
            *why = "the referenced sheet is not there";
            return false;
        }
        // Identifiers are tried first and count only if every one of them names a record. A failed
        // try may leave some already in ids, which is why they are cleared again before the text
        // is read as display values.
        if (allIdentifiers(text, ids)) return true;
        ids->clear();
        // A record shown by two keys takes two pieces. "Ann; Lee; Bob; Ray" splits into four,
        // looked up as "Ann; Lee" and "Bob; Ray"; three pieces could not be shared out evenly and
        // are refused. Without display fields one piece stands for one record.
        const size_t perRecord = keys_ && keys_->count() > 0 ? keys_->count() : 1;
        std::vector<std::string> pieces;
        for (size_t at = 0;;) {
            size_t next = text.find("; ", at);
            pieces.push_back(text.substr(at, next == std::string::npos ? next : next - at));
            if (next == std::string::npos) break;
            at = next + 2;
        }
        if (pieces.size() % perRecord != 0) {
            *why = "'" + text + "' names no record of sheet '" + targetName() + "'";
            return false;
        }
        buildDisplayIndex();
        for (size_t i = 0; i < pieces.size(); i += perRecord) {
            std::string shown = pieces[i];
            // Only a group whose pieces are all NULL is skipped. With two keys, "NULL; Lee" is a
            // record that merely lacks one key, so it is still looked up.
            bool named = pieces[i] != "NULL";
            for (size_t k = 1; k < perRecord; ++k) {
                shown += "; " + pieces[i + k];
                named = named || pieces[i + k] != "NULL";
            }
            // The export's text for an identifier naming no record.
            if (!named) continue;
            auto found = byDisplay_.find(shown);
            if (found == byDisplay_.end()) {
                *why = "no record '" + shown + "' in sheet '" + targetName() + "'";
                return false;
            }
            // An empty identifier is the index's mark for a text shared by several records.
            // Refusing it avoids linking to whichever record happened to come first.
            if (found->second.empty()) {
                *why = "'" + shown + "' names more than one record of sheet '" + targetName() + "'";
                return false;
            }
            if (!ids->empty()) *ids += ' ';
            *ids += found->second;
        }
        return true;
    }

private:
    // Stops at the first part that names no record in the target matrix. Relies on target_ being
    // set, which read checks before calling.
    bool allIdentifiers(const std::string& text, std::string* ids) {
        for (std::string_view id : Q3ReferenceKind::recordIdsOf(text)) {
            if (id.empty()) continue;
            if (!target_->objectWithRecordId(id)) return false;
            if (!ids->empty()) *ids += ' ';
            *ids += id;
        }
        return true;
    }

    // Built on the first value that is not made of identifiers, then kept for the remaining rows,
    // so a column of plain identifiers never pays for showing every record of the target sheet.
    void buildDisplayIndex() {
        if (built_) return;
        built_ = true;
        for (NSObject* item : *target_->allObjectsSorted()) {
            auto* record = as<NSDictionary>(item);
            auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
            if (!id) continue;
            // Exactly what the export writes for this record.
            Ref<NSString> text = Q3ReferenceKind::shownText(field_, id, sheets_, Q3FieldKind::Use::Export);
            std::string shown = text ? text->stdString() : std::string();
            // emplace leaves an existing entry alone and reports that nothing was added; clearing
            // that entry then marks the text as ambiguous for the second record and any later one.
            auto [at, added] = byDisplay_.emplace(shown, id->stdString());
            // Two records shown alike cannot be told apart.
            if (!added) at->second.clear();
        }
    }

    std::string targetName() const {
        return target_ && target_->name() ? target_->name()->stdString() : "";
    }

    const Q3FieldDefinition& field_;
    NSDictionary* sheets_;
    // Null when the referenced sheet is not found; read then refuses every value that is not
    // blank.
    Q3Matrix* target_;
    NSArray* keys_;
    // Kept apart from the map, because a target sheet without records leaves the map empty even
    // after it was built.
    bool built_ = false;
    // From the exported text of one record to its identifier, or to an empty string when several
    // records share that text.
    std::unordered_map<std::string, std::string> byDisplay_;
};

// Where each column of the file goes: a field definition, or nowhere.
struct Columns {
    // The pointers lead into the sheet's own definitions and also serve as keys for the reference
    // readers, so the definitions must not change while an import runs.
    std::vector<const Q3FieldDefinition*> fields; // nullptr: ignored
    size_t optionalTail = 0;      // the stamps the export adds may be left out
    bool header = false;
};

// A first line naming fields (by name or by the label the export's title
// line writes) is a header; anything else is data in the export's order.
Columns columnsFor(Q3Sheet* sheet, const Q3ActionCSVImport::Row& first, Q3RecordEditor* editor) {
    // The first cell that is neither a field nor a stamp title ends the attempt, and the row is
    // then treated as data. Stamp columns are recognised but get a null entry, so their values are
    // read and dropped.
    Columns byName;
    byName.header = true;
    const std::string created = LocalizedString("created")->stdString();
    const std::string creator = LocalizedString("creator")->stdString();
    bool namesAField = false;
    for (const std::string& cell : first.values) {
        std::string title = trimmed(cell);
        const Q3FieldDefinition* match = nullptr;
        for (const Q3FieldDefinition& field : sheet->fieldDefinitions()) {
            NSString* name = field.name();
            if (!name) continue;
            auto* label = as<NSString>(sheet->fieldLabels()->objectForKey(name));
            if (name->view() == title || (label && label->view() == title)) {
                match = &field;
                break;
            }
        }
        if (!match && title != created && title != creator && title != "__created" &&
            title != "__creator") {
            byName.header = false;
            break;
        }
        namesAField = namesAField || match;
        byName.fields.push_back(match);
    }
    // At least one real field must be named. A first line holding only stamp titles is taken as
    // data.
    if (byName.header && namesAField) return byName;

    Columns exportOrder;
    for (const Q3FieldDefinition& field : sheet->fieldDefinitions()) {
        // A field that cannot be filled keeps its place with a null entry; leaving it out would
        // shift the values after it into the wrong fields.
        if (!field.name()) continue;
        // The export writes hidden fields too; nobody fills them here.
        exportOrder.fields.push_back(editor->isFillable(field.name()) ? &field : nullptr);
    }
    // These two stand for the creation stamp and the creator that end an exported line. With five
    // fields seven columns are expected, and the optional tail of two lets rows with five to seven
    // values through.
    exportOrder.fields.push_back(nullptr);
    exportOrder.fields.push_back(nullptr);
    exportOrder.optionalTail = 2;
    return exportOrder;
}

// A line holding just a pair of quotes is not blank: it is a record whose single value is the
// empty text.
bool isBlank(const Q3ActionCSVImport::Row& row) {
    return row.values.size() == 1 && !row.quoted[0] && trimmed(row.values[0]).empty();
}

} // namespace

Q3ActionCSVImport::Q3ActionCSVImport() = default;
Q3ActionCSVImport::~Q3ActionCSVImport() = default;

// The caller's position and line number carry the state from one call to the next, so both must be
// passed back unchanged. At the end of the text it returns false and leaves all three outputs
// alone, which is why a final line feed does not produce an extra empty row.
bool Q3ActionCSVImport::nextRow(std::string_view text, size_t* at, int* line, Row* row) {
    size_t i = *at;
    const size_t n = text.size();
    if (i >= n) return false;
    *row = Row();
    // The line on which the record starts, so a refusal points there even when a quoted value runs
    // over several lines.
    row->line = *line;
    for (bool endOfRecord = false; !endOfRecord;) {
        std::string value;
        bool quoted = false;
        // Inside quotes commas and line ends are ordinary text, and a doubled quote stands for
        // one: "a""b" reads as a"b. If the text ends before the closing quote, the row is marked
        // unfinished and importText_intoSheet refuses it.
        if (i < n && text[i] == '"') {
            quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char c = text[i++];
                if (c == '"') {
                    if (i < n && text[i] == '"') {
                        value += '"';
                        ++i;
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (c == '\n') ++*line;
                value += c;
            }
            if (!closed) row->unfinished = true;
        }
        // Unquoted text, or whatever follows a closing quote up to the next
        // separator.
        while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
            value += text[i++];
        // A line of endless separators costs no more than its count.
        if (row->values.size() < kMaximumValues) {
            row->values.push_back(std::move(value));
            row->quoted.push_back(quoted);
        }
        // The count goes on past the cap on stored values, so the row is judged and reported by
        // its true length.
        ++row->count;
        if (i >= n) {
            endOfRecord = true;
        } else if (text[i] == ',') {
            // A comma promises another value, so the loop goes round again even at the end of the
            // text: "a," gives two values, the second empty.
            ++i;
        } else {
            // Accepts a carriage return, a line feed or the pair as one line end, and counts the
            // pair as a single line.
            if (text[i] == '\r') ++i;
            if (i < n && text[i] == '\n') ++i;
            ++*line;
            endOfRecord = true;
        }
    }
    *at = i;
    return true;
}

std::vector<Q3ActionCSVImport::Row> Q3ActionCSVImport::parse(std::string_view text) {
    std::vector<Row> rows;
    size_t at = 0;
    int line = 1;
    // nextRow resets the row it is given, so it can be reused after its contents were moved away.
    // This keeps all rows in memory, whereas importText_intoSheet calls nextRow directly and holds
    // one at a time.
    for (Row row; nextRow(text, &at, &line, &row);)
        rows.push_back(std::move(row));
    return rows;
}

Status Q3ActionCSVImport::importText_intoSheet(std::string_view text, Q3Sheet* sheet, bool dryRun,
                                               Outcome* outcome) {
    Outcome result;
    // The error returns here and at the rights check leave the caller's outcome untouched; the
    // later returns fill it in.
    if (!sheet || !sheet->matrix() || !sheet->fields())
        return Status::Error("the sheet keeps no records");
    const std::string sheetName = sheet->name()->stdString();
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<Q3RecordEditor> editor = Q3RecordEditor::editorWithSheet(sheet);
    // Asked once for the whole file: nothing changes the rights meanwhile.
    if (!editor->holdRightToAdd())
        return Status::Error("you may not add records to sheet '" + sheetName + "'");
    editor->holdNewRecordValues();
    // Read one record at a time: only what is taken stays in memory.
    size_t at = 0;
    int line = 1;
    Row row;
    bool more = nextRow(text, &at, &line, &row);
    while (more && isBlank(row))
        more = nextRow(text, &at, &line, &row);
    if (!more) {
        if (outcome) *outcome = result;
        return Status::OK();
    }
    Columns columns = columnsFor(sheet, row, editor);
    // A header is used up here by reading on. Without one, the first row is still in hand and goes
    // through the loop as data.
    if (columns.header) more = nextRow(text, &at, &line, &row);

    std::unordered_map<const Q3FieldDefinition*, ReferenceReader> references;
    Ref<NSMutableArray> accepted = NSMutableArray::array();
    for (; more; more = nextRow(text, &at, &line, &row)) {
        if (isBlank(row)) continue;
        ++result.records;
        auto refuse = [&](std::string why) {
            result.refused.push_back({row.line, std::move(why)});
        };
        if (row.unfinished) {
            refuse("a quoted value is not closed");
            continue;
        }
        const size_t wanted = columns.fields.size();
        // This bound also protects the loop below: once past it, a row has no more values than
        // there are columns, so indexing the columns by value stays in range. With a header the
        // optional tail is zero and the count must match exactly.
        if (row.count > wanted || row.count + columns.optionalTail < wanted) {
            refuse("has " + std::to_string(row.count) + " values, expected " +
                   std::to_string(wanted - columns.optionalTail) +
                   (columns.optionalTail ? " or " + std::to_string(wanted) : std::string()));
            continue;
        }
        Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
        std::string why;
        for (size_t c = 0; c < row.values.size() && why.empty(); ++c) {
            const Q3FieldDefinition* field = columns.fields[c];
            if (!field) continue;
            // The export's mark of a value not given, or nothing at all; ""
            // is the empty text.
            if (!row.quoted[c] && (row.values[c] == "???" || row.values[c].empty())) continue;
            std::string value = row.values[c];
            if (isReference(*field)) {
                // try_emplace makes a reader only the first time a field is met, so its display
                // index is shared by all rows of the file.
                auto reader = references.try_emplace(field, *field, sheet->matrix()).first;
                std::string ids;
                if (!reader->second.read(value, &ids, &why)) {
                    why = "field '" + field->name()->stdString() + "': " + why;
                    break;
                }
                value = ids;
            }
            values->setObject_forKey(NSString::stringWithStdString(value), field->name());
        }
        if (!why.empty()) {
            refuse(why);
            continue;
        }
        Ref<NSString> error;
        // The editor has the last word on the values. A null result means the row is refused, with
        // its reason in error if there is one; the loop goes on so that one run reports all bad
        // rows.
        Ref<NSMutableDictionary> changes = editor->changesForSave(nullptr, values, &error);
        if (!changes) {
            refuse(error ? error->stdString() : "refused");
            continue;
        }
        accepted->addObject(changes);
    }
    // One refused row keeps the whole file from being stored, so a corrected file can be imported
    // again without doubling records. The status is still OK here: callers have to look at the
    // refused list, not only at the status.
    if (!result.refused.empty() || dryRun) {
        if (outcome) *outcome = result;
        return Status::OK();
    }
    Ref<NSMutableArray> ids;
    Status stored = editor->storeNewRecords(accepted, &ids);
    // A commit that stored but could not queue keeps the records.
    result.stored = ids ? static_cast<int>(ids->count()) : 0;
    if (outcome) *outcome = result;
    return stored;
}

Status Q3ActionCSVImport::importPath_intoSheet(const std::string& path, Q3Sheet* sheet, bool dryRun,
                                               Outcome* outcome) {
    std::error_code failed;
    uintmax_t size = std::filesystem::file_size(path, failed);
    // A failure to get the size is not reported here; reading the file below then gives the error.
    // errno is cleared before that, so that the message cannot carry the reason of an earlier
    // call.
    if (!failed && size > kMaximumFileBytes)
        return Status::Error("'" + path + "' is larger than 256 MiB");
    std::vector<uint8_t> bytes;
    errno = 0;
    if (!FileIO::readFile(path, bytes))
        return Status::Error("cannot read '" + path + "': " + std::strerror(errno));
    // The view points into bytes, which must stay alive and unchanged until the import returns.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A byte order mark some spreadsheets write.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return importText_intoSheet(text, sheet, dryRun, outcome);
}

Ref<NSString> Q3ActionCSVImport::importPathForFileName(NSString* name) {
    // Read from where the export writes, by the same rule.
    return Q3ActionCSVExport::exportPathForFileName(name);
}

void Q3ActionCSVImport::perform(NSNumber*, Q3Matrix* matrix) {
    if (!matrix) return;
    const float h = Q3ActionWindow::contentHeight();
    window_ = Q3ActionWindow::windowWithTitle("Enter the file name");
    Q3ActionWindow::addLabel(window_, MakeRect(10, h - 30, 100, 20), "File name");
    fileNameEditbox_ = NSTextField::alloc()->initWithFrame(MakeRect(110, h - 30, 170, 20));
    window_->contentView()->addSubview(fileNameEditbox_);
    Q3ActionWindow::addButtons(window_, this, "Import", "importData");
    // Set before the window is shown, because importData takes both the target sheet and the
    // default name from it. Running the action again replaces the window, the field and the matrix
    // kept here.
    matrix_ = matrix;
    Q3ActionWindow::holdAction(window_, this);
    Q3ActionWindow::showWithFocus(window_, fileNameEditbox_);
}

bool Q3ActionCSVImport::importData() {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Q3Sheet* sheet = matrix_ ? matrix_->sheet() : nullptr;
    Ref<NSString> name = fileNameEditbox_ ? fileNameEditbox_->stringValue() : NSString::string();
    if ((!name || name->length() == 0) && sheet && sheet->name()) name = sheet->name();
    Ref<NSString> path = importPathForFileName(name);
    auto alert = [](NSString* text) {
        NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                NSSTR("Error"), NSSTR("OK"), nullptr, nullptr, text)
                ->runModal();
    };
    if (!path) {
        alert(Q3ActionWindow::localized("import_badname", {}));
        return false;
    }
    LogMessage("'%s'", path->UTF8String());
    Outcome outcome;
    Status done;
    {
        // Each container is synced once for all records; the transceiver
        // takes nothing from the queue until they are on disk.
        Q3Workspace* workspace = matrix_ ? Q3Workspace::ofHost(matrix_->workspace()) : nullptr;
        LXTransceiver* transceiver =
            workspace && workspace->pool() ? LXTransceiver::defaultTransceiver() : nullptr;
        // The order is fixed: hold the queue, open the batch, import, end the batch, release the
        // queue. Releasing before batch.end() would let the transceiver take entries whose records
        // are not yet on disk. Nothing between hold and release may return early, or the queue
        // would stay held.
        if (transceiver) transceiver->holdQueue();
        LXStoreBatch batch;
        done = importPath_intoSheet(path->stdString(), sheet, false, &outcome);
        done.update(batch.end());
        if (transceiver) transceiver->releaseQueue();
    }
    // An error with records already stored is not treated as a failed import; it falls through to
    // the messages at the end, because telling the user to retry would add the same records twice.
    if (!done.ok() && outcome.stored == 0) {
        alert(Q3ActionWindow::localized("import_failed", {path->stdString(), done.message()}));
        return false;
    }
    if (!outcome.refused.empty()) {
        std::string text =
            Q3ActionWindow::localized("import_refused", {std::to_string(outcome.refused.size()),
                                                         std::to_string(outcome.records)})
                ->stdString();
        // With 15 refused rows, 12 are listed and the line after them reports the other 3. The
        // window stays open so the user can correct the file and try again.
        for (size_t i = 0; i < outcome.refused.size() && i < kRefusalsShown; ++i)
            text += "\n" + Q3ActionWindow::localized(
                               "import_line",
                               {std::to_string(outcome.refused[i].line), outcome.refused[i].reason})
                               ->stdString();
        if (outcome.refused.size() > kRefusalsShown)
            text +=
                "\n" + Q3ActionWindow::localized(
                           "import_more", {std::to_string(outcome.refused.size() - kRefusalsShown)})
                           ->stdString();
        alert(NSString::stringWithStdString(text));
        return false;
    }
    close();
    // Stored but not queued for everyone: the records stay, the user is told.
    if (!done.ok()) alert(NSString::stringWithStdString(done.message()));
    Q3ActionWindow::tell(
        Q3ActionWindow::localized("imported", {std::to_string(outcome.stored), path->stdString()}));
    // False here can still mean that records were stored, when the error came after storing them.
    return done.ok();
}

void Q3ActionCSVImport::close() {
    if (window_) window_->close();
    Q3ActionWindow::releaseAction(window_, this);
}

// The title bar closes the window by itself, so only the hold taken in perform is released here,
// whereas close also has to close the window.
bool Q3ActionCSVImport::windowShouldClose(NSObject*) {
    Q3ActionWindow::releaseAction(window_, this);
    return true;
}
