// qel-admin init: a new installation from nothing (an empty or missing
// folder), or the first user key of an installation without users.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "admin/ReportFonts.h"
#include "admin/StarterFiles.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3PoolKeys.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Looks at what DIR holds and takes one of three paths: a full installation in a missing or empty
// folder, a first key where there are no users, or a certificate authority added to an existing
// installation. The two paths that make a first user write the key file before opening a session,
// because opening makes that user's record, and the new installation's roles, groups and
// certificate are stored through that session. User id and relay host are checked before anything
// is written. Only the new installation undoes its work on failure.
constexpr const char* kDefaultUser = "Admin Admin/Demo/Admin";
constexpr const char* kDefaultRelay = "127.0.0.1";

// Every folder the client reads or writes.
constexpr const char* kFolders[] = {"conf",   "data",   "data/init", "userkey",
                                    "export", "layout", "tmp",       "fonts"};

// Whether a running client holds the lock of the installation at root.
bool clientRunsIn(const fs::path& root) {
    // The lock test takes no path, so the process steps into root for it and steps back
    // afterwards.
    std::error_code failed;
    fs::path here = fs::current_path(failed);
    if (failed) return false;
    fs::current_path(root, failed);
    if (failed) return false;
    bool held = Q3StartUp::lockExists();
    // firstKey goes on to use root, which may be a relative path; without this return it would be
    // resolved from inside the installation.
    fs::current_path(here, failed);
    return held;
}

// Decides between a new installation and an existing one, so a doubtful answer counts as "not
// empty": if the path cannot be examined, the result is false and nothing gets created there.
bool isMissingOrEmpty(const fs::path& root) {
    std::error_code failed;
    if (!fs::exists(root, failed)) return !failed;
    // The directory test comes first because is_empty is also true for a regular file of zero
    // length, which must not pass as an empty folder.
    return fs::is_directory(root, failed) && fs::is_empty(root, failed) && !failed;
}

// Requires exactly two slashes and a space inside the part before the first one. "Bob
// Baker/Sales/Acme" passes, with its space at 3 and slash at 9; "Bob/My Unit/Acme" fails, with its
// space at 6 and slash at 3. Without a space, find gives npos, which is larger than any slash
// position. An empty id already fails the count, so front() is never called on an empty string.
bool isUserId(const std::string& userId) {
    return std::count(userId.begin(), userId.end(), '/') == 2 &&
           userId.find(' ') < userId.find('/') && userId.front() != ' ';
}

// A host name or address for transceiver.txt: one printable word.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '/'; });
}

// Replaces any existing content. A file that could not be opened leaves the stream failed, so the
// write does nothing and the result is false.
bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Pushes the buffered text out before the state is read; an error met only in the destructor
    // would go unnoticed.
    file.flush();
    return static_cast<bool>(file);
}

// The key of a user not yet in the user sheet: the bootstrap makes the
// record (a key of the form "X Y/Demo/Admin" is rewritten with its id).
bool writeFirstKey(const fs::path& root, const std::string& userId, const std::string& password) {
    Ref<NSString> hash = Q3Password::hashPassword(NSString::stringWithStdString(password));
    // No message is printed on this path, unlike the failed write below; the caller only sees
    // false.
    if (!hash) return false;
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(NSString::stringWithStdString(userId), NSSTR("UserID"));
    // Each first key gets a fresh unique id. Callers read the id back from the opened session and
    // not from here, since the bootstrap may rewrite it.
    info->setObject_forKey(Q3Matrix::uniqueId(), NSSTR("UniqueID"));
    info->setObject_forKey(hash, NSSTR("Password"));
    info->setObject_forKey(NSNumber::numberWithBool(false), NSSTR("Admin"));
    // An error making the folder is not reported by itself; the result that counts is that of
    // writing the key into it.
    std::error_code ignored;
    fs::create_directories(root / "userkey", ignored);
    std::string keyPath = (root / "userkey" / "admin.quk").string();
    if (!Q3UserKey::writeUserKey_toFile(info, NSString::stringWithStdString(keyPath))) {
        AdminSession::error("cannot write '%s'", keyPath.c_str());
        return false;
    }
    return true;
}

