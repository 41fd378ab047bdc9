// qel-admin push DIR USER: queues every record of every primary sheet for
// one user, as the client's push action does; the next sync sends them.
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sync/LXUser.h"
#include "workspace/Q3ActionPushSpaces.h"
#include "workspace/Q3Workspace.h"

#include <memory>

namespace {

// Finds the user's row in the user sheet, turns it into a user string and hands that to
// Q3ActionPushSpaces, which does the queueing. The checks come first: the sheet must be visible,
// the action allowed, the user known and not the installation's own, so a refused call queues
// nothing.
class PushCommand : public AdminCommand {
public:
    const char* name() const override { return "push"; }
    const char* summary() const override { return "queue the whole database for one user"; }
    const char* usage() const override {
        return "Usage: qel-admin push DIR USERID\n"
               "Queues every record of every primary sheet, with all its fields, for USERID:\n"
               "the record id of his row in the user sheet (his key's UniqueID) or his user\n"
               "id \"First Last/Unit/Company\". With --verbose, progress (records queued of the\n"
               "total) goes to standard error. 'qel-admin sync DIR' then sends the queue to\n"
               "the relay.\n"
               "Needs the right of the user sheet's push action (update on the sheet\n"
               "unless its actionright entry says otherwise).\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 2) return usageError("push needs DIR and USERID");
        AdminSession session;
        if (int rc = session.open(a.operands()[0])) return rc;
        // Declared after the session and therefore destroyed before it, on the early returns below
        // as well.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        // The "OrComplain" calls report their own errors, so these two checks return without a
        // message. The push is governed by the right on the user sheet, not by rights on the
        // sheets whose records are queued.
        Q3Sheet* users = session.visibleSheetOrComplain("user");
        if (!users || !users->matrix()) return kExitFailure;
        if (!session.mayRunActionOrComplain(users, "Q3ActionPushSpaces")) return kExitFailure;
        // The operand may be a record id or a user id; from here on only the user string found in
        // the row is used, except in messages, which repeat what was typed.
        Ref<NSString> userString = findUser(users->matrix(), a.operands()[1]);
        if (!userString) {
            AdminSession::error("no user '%s' in the user sheet", a.operands()[1].c_str());
            return kExitFailure;
        }
        Q3Workspace* workspace = session.workspace();
        Ref<LXUser> target = LXUser::userWithString(userString);
        // Both sides are compared as parsed users, not as raw strings, so it does not matter which
        // of the two forms the operand had.
        if (target->isEqual(LXUser::userWithString(workspace->currentUserUniqueId()))) {
            AdminSession::error("'%s' is this installation's own user", a.operands()[1].c_str());
            return kExitFailure;
        }
        (void)workspace->prepareTransceiver();
        Ref<Q3ActionPushSpaces> action = Q3ActionPushSpaces::alloc();
        // Progress is log, not result: shown with --verbose.
        action->setProgressHandler([](uint32_t queued, uint32_t total) {
            // Checked at each progress call; the lines go to standard error, so standard output
            // carries the result line alone.
            if (LogWants(LogLevel::info))
                std::fprintf(stderr, "queued %u of %u records\n", queued, total);
        });
        Status failure;
        // The count comes back as the return value and the error through failure, so both can be
        // set. The count is printed first and the status checked after, which keeps the number
        // visible when the push ends with an error.
        uint32_t queued = action->pushToUser_inWorkspace(userString, workspace, &failure);
        std::fprintf(AdminSession::out(), "%u change(s) queued for %s\n", queued,
                     userString->UTF8String());
        if (!failure.ok()) {
            AdminSession::error("%s", failure.message().c_str());
            return kExitFailure;
        }
        return kExitOk;
    }

private:
    // The user string of the first row whose record id or user id is user.
    static Ref<NSString> findUser(Q3Matrix* matrix, const std::string& user) {
        // Rows are tried in sorted order and both forms are tested on each row before the next, so
        // when several rows would match, the first in that order wins.
        for (NSObject* item : *matrix->allObjectsSorted()) {
            auto* record = as<NSDictionary>(item);
            if (!record) continue;
            Ref<NSString> userString = Q3ActionPushSpaces::userStringForRecord(record);
            auto* id = as<NSString>(record->objectForStringKey("__recordId"));
            Ref<LXUser> parsed = LXUser::userWithString(userString);
            // Puts the user id together in the form the usage text gives: first name "Ann", last
            // name "Lee", unit "Sales" and organization "Example" become "Ann Lee/Sales/Example".
            // The comparison is exact, so case and blanks count.
            std::string userId =
                parsed->firstName()->stdString() + " " + parsed->lastName()->stdString() + "/" +
                parsed->orgUnit()->stdString() + "/" + parsed->organization()->stdString();
            // A row without a textual record id can still be found by its user id.
            if ((id && id->view() == user) || userId == user) return userString;
        }
        // The empty reference is what run tests to report an unknown user.
        return {};
    }
};

} // namespace

QEL_ADMIN_COMMAND(PushCommand);
