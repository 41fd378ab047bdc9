// qel-admin conflicts: the concurrent edits that lost, and the edits lost to
// a deletion, as CSV.
#include "actions/Q3ActionCSVExport.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "sheets/Q3Tombstones.h"
#include "sheets/Q3VersionClock.h"
#include "workspace/Q3Workspace.h"

#include <string>
#include <vector>

namespace {

// Collects, for one named sheet or all visible primary ones, the edits that lost to another edit
// and those that lost to a deletion, and writes them as CSV. Conflicts are read from the records
// the user's table shows, while losses to deletions come from the workspace's tombstones under the
// matrix's name. Both kinds go through line() into one text with the same ten columns, which is
// written out once every sheet is done. The session must outlive the loop, as the sheets are held
// by plain pointers.
class ConflictsCommand : public AdminCommand {
public:
    const char* name() const override { return "conflicts"; }
    const char* summary() const override {
        return "list concurrent edits that lost and edits lost to deletions";
    }
    const char* usage() const override {
        return "Usage: qel-admin conflicts DIR [SHEET]\n"
               "Lists, for SHEET or for every sheet keeping its own records that the key's\n"
               "user may see (the records its table shows), what the merge of concurrent\n"
               "changes set aside:\n"
               "  conflict  two users changed one field of a record without seeing each\n"
               "            other's change: the record keeps the edit with the higher\n"
               "            version, the other is listed (the table marks the record \"!\");\n"
               "  deleted   a record was deleted while someone changed it: the deletion\n"
               "            wins everywhere and the change is listed.\n"
               "CSV with every value quoted, lines ended by CR LF, one line per set-aside\n"
               "edit: sheet, record, field, kind, the kept value, its writer and time (for\n"
               "a deletion: \"(deleted)\", the deleter and the time), then the other value,\n"
               "its writer and time. A new edit of the field clears its conflicts on every\n"
               "installation. Exit status 0 whether or not anything is listed.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().empty() || a.operands().size() > 2)
            return usageError("expects DIR and an optional SHEET");
        AdminSession session;
        // Has to come before open(), which builds the sheets; with SHEET given, only what that
        // sheet needs is loaded.
        if (a.operands().size() == 2) session.openOnly({a.operands()[1]});
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Workspace* workspace = session.workspace();
        std::vector<Q3Sheet*> sheets;
        if (a.operands().size() == 2) {
            // A named sheet that is missing or not visible ends the command with the message
            // already given, whereas the loop over all sheets below leaves such sheets out
            // silently.
            Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
            if (!sheet) return kExitFailure;
            sheets.push_back(sheet);
        } else {
            for (NSObject* item : *workspace->listOfSheets()) {
                auto* sheet = as<Q3Sheet>(item);
                if (sheet && sheet->isPrimary() && workspace->currentUserCanSee(sheet))
                    sheets.push_back(sheet);
            }
        }
        std::string text;
        // The header is written even when nothing follows; the rows below must keep this order and
        // number of cells.
        line(text, {"sheet", "record", "field", "kind", "kept value", "kept by", "kept at",
                    "other value", "other by", "other at"});
        for (Q3Sheet* sheet : sheets) {
            Q3Matrix* matrix = sheet->matrix();
            Q3TableDataSource* shown = sheet->tableDataSource();
            // Without a matrix or a table the whole sheet is skipped, its losses to deletions
            // included.
            if (!matrix || !shown) continue;
            // The records the user's table shows, with its filters and rights.
            shown->filter();
            // The count is that of the filtered table, so it has to be taken after filter(). Its
            // row numbers are not matrix rows: translateIndex() maps each one before the record is
            // fetched.
            int rows = shown->numberOfRowsInTableView(nullptr);
            for (int row = 0; row < rows; ++row) {
                NSDictionary* record = matrix->objectInRow(shown->translateIndex(row));
                if (!record) continue;
                // One line per set-aside edit: a field with two conflicts gives two lines that
                // repeat the same kept value and differ in the last three cells.
                for (const Q3FieldVersions::Conflict& c :
                     Q3FieldVersions::conflictsOfRecord(record)) {
                    // The version of the field's current value yields both the winner's id and the
                    // time of the edit, so "kept by" and "kept at" belong to the same edit.
                    std::string kept = Q3FieldVersions::versionOf(record, c.field);
                    line(text, {matrix->name()->stdString(),
                                textOf(record->objectForStringKey("__recordId")),
                                c.field->stdString(), "conflict",
                                textOf(record->objectForKey(c.field)), writerName(workspace, kept),
                                dateText(Q3FieldVersions::dateOfVersion(kept)), textOf(c.value),
                                userName(workspace, c.writer), dateText(c.modified)});
                }
            }
            if (!workspace->tombstones()) continue;
            // The deleted record is not looked up in the matrix; its id, the field and the lost
            // value all come from the loss entry. The kept side holds the fixed text "(deleted)"
            // with the deleter as stored, while the writer's id is turned into a name.
            for (const Q3Tombstones::Loss& l : workspace->tombstones()->losses(matrix->name()))
                line(text, {l.sheet->stdString(), l.recordId->stdString(), l.field->stdString(),
                            "deleted", "(deleted)", textOf(l.deleter), dateText(l.deleted),
                            textOf(l.value), userName(workspace, l.writer), dateText(l.modified)});
        }
        FILE* out = AdminSession::out();
        std::fputs(text.c_str(), out);
        // Flushing here lets a failed write show in the exit status, instead of going unnoticed in
        // the stream's buffer.
        return std::fflush(out) == 0 ? kExitOk : kExitFailure;
    }

private:
    // Appends one CSV row to out. The comma goes before each cell but the first, so ten cells get
    // nine commas and no row ends in one.
    static void line(std::string& out, std::initializer_list<std::string> cells) {
        bool first = true;
        for (const std::string& cell : cells) {
            if (!first) out += ",";
            first = false;
            Q3ActionCSVExport::appendQuoted(out, cell);
        }
        out += "\r\n";
    }
    static std::string textOf(NSObject* value) { return TextValues::descriptionOf(value, ""); }
    static std::string dateText(NSDate* date) {
        // A missing date leaves its cell empty, so the columns after it keep their places.
        return date ? date->description()->stdString() : std::string();
    }
    static std::string writerName(Q3Workspace* workspace, const std::string& version) {
        return userName(workspace, std::string(Q3VersionClock::writerOf(version)));
    }
    // The user id of the "user" record with that unique id, else the id.
    static std::string userName(Q3Workspace* workspace, const std::string& uniqueId) {
        // The lookup goes through the loaded "user" sheet; if that sheet, its matrix or the record
        // is absent, the id itself is printed, so a line still tells the writers apart.
        Q3Sheet* users = workspace->sheetNamed("user");
        NSDictionary* user = users && users->matrix()
                                 ? users->matrix()->objectWithRecordId(std::string_view(uniqueId))
                                 : nullptr;
        if (!user) return uniqueId;
        auto part = [&](const char* key) { return textOf(user->objectForStringKey(key)); };
        // With first name Ann, last name Lee, unit Sales and company North this gives "Ann
        // Lee/Sales/North".
        return part("firstName") + " " + part("lastName") + "/" + part("orgUnit") + "/" +
               part("company");
    }
};

} // namespace

QEL_ADMIN_COMMAND(ConflictsCommand);
