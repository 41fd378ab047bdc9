// qel-admin set: creates or changes one record as the form's New and Save do.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3RecordEditor.h"
#include "sheets/Q3Sheet.h"

namespace {

// Turns the FIELD=VALUE operands into a dictionary and passes it, with the record id if there is
// one, to Q3RecordEditor, which saves it. Values are passed as the text given; this class does not
// look at field types.
class SetCommand : public AdminCommand {
public:
    const char* name() const override { return "set"; }
    const char* summary() const override { return "create or change one record"; }
    const char* usage() const override {
        return "Usage: qel-admin set DIR SHEET [--id RECORDID] FIELD=VALUE...\n"
               "Creates a record of SHEET (or, with --id, changes that record) as the form's\n"
               "New and Save do: a new record starts from the sheet's defaults, only the\n"
               "fields given are written (the others keep what they hold), the sheet's\n"
               "validation applies with the form's messages, the record is stamped and\n"
               "committed, and the change is queued for the other users. Rights apply:\n"
               "deposit to create, update (or update own) to change, and the field's access\n"
               "roles. Dates are given in their text form, 2008-05-05 09:07:03 +0100, or as\n"
               "2008-05-05 09:07:03 or 2008-05-05 (midnight); an empty date removes it;\n"
               "references as record identifiers separated by blanks. Prints the record's\n"
               "identifier. A store or a queue that fails ends with status 1.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {"--id"});
        if (!a.error().empty()) return usageError(a.error());
        // Two operands are enough: without any FIELD=VALUE the dictionary stays empty and the
        // editor is still asked to save.
        if (a.operands().size() < 2) return usageError("expects DIR, SHEET and FIELD=VALUE...");
        Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
        // The pairs are read before the session opens, so a malformed one ends the command before
        // the installation is touched.
        for (size_t i = 2; i < a.operands().size(); ++i) {
            const std::string& pair = a.operands()[i];
            // Splits at the first equals sign, so a value may hold more of them: "note=a=b" sets
            // note to "a=b". "note=" gives an empty value, while "note" and "=x" are refused for
            // lack of a sign or a field name.
            size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                return usageError("'" + pair + "' is not FIELD=VALUE");
            values->setObject_forKey(NSString::stringWithStdString(pair.substr(eq + 1)),
                                     NSString::stringWithStdString(pair.substr(0, eq)));
        }
        AdminSession session;
        // Names the one sheet needed, and has to come before open.
        session.openOnly({a.operands()[1]});
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        if (!sheet) return kExitFailure;
        // Stays null without --id, which is how the editor is told to create a record instead of
        // changing one.
        Ref<NSString> recordId;
        if (a.has("--id")) recordId = NSString::stringWithStdString(a.value("--id"));
        Ref<NSString> error;
        // The returned identifier doubles as the success sign: null means not saved, with the
        // reason in error if the editor gave one.
        Ref<NSString> id = Q3RecordEditor::editorWithSheet(sheet)->save(recordId, values, &error);
        if (!id) {
            AdminSession::error("%s", error ? error->UTF8String() : "the record was not saved");
            return kExitFailure;
        }
        // The identifier is the only output, so a script that created a record can capture it for
        // a later --id.
        std::fprintf(AdminSession::out(), "%s\n", id->UTF8String());
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(SetCommand);
