// qel-admin key DIR USERID: writes the key file of a user of the "user" sheet
// into the installation directory, as the client's user key generator does.
#include "actions/Q3ActionUserKeyGenerator.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3PoolKeys.h"

#include <cstdlib>
#include <memory>

namespace {

// Finds a user in the user sheet and either writes a key file for him or marks him revoked. Both
// ways start alike: a session limited to the user sheet, the test of the right to generate keys,
// and a search that leaves the user's data in a generator object. For a key, the password and any
// certificate are gathered first, then the file is written, and last the certificate goes into the
// user's record. The generator supplies the file name, full id and issuer, so it must hold the
// matching row from the search onwards.
class KeyCommand : public AdminCommand {
public:
    const char* name() const override { return "key"; }
    const char* summary() const override { return "write a user's key file"; }
    const char* usage() const override {
        return "Usage: qel-admin key [--revoke] DIR USERID\n"
               "Writes the key file of the user USERID (\"First Last/Unit/Company\") of the\n"
               "user sheet into DIR as FIRST_LAST__UNIT__COMPANY.quk, readable by its owner\n"
               "only, and prints its name. The key's password is taken from QEL_PASSWORD or\n"
               "asked twice on the terminal; blanks at its ends removed, and it must\n"
               "not be empty. An existing key file of that name is replaced. The key's\n"
               "user of DIR needs the right of the user sheet's key generator action\n"
               "(update on the sheet unless its actionright entry says otherwise).\n"
               "When DIR keeps the pool's authority (pool-authority.pem and .key, made by\n"
               "init), the key also holds a new key pair and a certificate naming the\n"
               "user's unique id, valid for QEL_CERTIFICATE_DAYS days (730), and the\n"
               "authority's certificate; the certificate goes into the user's record\n"
               "(__certificate) and so to every member with the next sync. Running key\n"
               "again renews it. Without the authority the key is of the written form.\n"
               "--revoke writes no key: it marks the user's record revoked (__revoked),\n"
               "and every member refuses the user's changes once the mark arrives.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {}, {"--revoke"});
        if (!a.error().empty() || a.operands().size() != 2) {
            AdminSession::error("%s",
                                a.error().empty() ? "key needs DIR and USERID" : a.error().c_str());
            return kExitUsage;
        }
        AdminSession session;
        session.openOnly({"user"});
        // Only the user sheet is read: the password asked for is the new key's.
        if (int rc = session.open(a.operands()[0], false)) return rc;
        // Created after the session and therefore destroyed before it, so objects released with
        // the pool go while the session still exists.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Q3Sheet* users = session.sheetOrComplain("user");
        if (!users || !users->matrix()) return kExitFailure;
        // A key opens an installation as its user: only those the client
        // lets generate keys may.
        if (!session.mayRunActionOrComplain(users, "Q3ActionUserKeyGenerator")) return kExitFailure;
        Ref<Q3ActionUserKeyGenerator> generator = Q3ActionUserKeyGenerator::alloc();
        const std::string& userId = a.operands()[1];
        // On success the generator holds this user's data, which every later step reads. On
        // failure it may hold another row's data, so the command has to stop here.
        if (!findUser(users->matrix(), userId, generator)) {
            AdminSession::error("no user '%s' in the user sheet", userId.c_str());
            return kExitFailure;
        }
        auto* uniqueId = as<NSString>(generator->uniqueId());
        // Revoking branches off before the password is asked for, since it writes no key file.
        if (a.has("--revoke")) {
            if (Status revoked = Q3PoolKeys::revoke(session.workspace(), uniqueId); !revoked) {
                AdminSession::error("%s", revoked.message().c_str());
                return kExitFailure;
            }
            // The members refuse his changes; the relay refuses him too once
            // its revoked.txt names him.
            std::fprintf(AdminSession::out(), "revoked %s\n", userId.c_str());
            // A reminder, not a failure: it goes out as a message so that standard output carries
            // just the "revoked" line, and the status stays kExitOk.
            AdminSession::error("add the line '%s' to the relay's revoked.txt",
                                uniqueId ? uniqueId->UTF8String() : "");
            return kExitOk;
        }
        Ref<NSString> password = newPassword();
        if (!password) return kExitFailure;
        // Collects the optional entries of the key file: the issuer, if the generator has one, and
        // whatever issueUser adds. Without an authority or issuer it stays empty.
        Ref<NSMutableDictionary> extras = NSMutableDictionary::dictionary();
        if (generator->issuer()) extras->setObject_forKey(generator->issuer(), NSSTR("Issuer"));
        // Determined once and used twice, so that a certificate is recorded below exactly when one
        // was issued here.
        bool secure = Q3PoolKeys::hasAuthority();
        if (secure) {
            // Has to run before the file is written, because the key file takes its certificate
            // from extras. If it fails, an existing key file of that name is still untouched.
            if (Status issued = Q3PoolKeys::issueUser("", uniqueId, extras); !issued) {
                AdminSession::error("no certificate issued: %s", issued.message().c_str());
                return kExitFailure;
            }
        } else {
            // Only a warning: the key is written all the same, without a certificate.
            AdminSession::error("warning: no pool authority in this installation: the key is of "
                                "the written form, for the written protocol");
        }
        if (!Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password_extras(
                generator->fileName(), generator->fullId(), uniqueId, password, extras)) {
            AdminSession::error("cannot write the key file '%s'",
                                generator->fileName()->UTF8String());
            return kExitFailure;
        }
        if (secure) {
            // The others learn it with the next sync; the key works already.
            auto* certificate = as<NSString>(extras->objectForStringKey("Certificate"));
            // Recorded after the file, so a failed write leaves the user's record unchanged. In
            // the opposite case the key file stays on disk and the command still ends with
            // kExitFailure, which is why the message says that the key was written.
            if (Status kept =
                    Q3PoolKeys::recordCertificate(session.workspace(), uniqueId, certificate, true);
                !kept) {
                AdminSession::error("the key was written, but the user record keeps no "
                                    "certificate: %s",
                                    kept.message().c_str());
                return kExitFailure;
            }
        }
        // Reached only when the file and, with an authority, the record are both done, so a script
        // can take a printed name as success.
        std::fprintf(AdminSession::out(), "%s\n", generator->fileName()->UTF8String());
        return kExitOk;
    }

private:
    // Fills the generator from the first user whose user id is userId.
    static bool findUser(Q3Matrix* matrix, const std::string& userId,
                         Q3ActionUserKeyGenerator* generator) {
        // Each readable row overwrites what the generator held, and the search stops at the match
        // so that its data stays there. The id is compared only when the row could be read;
        // otherwise it could be that of an earlier row. The comparison is exact, including case
        // and blanks.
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
        // An empty Ref stands for failure. The caller adds no message of its own, as one has been
        // printed by then.
        if (!AdminSession::readNewPassword(&password)) return {};
        return NSString::stringWithStdString(password);
    }
};

} // namespace

QEL_ADMIN_COMMAND(KeyCommand);
