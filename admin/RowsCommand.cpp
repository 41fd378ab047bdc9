// qel-admin rows: what the sheet's table shows the key's user.
#include "actions/Q3ActionCSVExport.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "foundation/WorkerPool.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "workspace/Q3Workspace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Prints the table through the same data source that feeds the form: the header first, then the
// rows in batches. The cells of a batch are formatted in parallel into separate strings and
// written in order by the calling thread, so the output does not depend on which worker finishes
// first.
class RowsCommand : public AdminCommand {
public:
    const char* name() const override { return "rows"; }
    const char* summary() const override {
        return "print a sheet's table as the user sees it (CSV)";
    }
    const char* usage() const override {
        return "Usage: qel-admin rows DIR SHEET\n"
               "Prints what the table of SHEET shows the key's user: a header line with the\n"
               "column titles (the unseen mark, the conflict mark, the table fields, the\n"
               "stamp columns), then the rows in displayed order after filters and rights,\n"
               "each cell as the table formats it (\"*\" marks an unseen record, \"!\" one\n"
               "with concurrent edits that lost, see 'qel-admin conflicts'). CSV with every\n"
               "value quoted, lines ended by CR LF (RFC 4180). Needs the right to see the\n"
               "sheet.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 2) return usageError("expects DIR and SHEET");
        AdminSession session;
        // These three calls set how the session opens and so stand before open: one sheet named,
        // for reading, with the seen marks.
        session.openOnly({a.operands()[1]});
        session.openToRead();
        session.openWithSeenMarks();
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        if (!sheet) return kExitFailure;
        Q3TableDataSource* source = sheet->tableDataSource();
        if (!source) {
            AdminSession::error("sheet '%s' has no table", a.operands()[1].c_str());
            return kExitFailure;
        }
        // The row count and the row numbers used below refer to the filtered table, so this has to
        // come before them.
        source->filter();

        std::vector<std::pair<Ref<NSString>, std::string>> columns = columnsOf(sheet);
        std::vector<Q3TableDataSource::CellColumn> cells;
        std::string bytes;
        // The header titles and the cell columns are built in one loop from the same list, so that
        // title i and cell i of a row belong to the same column.
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i) bytes += ",";
            Q3ActionCSVExport::appendQuoted(bytes, columns[i].second);
            cells.push_back(source->cellColumn(columns[i].first));
        }
        bytes += "\r\n";
        FILE* out = AdminSession::out();
        // Reports a short write, such as on a full disk, once and returns false; the callers then
        // end with the failure status.
        auto written = [&](const std::string& text) {
            if (std::fwrite(text.data(), 1, text.size(), out) == text.size()) return true;
            AdminSession::error("writing the rows failed: %s", std::strerror(errno));
            return false;
        };
        if (!written(bytes)) return kExitFailure;
        // Reading a cell changes nothing once the seen marks of the sheet and
        // the records of the sheets it refers to are there: they are made
        // and read here, before the rows are read side by side.
        (void)source->matrix()->seenRecords();
        // Fields that refer to no sheet, or to one the workspace does not hold, are passed over.
        NSDictionary* sheets = session.workspace()->sheets();
        for (const Q3FieldDefinition& field : sheet->fieldDefinitions())
            if (NSString* target = field.referencedSheet())
                if (auto* referenced = as<Q3Sheet>(sheets->objectForKey(target)))
                    (void)referenced->matrix();
        // A batch is at most 256 * 64 = 16384 rows, which bounds the text held in memory however
        // long the table is.
        constexpr int kRowsPerPiece = 256, kPiecesPerBatch = 64;
        const int rows = source->numberOfRowsInTableView(nullptr);
        std::vector<std::string> pieces;
        for (int batch = 0; batch < rows; batch += kRowsPerPiece * kPiecesPerBatch) {
            int inBatch = std::min(rows - batch, kRowsPerPiece * kPiecesPerBatch);
            // The division rounds up: 600 rows give (600 + 255) / 256 = 3 pieces. assign also
            // empties the strings left from the batch before, which would otherwise be printed
            // again.
            pieces.assign(static_cast<size_t>((inBatch + kRowsPerPiece - 1) / kRowsPerPiece),
                          std::string());
            // The lambda refers to locals of this loop and the strings are read right after it, so
            // the code relies on run returning only when the pieces are done.
            WorkerPool::shared().run(pieces.size(), [&](size_t piece) {
                // Each piece has its own pool, so temporary objects are not kept until the whole
                // table has been printed.
                Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
                // With 600 rows in the first batch, piece 2 covers rows 512 to 599: from is 2 *
                // 256, and to is cut from 768 to 600.
                int from = batch + static_cast<int>(piece) * kRowsPerPiece;
                int to = std::min(batch + inBatch, from + kRowsPerPiece);
                // A piece appends to its own string alone, and the vector keeps its size while the
                // workers run, so no lock is needed.
                std::string& text = pieces[piece];
                for (int row = from; row < to; ++row) {
                    for (size_t i = 0; i < cells.size(); ++i) {
                        if (i) text += ",";
                        // The reference returned for the cell is a temporary that lives until
                        // appendCell returns, so the bare pointer stays valid for the call.
                        appendCell(text, source->cellValueOfColumn_row(cells[i], row).get());
                    }
                    text += "\r\n";
                }
            });
            // Writing by index, not by completion, keeps the displayed order of the rows.
            for (const std::string& piece : pieces)
                if (!written(piece)) return kExitFailure;
        }
        return kExitOk;
    }

