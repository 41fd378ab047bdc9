// qel-admin import: many new records of a sheet from a CSV file, as the
// form's New and Save would make them one by one, in one transaction.
#include "actions/Q3ActionCSVImport.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "sheets/Q3Sheet.h"
#include "store/LXStoreBatch.h"

#include <unistd.h>

namespace {

class ImportCommand : public AdminCommand {
public:
    const char* name() const override { return "import"; }
    const char* summary() const override { return "add many records from a CSV file"; }
    const char* usage() const override {
        return "Usage: qel-admin import DIR SHEET FILE [--dry-run]\n"
               "Adds one record of SHEET per line of FILE, as the form's New and Save do:\n"
               "the sheet's defaults, the rights of the key's user (deposit, the fields'\n"
               "access roles), the sheet's validation. FILE has the columns the export\n"
               "writes (every declared field in order, then the creation date and the\n"
               "creator, which are ignored; \"???\" or nothing without quotes for a value\n"
               "not given, which keeps the field's default, \"\" for the empty text;\n"
               "references as record identifiers or as the export's display values), or\n"
               "a first line naming the columns by field name or title. Values may be\n"
               "quoted (a quote inside doubled); lines end with LF or CR LF. Dates as\n"
               "'set' takes them. All or nothing: every refused line is reported on\n"
               "standard error with its number and reason, and then nothing is stored\n"
               "(status 1). Otherwise all records are stored in one transaction and\n"
               "queued for the other users, and the number imported is printed; a store\n"
               "that fails stores none of them, a queue that fails keeps them (status 1).\n"
               "--dry-run checks every line and stores nothing.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {}, {"--dry-run"});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 3) return usageError("expects DIR, SHEET and FILE");
        const bool dryRun = a.has("--dry-run");
        std::string file = a.operands()[2];
        // The file is relative to where the tool was started, not to DIR.
        if (file[0] != '/') {
            char here[4096];
            if (getcwd(here, sizeof here)) file = std::string(here) + "/" + file;
        }
        AdminSession session;
        session.openOnly({a.operands()[1]});
        // A dry run only reads: it makes no pair and prepares no queue.
        if (dryRun) session.openToRead();
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        if (!sheet) return kExitFailure;
        Q3ActionCSVImport::Outcome outcome;
        // No other thread sends or stores here: every container the records,
        // their deltas and marks go to is synced once for all of them.
        LXStoreBatch batch;
        Status done = Q3ActionCSVImport::importPath_intoSheet(file, sheet, dryRun, &outcome);
        done.update(batch.end());
        for (const Q3ActionCSVImport::Refusal& refused : outcome.refused)
            AdminSession::error("line %d: %s", refused.line, refused.reason.c_str());
        if (!done.ok()) {
            AdminSession::error("%s", done.message().c_str());
            if (outcome.stored > 0)
                std::fprintf(AdminSession::out(), "imported %d records\n", outcome.stored);
            return kExitFailure;
        }
        if (!outcome.refused.empty()) {
            AdminSession::error("%zu of %d lines refused; nothing was imported",
                                outcome.refused.size(), outcome.records);
            return kExitFailure;
        }
        if (dryRun)
            std::fprintf(AdminSession::out(), "would import %d records\n", outcome.records);
        else
            std::fprintf(AdminSession::out(), "imported %d records\n", outcome.stored);
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(ImportCommand);
