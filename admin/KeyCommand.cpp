// qel-admin key DIR USERID: writes the key file of a user of the "user" sheet
// into the installation directory, as the client's user key generator does.
#include "actions/Q3ActionUserKeyGenerator.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"

#include <cstdlib>
#include <memory>

namespace {

class KeyCommand : public AdminCommand {
public:
    const char* name() const override { return "key"; }
    const char* summary() const override { return "write a user's key file"; }
    const char* usage() const override {
        return "Usage: qel-admin key DIR USERID\n"
               "Writes the key file of the user USERID (\"First Last/Unit/Company\") of the\n"
               "user sheet into DIR as FIRST_LAST__UNIT__COMPANY.quk, readable by its owner\n"
               "only, and prints its name. The key's password is taken from QEL_PASSWORD or\n"
               "asked twice on the terminal; blanks at its ends are removed, and it must\n"
               "not be empty. An existing key file of that name is replaced. The key's\n"
               "user of DIR needs the right of the user sheet's key generator action\n"
               "(update on the sheet unless its actionright entry says otherwise).\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty() || a.operands().size() != 2) {
            AdminSession::error("%s",
                                a.error().empty() ? "key needs DIR and USERID" : a.error().c_str());
            return kExitUsage;
        }
        AdminSession session;
        session.openOnly({"user"});
        // Only the user sheet is read: the password asked for is the new key's.
        if (int rc = session.open(a.operands()[0], false)) return rc;
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Q3Sheet* users = session.sheetOrComplain("user");
        if (!users || !users->matrix()) return kExitFailure;
        // A key opens an installation as its user: only those the client
        // lets generate keys may.
        if (!session.mayRunActionOrComplain(users, "Q3ActionUserKeyGenerator")) return kExitFailure;
        Ref<Q3ActionUserKeyGenerator> generator = Q3ActionUserKeyGenerator::alloc();
        const std::string& userId = a.operands()[1];
        if (!findUser(users->matrix(), userId, generator)) {
            AdminSession::error("no user '%s' in the user sheet", userId.c_str());
            return kExitFailure;
        }
        Ref<NSString> password = newPassword();
        if (!password) return kExitFailure;
        if (!Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password(
                generator->fileName(), generator->fullId(), generator->uniqueId(), password)) {
            AdminSession::error("cannot write the key file '%s'",
                                generator->fileName()->UTF8String());
            return kExitFailure;
        }
        std::fprintf(AdminSession::out(), "%s\n", generator->fileName()->UTF8String());
        return kExitOk;
    }

private:
    // Fills the generator from the first user whose user id is userId.
    static bool findUser(Q3Matrix* matrix, const std::string& userId,
                         Q3ActionUserKeyGenerator* generator) {
        for (int row = 0; row < matrix->numberOfRows(); ++row)
            if (generator->readUserInRow_matrix(row, matrix) &&
                generator->fullId()->view() == userId)
                return true;
        return false;
    }

    // The trimmed password: QEL_PASSWORD, or typed twice; nothing (after a
    // message) when it is empty, missing or typed differently.
    static Ref<NSString> newPassword() {
        std::string password;
        if (!AdminSession::readNewPassword(&password)) return {};
        return NSString::stringWithStdString(password);
    }
};

} // namespace

QEL_ADMIN_COMMAND(KeyCommand);