// Gives "" both for a null record and for a record without an id, so callers need just one test
// for failure.
std::string recordIdOf(NSDictionary* record) {
    auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
    return id ? id->stdString() : std::string();
}

// One record added to a sheet of the new installation, stored without
// deltas (there is nobody to send them to yet: push sends everything to a
// newcomer); its record id, or "" after a message.
std::string addRecord(Q3Workspace* workspace, const char* sheetName,
                      const std::vector<std::pair<const char*, std::string>>& fields) {
    Q3Sheet* sheet = workspace->sheetNamed(sheetName);
    Q3Matrix* matrix = sheet ? sheet->matrix() : nullptr;
    if (!matrix) {
        AdminSession::error("the starter configuration has no sheet '%s'", sheetName);
        return "";
    }
    // The index one past the last row addresses a record that does not exist yet, and setting
    // values there creates it: with 2 rows (0 and 1) the new record is row 2.
    int row = matrix->numberOfRows();
    matrix->beginTransaction();
    for (const auto& [field, value] : fields)
        matrix->setValue_inRow_column(NSString::stringWithStdString(value), row,
                                      NSString::stringWithUTF8String(field));
    // Read before the commit, while the new record is known to be at this index; nothing after the
    // commit depends on its position.
    std::string id = recordIdOf(matrix->objectInRow(row));
    if (Status stored = matrix->commitTransaction_(false); !stored.ok()) {
        AdminSession::error("%s", stored.message().c_str());
        return "";
    }
    return id;
}

// Changes one field of a record that exists already, found by its id, in a transaction of its own.
// The sheet must exist, as the lookup result is used without a test. The value replaces the whole
// field, so a list of ids has to be passed complete.
bool setField(Q3Workspace* workspace, const char* sheetName, const std::string& id,
              const char* field, const std::string& value) {
    Q3Matrix* matrix = workspace->sheetNamed(sheetName)->matrix();
    int row = matrix->rowForRecordId(NSString::stringWithStdString(id));
    // A negative row means that no record has this id; the test comes before the transaction
    // begins, so none is left open.
    if (row < 0) {
        AdminSession::error("no record %s in sheet '%s'", id.c_str(), sheetName);
        return false;
    }
    matrix->beginTransaction();
    matrix->setValue_inRow_column(NSString::stringWithStdString(value), row,
                                  NSString::stringWithUTF8String(field));
    if (Status stored = matrix->commitTransaction_(false); !stored.ok()) {
        AdminSession::error("%s", stored.message().c_str());
        return false;
    }
    return true;
}

// The starter's roles and groups; the first user joins Admins and All.
struct Starter {
    // Record ids, held as plain strings so that they outlive the session: seedStarter fills them
    // while it is open, and printNextSteps reads them after it has closed.
    std::string adminId, allGroupId, adminsGroupId;
};

// Builds the records in the order in which they refer to each other: roles first, then groups
// holding role ids, and last the user's field holding group ids. Several ids in one field are
// separated by a space, so Admins gets the admin id, a space and the staff id. Each record is
// committed separately, so a failure halfway leaves the earlier ones stored; makeInstallation then
// removes the whole installation.
bool seedStarter(Q3Workspace* workspace, Starter* starter) {
    // The session is open by now, so this is the id after the bootstrap and matches the user's
    // record that setField looks up below.
    auto* uniqueId = as<NSString>(workspace->userInfo()->objectForStringKey("UniqueID"));
    starter->adminId = uniqueId ? uniqueId->stdString() : "";
    std::string admin = addRecord(workspace, "role", {{"name", "admin"}});
    std::string staff = addRecord(workspace, "role", {{"name", "staff"}});
    if (admin.empty() || staff.empty()) return false;
    starter->adminsGroupId =
        addRecord(workspace, "group", {{"name", "Admins"}, {"roles", admin + " " + staff}});
    std::string designers =
        addRecord(workspace, "group", {{"name", "Designers"}, {"roles", admin}});
    starter->allGroupId = addRecord(workspace, "group", {{"name", "All"}, {"roles", staff}});
    // The id of Designers is needed only for this test; no later step refers to that group.
    if (starter->adminsGroupId.empty() || designers.empty() || starter->allGroupId.empty())
        return false;
    // The first user's record was made by the bootstrap, so here its groups are set on an existing
    // record and no record is added.
    return setField(workspace, "user", starter->adminId, "groups",
                    starter->adminsGroupId + " " + starter->allGroupId);
}

