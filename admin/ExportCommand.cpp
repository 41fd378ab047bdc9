// qel-admin export: a sheet's CSV export, as the export action writes it.
#include "actions/Q3ActionCSVExport.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSString.h"
#include "sheets/Q3Sheet.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

// Writes one sheet's records as CSV, either to standard output or to a file. The arguments are
// settled first, including the absolute form of the output path, and only then is a session opened
// on DIR, limited to the one sheet and to reading. The session also decides whether the key's user
// may see the sheet. The matrix it yields goes to the CSV export action, which does the
// formatting, so this command only picks the destination and turns failures into a message and an
// exit status.
class ExportCommand : public AdminCommand {
public:
    const char* name() const override { return "export"; }
    const char* summary() const override { return "write a sheet's CSV export"; }
    const char* usage() const override {
        return "Usage: qel-admin export DIR SHEET [-o FILE] [--header]\n"
               "Writes the records of SHEET that its table shows the key's user (its\n"
               "filters and readOwn applied), in its sorted order, as the sheet's export\n"
               "action does: every declared field, then the creation date and the creator;\n"
               "\"???\" for a missing value, \"NULL\" for a missing referenced record. To\n"
               "standard output, or to FILE with -o (a path outside the installation is\n"
               "taken as it is). --header writes the column titles the table shows\n"
               "as the first line, quoted like the values. Needs the right to see the\n"
               "sheet.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {"-o", "--output"}, {"--header"});
        const bool withTitles = a.has("--header");
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 2) return usageError("expects DIR and SHEET");
        // The short option wins when both spellings are given, since --output serves only as the
        // fallback for -o. An empty result means standard output.
        std::string file = a.value("-o", a.value("--output"));
        // The file is relative to where the tool was started, not to DIR.
        if (!file.empty() && file[0] != '/') {
            char here[4096];
            if (getcwd(here, sizeof here)) file = std::string(here) + "/" + file;
        }
        AdminSession session;
        // Both restrictions have to be set before open, which is the call that loads DIR.
        session.openOnly({a.operands()[1]});
        session.openToRead();
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        if (!sheet) return kExitFailure;
        if (file.empty()) {
            // The stream is buffered, so a full disk or closed pipe may show up only at the flush;
            // without it the command could report success for a truncated export. The flush is
            // skipped when the write itself failed.
            if (!Q3ActionCSVExport::writeMatrix_toFile(sheet->matrix(), AdminSession::out(),
                                                       withTitles) ||
                std::fflush(AdminSession::out()) != 0) {
                AdminSession::error("writing the export failed: %s", std::strerror(errno));
                return kExitFailure;
            }
            return kExitOk;
        }
        if (!Q3ActionCSVExport::writeMatrix_toPath(
                sheet->matrix(), NSString::stringWithStdString(file), withTitles)) {
            AdminSession::error("cannot write '%s'", file.c_str());
            return kExitFailure;
        }
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(ExportCommand);