private:
    // The cell's text quoted; nothing as the empty text.
    static void appendCell(std::string& bytes, NSObject* cell) {
        // Text goes out as it stands; other objects, such as numbers or dates, are printed through
        // their description.
        if (auto* text = as<NSString>(cell)) {
            Q3ActionCSVExport::appendQuoted(bytes, text->view());
            return;
        }
        // The description is held in a reference while its view is read; a null cell or a null
        // description still adds an empty value, so the later columns do not shift.
        Ref<NSString> description = cell ? cell->description() : Ref<NSString>();
        Q3ActionCSVExport::appendQuoted(bytes, description ? description->view() : "");
    }

    // The table's columns, identifier and title, in the order the form
    // builds them.
    static std::vector<std::pair<Ref<NSString>, std::string>> columnsOf(Q3Sheet* sheet) {
        std::vector<std::pair<Ref<NSString>, std::string>> columns;
        // The two mark columns have no title, so the header begins with two empty values.
        columns.emplace_back(NSSTR("_seen_"), "");
        columns.emplace_back(NSSTR("_conflict_"), "");
        for (const Q3FieldDefinition& definition : sheet->fieldDefinitions()) {
            NSString* field = definition.name();
            // Only fields the sheet shows in its table become columns; they keep the order of the
            // field definitions.
            if (!sheet->inView()->member(field)) continue;
            // A field without a textual label is titled with its name.
            auto* label = as<NSString>(sheet->fieldLabels()->objectForKey(field));
            columns.emplace_back(field, label ? label->stdString() : field->stdString());
        }
        // Pairs each stamp's switch with its identifier and the key of its localized title; the
        // array order is the column order, and stamps switched off are left out.
        const std::pair<bool, std::pair<const char*, const char*>> stamps[] = {
            {sheet->createdInView(), {"__created", "created"}},
            {sheet->modifiedInView(), {"__modified", "modified"}},
            {sheet->creatorInView(), {"__creator", "creator"}},
            {sheet->modifierInView(), {"__modifier", "modifier"}},
        };
        for (const auto& [shown, stamp] : stamps)
            if (shown)
                columns.emplace_back(NSString::stringWithUTF8String(stamp.first),
                                     LocalizedString(stamp.second)->stdString());
        return columns;
    }
};

} // namespace

QEL_ADMIN_COMMAND(RowsCommand);