// The pool's authority in the installation, and the administrator's
// certificate from it: in his key and in his record (in a new installation
// nobody to send it to yet; a push carries the record).
bool makePoolKeys(Q3Workspace* workspace, const std::string& userId, NSString* keyPath,
                  bool synchronise) {
    // Takes the text after the last slash: "Bob Baker/Sales/Acme" gives "Acme". Without a slash,
    // rfind returns npos and adding 1 wraps to 0, so the whole id is used; an empty id gives an
    // empty name.
    std::string organisation = userId.substr(userId.rfind('/') + 1);
    // The authority has to exist before issueUser can issue from it. The statuses below are tested
    // as booleans, true meaning success.
    if (Status made = Q3PoolKeys::createAuthority("", organisation); !made) {
        AdminSession::error("%s", made.message().c_str());
        return false;
    }
    // This is the workspace's own dictionary, not a copy made here. issueUser adds its results to
    // it, the key file is then written from it, and the certificate for the record is read back
    // out of it.
    NSMutableDictionary* info = workspace->userInfo();
    auto* uniqueId = as<NSString>(info->objectForStringKey("UniqueID"));
    if (Status issued = Q3PoolKeys::issueUser("", uniqueId, info); !issued) {
        AdminSession::error("no certificate issued: %s", issued.message().c_str());
        return false;
    }
    // The key file is written before the record is touched, so a failed write does not leave a
    // record with a certificate that the key on disk lacks.
    if (!Q3UserKey::writeUserKey_toFile(info, keyPath)) {
        AdminSession::error("cannot write '%s'", keyPath->UTF8String());
        return false;
    }
    auto* certificate = as<NSString>(info->objectForStringKey("Certificate"));
    // synchronise is false for a new installation and true for makeAuthority, where other members
    // have to learn of the certificate.
    if (Status kept = Q3PoolKeys::recordCertificate(workspace, uniqueId, certificate, synchronise);
        !kept) {
        AdminSession::error("%s", kept.message().c_str());
        return false;
    }
    return true;
}

