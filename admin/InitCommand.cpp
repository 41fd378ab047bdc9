// qel-admin init: the first user key of a new installation.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <filesystem>

namespace {

constexpr const char* kDefaultUser = "Admin Admin/Demo/Admin";

// Whether a running client holds the lock of the installation at root.
bool clientRunsIn(const std::filesystem::path& root) {
    std::error_code failed;
    std::filesystem::path here = std::filesystem::current_path(failed);
    if (failed) return false;
    std::filesystem::current_path(root, failed);
    if (failed) return false;
    bool held = Q3StartUp::lockExists();
    std::filesystem::current_path(here, failed);
    return held;
}

class InitCommand : public AdminCommand {
public:
    const char* name() const override { return "init"; }
    const char* summary() const override {
        return "write the first user key of a new installation";
    }
    const char* usage() const override {
        return "Usage: qel-admin init DIR [USERID]\n"
               "For an installation without users: writes userkey/admin.quk for USERID\n"
               "(\"First Last/Unit/Company\", default \"Admin Admin/Demo/Admin\"), readable by\n"
               "its owner only, with the password from QEL_PASSWORD or asked on the\n"
               "terminal (stored as a one-way hash), then opens the installation once so\n"
               "the first user's record is made. A user id of the form \"X Y/Demo/Admin\"\n"
               "makes the demonstration administrator (groups Admins and Designers); any\n"
               "other becomes an ordinary first user (group All). Prints the user's record\n"
               "identifier. Refuses when the installation has a user key or users already.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().empty() || a.operands().size() > 2)
            return usageError("expects DIR and at most one USERID");
        std::string dir = a.operands()[0];
        std::string userId = a.operands().size() > 1 ? a.operands()[1] : kDefaultUser;
        if (std::count(userId.begin(), userId.end(), '/') != 2 ||
            userId.find(' ') > userId.find('/')) {
            AdminSession::error("'%s' is not a user id of the form First Last/Unit/Company",
                                userId.c_str());
            return kExitFailure;
        }
        std::filesystem::path root(dir);
        std::error_code ignored;
        if (!std::filesystem::is_directory(root / "conf", ignored)) {
            AdminSession::error("'%s' holds no conf folder", dir.c_str());
            return kExitFailure;
        }
        if (clientRunsIn(root)) {
            AdminSession::error(
                "a client is running in '%s' (it holds qel.lock); nothing was changed",
                dir.c_str());
            return kExitFailure;
        }
        if (std::filesystem::exists(root / "data" / "user.qci", ignored)) {
            AdminSession::error("'%s' has users already; 'qel-admin key' writes their keys",
                                dir.c_str());
            return kExitFailure;
        }
        if (std::filesystem::is_directory(root / "userkey", ignored))
            for (auto& entry : std::filesystem::directory_iterator(root / "userkey", ignored))
                if (entry.path().extension() == ".quk") {
                    AdminSession::error("'%s' has a user key already (%s)", dir.c_str(),
                                        entry.path().filename().c_str());
                    return kExitFailure;
                }
        std::string password;
        if (!AdminSession::readPassword(&password) || password.empty()) {
            AdminSession::error("no password: set QEL_PASSWORD or run on a terminal");
            return kExitFailure;
        }
        Ref<NSString> hash = Q3Password::hashPassword(NSString::stringWithStdString(password));
        if (!hash) return kExitFailure;

        Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
        info->setObject_forKey(NSString::stringWithStdString(userId), NSSTR("UserID"));
        // The demonstration key's record takes a new id at the bootstrap.
        info->setObject_forKey(Q3Matrix::uniqueId(), NSSTR("UniqueID"));
        info->setObject_forKey(hash, NSSTR("Password"));
        info->setObject_forKey(NSNumber::numberWithBool(false), NSSTR("Admin"));
        std::filesystem::create_directories(root / "userkey", ignored);
        std::string keyPath = (root / "userkey" / "admin.quk").string();
        if (!Q3UserKey::writeUserKey_toFile(info, NSString::stringWithStdString(keyPath))) {
            AdminSession::error("cannot write '%s'", keyPath.c_str());
            return kExitFailure;
        }
        AdminSession session;
        if (int rc = session.open(dir)) return rc;
        auto* id = as<NSString>(session.workspace()->userInfo()->objectForStringKey("UniqueID"));
        std::fprintf(AdminSession::out(), "%s\n", id ? id->UTF8String() : "");
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(InitCommand);
