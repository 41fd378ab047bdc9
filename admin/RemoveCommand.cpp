// qel-admin remove: removes one record as the form's Remove does.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSString.h"
#include "sheets/Q3RecordEditor.h"
#include "sheets/Q3Sheet.h"

namespace {

// A thin front to Q3RecordEditor: it opens the session for the one sheet, checks that the user may
// see it and leaves the removal itself, with its rights, to the editor. There is no question
// before the removal, and success prints nothing; only the exit status tells.
class RemoveCommand : public AdminCommand {
public:
    const char* name() const override { return "remove"; }
    const char* summary() const override { return "remove one record"; }
    const char* usage() const override {
        return "Usage: qel-admin remove DIR SHEET RECORDID\n"
               "Removes the record as the form's Remove does (the command stands for the\n"
               "confirmation): deleted from the sheet's container and queued as a deletion\n"
               "for the other users. Needs the right to remove (or remove own, for records\n"
               "the user created).\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 3) return usageError("expects DIR, SHEET and RECORDID");
        AdminSession session;
        // The sheet has to be named before open, which is the call that loads the installation.
        session.openOnly({a.operands()[1]});
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        // The lookup has already reported why the sheet is not available.
        if (!sheet) return kExitFailure;
        Ref<NSString> error;
        // The editor returns false on failure and may leave a reason in error; when it leaves
        // none, the fixed text below is printed, so a failure is not silent.
        if (!Q3RecordEditor::editorWithSheet(sheet)->remove(
                NSString::stringWithStdString(a.operands()[2]), &error)) {
            AdminSession::error("%s", error ? error->UTF8String() : "the record was not removed");
            return kExitFailure;
        }
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(RemoveCommand);