// The arguments fill the format's 14 placeholders strictly by position, and most of them are dir.
// The exceptions are the 2nd (userId), the 4th and 7th (group All), the 5th (group Admins) and the
// 11th (relay). A change to the text has to keep both in step, since swapped strings would still
// compile.
void printNextSteps(FILE* out, const std::string& dir, const std::string& userId,
                    const std::string& relay, const Starter& starter) {
    std::fprintf(
        out,
        "\n"
        "A new installation in %s for %s, who administers it.\n"
        "Next steps:\n"
        "  1. Start the client there and log in with the password just given:\n"
        "       cd %s && qel\n"
        "  2. Add a member (group All %s gives the role staff, Admins %s the role admin):\n"
        "       qel-admin set %s user firstName=Bob lastName=Baker orgUnit=Sales \\\n"
        "         company=Acme role=editor groups=%s\n"
        "  3. Write the member's key (its password is asked twice) into %s:\n"
        "       qel-admin key %s \"Bob Baker/Sales/Acme\"\n"
        "     and hand it over with a folder for the member: a copy of conf/cro.qel,\n"
        "     transceiver.txt, fonts/ and layout/, and the key in userkey/.\n"
        "  4. Issue the relay its certificate into its folder and start it there:\n"
        "       qel-admin relay-cert %s %s RELAYDIR && (cd RELAYDIR && relay)\n"
        "     then send the member every record; the member's client receives them\n"
        "     at its login:\n"
        "       qel-admin push %s \"Bob Baker/Sales/Acme\" && qel-admin sync %s\n"
        "'qel-admin check %s' lists the sheets; conf/cro.qel explains how to change them.\n",
        dir.c_str(), userId.c_str(), dir.c_str(), starter.allGroupId.c_str(),
        starter.adminsGroupId.c_str(), dir.c_str(), starter.allGroupId.c_str(), dir.c_str(),
        dir.c_str(), dir.c_str(), relay.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
}

// Sorts the call into one of its three paths in run; the private static methods carry them out and
// return the exit status. They keep nothing in the object, so all they need is passed as
// arguments.
class InitCommand : public AdminCommand {
public:
    const char* name() const override { return "init"; }
    const char* summary() const override {
        return "make a new installation, or the first key of one without users";
    }
    const char* usage() const override {
        return "Usage: qel-admin init [--relay HOST] DIR [USERID]\n"
               "       qel-admin init --authority DIR\n"
               "On a missing or empty DIR: makes a complete installation there for a new\n"
               "organisation, administered by USERID (\"First Last/Unit/Company\", default\n"
               "\"Admin Admin/Demo/Admin\"):\n"
               "  conf/cro.qel     a starter configuration, commented: contacts with a view,\n"
               "                   users, groups, roles, messages and form designs\n"
               "  data/            the roles admin and staff, the groups Admins, Designers\n"
               "                   and All, and the administrator's record (Admins, All)\n"
               "  userkey/admin.quk  the administrator's key, with his certificate\n"
               "  pool-authority.pem, pool-authority.key  the pool's own certificate\n"
               "                   authority (the key readable by its owner only; never\n"
               "                   synchronised): 'key' and 'relay-cert' issue from it\n"
               "  transceiver.txt  the relay's host, HOST (default 127.0.0.1)\n"
               "  fonts/           the report fonts, copied from the Debian packages\n"
               "                   fonts-liberation2 and fonts-dejavu-core (a warning when\n"
               "                   they are not installed; init goes on without them)\n"
               "  layout/          the contacts sheet's report layout\n"
               "  data/init/, export/, tmp/  the client's other folders\n"
               "The key's password is taken from QEL_PASSWORD or asked twice on the\n"
               "terminal (blanks at its ends removed; stored as a one-way hash). Prints the\n"
               "administrator's record identifier, then the next steps.\n"
               "\n"
               "On DIR holding an installation (a conf folder) without users: writes only\n"
               "userkey/admin.quk for USERID, with the password from QEL_PASSWORD or asked\n"
               "once, then opens the installation once so the first user's record is made.\n"
               "A user id of the form \"X Y/Demo/Admin\" makes the demonstration\n"
               "administrator (groups Admins and Designers); any other becomes an ordinary\n"
               "first user (group All). Prints the user's record identifier.\n"
               "\n"
               "With --authority on an installation of the written protocol: makes the\n"
               "pool's authority there (pool-authority.pem and .key) and gives the key's\n"
               "user a certificate from it, in his key and his record; then 'key' issues\n"
               "the members' new keys and 'relay-cert' the relay's files.\n"
               "\n"
               "Refuses (status 1, nothing changed) when DIR has users or a user key\n"
               "already, when a client runs there, and when DIR is neither empty nor an\n"
               "installation.\n";
    }

    // The order of the tests matters: --authority is handled first because it takes DIR alone,
    // then the user id is checked, and only then does the state of DIR choose between a new
    // installation and a first key.
    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {"--relay"}, {"--authority"});
        if (!a.error().empty()) return usageError(a.error());
        if (a.has("--authority")) {
            if (a.operands().size() != 1) return usageError("--authority takes DIR alone");
            return makeAuthority(a.operands()[0]);
        }
        if (a.operands().empty() || a.operands().size() > 2)
            return usageError("expects DIR and at most one USERID");
        std::string dir = a.operands()[0];
        std::string userId = a.operands().size() > 1 ? a.operands()[1] : kDefaultUser;
        // Applies to both remaining paths and runs before either prompts for a password or writes.
        if (!isUserId(userId)) {
            AdminSession::error("'%s' is not a user id of the form First Last/Unit/Company",
                                userId.c_str());
            return kExitFailure;
        }
        fs::path root(dir);
        if (isMissingOrEmpty(root)) {
            // The host is looked up only on this path, as it is the only one that writes
            // transceiver.txt.
            std::string relay = a.value("--relay", kDefaultRelay);
            if (!isHostName(relay)) {
                AdminSession::error("'%s' is not a host name for the relay", relay.c_str());
                return kExitFailure;
            }
            return makeInstallation(dir, userId, relay);
        }
        // Refused rather than ignored, so that nobody believes the relay of an existing
        // installation was changed.
        if (a.has("--relay"))
            return usageError("--relay is for a new installation (edit transceiver.txt)");
        std::error_code ignored;
        // A conf folder is what marks DIR as an installation. Anything else that is not empty is
        // left alone, since its files may have nothing to do with this program.
        if (!fs::is_directory(root / "conf", ignored)) {
            AdminSession::error("'%s' is neither empty nor an installation (it holds no conf "
                                "folder); nothing was changed",
                                dir.c_str());
            return kExitFailure;
        }
        return firstKey(dir, userId);
    }

