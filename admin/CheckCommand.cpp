// qel-admin check: the configuration as the workspace reads it.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/LXListParser.h"
#include "workspace/Q3Workspace.h"

namespace {

// Opens an installation with its full start-up and prints each sheet of the loaded workspace with
// its fields, then turns the errors collected during loading into the exit status. run() does the
// opening and the error count; print() writes one sheet line followed by its indented field lines.
// Nothing is parsed here, so the listing shows what the workspace holds after loading, not the
// configuration text. Results go to AdminSession::out(), messages to standard error.
class CheckCommand : public AdminCommand {
public:
    const char* name() const override { return "check"; }
    const char* summary() const override {
        return "load the configuration; list every sheet with its fields and their kinds";
    }
    const char* usage() const override {
        return "Usage: qel-admin check DIR\n"
               "Loads the configuration of the installation in DIR as the client does and\n"
               "prints every sheet (name, title, source, record count) with its fields:\n"
               "name, kind with its arguments, label, and where it shows (table, form or\n"
               "hidden). Each configuration error is one line on standard error naming the\n"
               "file, the sheet and the entry; any error makes the exit status 1, as does\n"
               "a damaged container (index, data file or journal) or one that another\n"
               "process holds, named on standard error.\n";
    }

    // The session lives until run() returns, so the workspace and the sheets taken from it stay
    // valid throughout the listing.
    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 1) return usageError("expects exactly one DIR");
        AdminSession session;
        // A non-zero status means open() has already written its message, so it is passed on
        // without another.
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Workspace* ws = session.workspace();
        FILE* out = AdminSession::out();
        for (NSObject* item : *ws->listOfSheets())
            print(out, as<Q3Sheet>(item));
        // Counted only after every sheet is printed, so a configuration with errors still gives
        // its listing; one error reads "1 configuration error", two read "2 configuration errors".
        size_t errors = ws->configurationErrors().size();
        if (errors) {
            AdminSession::error("%zu configuration error%s in %s", errors, errors == 1 ? "" : "s",
                                ws->configurationPath()->UTF8String());
            return kExitFailure;
        }
        return kExitOk;
    }

private:
    static void print(FILE* out, Q3Sheet* sheet) {
        // A sheet without a title prints "" so that the quoted column is still there.
        std::string line = "sheet " + sheet->name()->stdString() + " \"" +
                           (sheet->title() ? sheet->title()->stdString() : "") + "\"";
        // Only a sheet that is not primary names its source; a line without "source" is a primary
        // sheet.
        if (!sheet->isPrimary()) line += " source " + sheet->primarySourceName()->stdString();
        // Counts the matrix's own rows, not those a table's filter would leave; a sheet without a
        // matrix reports 0.
        int records = sheet->matrix() ? sheet->matrix()->numberOfRows() : 0;
        line += " records " + std::to_string(records);
        std::fprintf(out, "%s\n", line.c_str());
        for (NSObject* f : *sheet->fields()) {
            auto* fieldSpec = as<NSArray>(f);
            // A usable entry has the field name at index 0 and at least one more element; anything
            // shorter is left out of the listing.
            if (!fieldSpec || fieldSpec->count() < 2) continue;
            auto* field = as<NSString>(fieldSpec->objectAtIndex(0));
            std::string text = "  " + field->stdString();
            for (uint32_t i = 1; i < fieldSpec->count(); ++i) {
                text += " " + LXListParser::textOfList(fieldSpec->objectAtIndex(i));
            }
            auto* label = as<NSString>(sheet->fieldLabels()->objectForKey(field));
            text += " \"" + (label ? label->stdString() : "") + "\"";
            // The order of the tests matters: a field that is both hidden and in the view prints
            // "hidden", and "form" is what remains when neither holds.
            if (sheet->hiddenFields()->objectForKey(field))
                text += " hidden";
            else if (sheet->inView()->member(field))
                text += " table";
            else
                text += " form";
            std::fprintf(out, "%s\n", text.c_str());
        }
    }
};

} // namespace

QEL_ADMIN_COMMAND(CheckCommand);