private:
    // May only be called when root is missing or empty, which run has established: on failure
    // everything inside root is deleted, including files that were there before the call.
    static int makeInstallation(const std::string& dir, const std::string& userId,
                                const std::string& relay) {
        fs::path root(dir);
        std::error_code failed;
        // Has to be noted before writeInstallation creates root; afterwards the cleanup could not
        // tell whether the folder itself may go as well.
        const bool existed = fs::exists(root, failed);
        std::string password;
        // Asked before the first folder is made, so a refused or mistyped password needs no
        // cleanup.
        if (!AdminSession::readNewPassword(&password)) return kExitFailure;
        int status = writeInstallation(root, userId, relay, password);
        // Seeding opens the installation through the files and the key just written, so it runs
        // only when all of them are in place.
        if (status == kExitOk) status = seedInstallation(dir, userId, relay);
        if (status != kExitOk) {
            // A half-made installation would be taken for one: take back
            // what was made (the folder only when it was made here).
            if (existed) {
                // The folder was there before, so only its contents go and the empty folder stays.
                for (const auto& entry : fs::directory_iterator(root, failed))
                    fs::remove_all(entry.path(), failed);
            } else {
                fs::remove_all(root, failed);
            }
            AdminSession::error("no installation was made in '%s'", dir.c_str());
        }
        return status;
    }

    static int writeInstallation(const fs::path& root, const std::string& userId,
                                 const std::string& relay, const std::string& password) {
        std::error_code failed;
        // create_directories makes missing parents too, so a missing root comes into being with
        // the first folder. Folders that exist already are no error.
        for (const char* folder : kFolders) {
            fs::create_directories(root / folder, failed);
            if (failed) {
                AdminSession::error("cannot make '%s': %s", (root / folder).c_str(),
                                    failed.message().c_str());
                return kExitFailure;
            }
        }
        // Content and destination are listed together, so a further starter file needs only one
        // more entry here.
        struct {
            fs::path path;
            std::string text;
        } files[] = {
            {root / "conf" / "cro.qel", StarterFiles::configuration()},
            {root / "layout" / "layout-contacts.xml", StarterFiles::contactsLayout()},
            {root / "transceiver.txt", relay + "\n"},
        };
        for (const auto& file : files)
            if (!writeText(file.path, file.text)) {
                AdminSession::error("cannot write '%s'", file.path.c_str());
                return kExitFailure;
            }
        // Missing fonts lead to warnings and do not change the exit status, so init also works on
        // a machine without the font packages.
        std::vector<std::string> missing = ReportFonts::copyInto(root / "fonts");
        for (const std::string& font : missing)
            AdminSession::error("warning: no report font %s", font.c_str());
        if (!missing.empty())
            AdminSession::error("warning: PDF reports need the fonts: install %s and run init "
                                "again on a new folder, or copy them into fonts/",
                                ReportFonts::packages());
        // The key comes last because seedInstallation needs it to open the session. writeFirstKey
        // is also what creates its contents from the password read earlier.
        return writeFirstKey(root, userId, password) ? kExitOk : kExitFailure;
    }

    static int seedInstallation(const std::string& dir, const std::string& userId,
                                const std::string& relay) {
        Starter starter;
        {
            // The session lives in a block of its own so that it is closed before closingFailed is
            // asked below; starter stands outside the block because it is printed afterwards.
            AdminSession session;
            // The password was just given: the key is this one's own.
            if (int rc = session.open(dir, false)) return rc;
            Q3Workspace* workspace = session.workspace();
            // Zero means that opening made no first user. seedStarter would then have no user
            // record to put into the groups.
            if (workspace->bootstrapKind() == 0) {
                AdminSession::error("the first user's record was not made");
                return kExitFailure;
            }
            // Tested before the first record is added, as the sheets and fields used for seeding
            // come from this configuration.
            if (!workspace->configurationErrors().empty()) {
                AdminSession::error("the starter configuration has errors");
                return kExitFailure;
            }
            if (!seedStarter(workspace, &starter)) return kExitFailure;
            // Names the key file that writeFirstKey made, so the same key is written again, now
            // with its certificate.
            if (!makePoolKeys(workspace, userId, NSSTR("userkey/admin.quk"), false))
                return kExitFailure;
        }
        // An error while closing also counts as a failed installation, and makeInstallation then
        // removes it. The id and the next steps are printed only after this test.
        if (AdminSession::closingFailed()) return kExitFailure;
        std::fprintf(AdminSession::out(), "%s\n", starter.adminId.c_str());
        printNextSteps(AdminSession::out(), dir, userId, relay, starter);
        return kExitOk;
    }

    // An installation of the written protocol moving to the secure one:
    // the pool's authority, and the key's user's certificate from it.
    static int makeAuthority(const std::string& dir) {
        AdminSession session;
        if (int rc = session.open(dir)) return rc;
        Q3Workspace* workspace = session.workspace();
        auto* userId = as<NSString>(workspace->userInfo()->objectForStringKey("UserID"));
        // Must come after open and before makePoolKeys: a second authority would replace the one
        // that existing certificates were issued from.
        if (Q3PoolKeys::hasAuthority()) {
            AdminSession::error("'%s' keeps a pool authority already; nothing was changed",
                                dir.c_str());
            return kExitFailure;
        }
        // The others learn the certificate with the next sync.
        if (!makePoolKeys(workspace, userId ? userId->stdString() : "", Q3StartUp::userKeyPath(),
                          true))
            return kExitFailure;
        std::fprintf(AdminSession::out(), "%s\n", Q3PoolKeys::kCertificateFile);
        return kExitOk;
    }

    // Runs its refusals first, and they only read: a running client, existing users, an existing
    // key. Writing starts after the password is known, so each refusal leaves DIR as it was.
    // Unlike makeInstallation, nothing is taken back if a later step fails; a key already written
    // stays and makes the next call refuse.
    static int firstKey(const std::string& dir, const std::string& userId) {
        fs::path root(dir);
        std::error_code ignored;
        if (clientRunsIn(root)) {
            AdminSession::error(
                "a client is running in '%s' (it holds qel.lock); nothing was changed",
                dir.c_str());
            return kExitFailure;
        }
        if (fs::exists(root / "data" / "user.qci", ignored)) {
            AdminSession::error("'%s' has users already; 'qel-admin key' writes their keys",
                                dir.c_str());
            return kExitFailure;
        }
        // The folder may be missing in an installation without users, and that is no obstacle, as
        // writeFirstKey creates it. One file ending in .quk is enough to refuse, whatever its
        // name.
        if (fs::is_directory(root / "userkey", ignored))
            for (auto& entry : fs::directory_iterator(root / "userkey", ignored))
                if (entry.path().extension() == ".quk") {
                    AdminSession::error("'%s' has a user key already (%s)", dir.c_str(),
                                        entry.path().filename().c_str());
                    return kExitFailure;
                }
        std::string password;
        // An empty password is refused here explicitly, in addition to a failed read.
        if (!AdminSession::readPassword(&password) || password.empty()) {
            AdminSession::error("no password: set QEL_PASSWORD or run on a terminal");
            return kExitFailure;
        }
        if (!writeFirstKey(root, userId, password)) return kExitFailure;
        AdminSession session;
        // Opening is more than a check: it makes the first user's record, so the command is not
        // finished once the key file is written.
        if (int rc = session.open(dir)) return rc;
        // Read from the open workspace because the bootstrap may have given the key another id
        // than the one writeFirstKey chose.
        auto* id = as<NSString>(session.workspace()->userInfo()->objectForStringKey("UniqueID"));
        std::fprintf(AdminSession::out(), "%s\n", id ? id->UTF8String() : "");
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(InitCommand);
