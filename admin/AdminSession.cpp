#include "admin/AdminSession.h"

#include "admin/AdminCommand.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3Sheet.h"
#include "store/LXContainer.h"
#include "workspace/LXListParser.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADMIN_FULL_TEARDOWN 1
#endif
#endif
#if defined(QEL_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define QEL_ADMIN_FULL_TEARDOWN 1
#endif

namespace {

#ifndef QEL_ADMIN_FULL_TEARDOWN
// What ended sessions leave for the end of the process (see the header):
// made once and never destroyed.
std::vector<Ref<Q3StartUp>>& keptUntilTheEnd() {
    static auto* kept = new std::vector<Ref<Q3StartUp>>();
    return *kept;
}
#endif

FILE* resultStream = nullptr;
bool closeFailed = false;

void say(const char* prefix, const char* format, va_list args) {
    std::string line = "qel-admin: ";
    line += prefix;
    line += FormatV(format, args);
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

// A pair another process holds (or whose journal had to be set aside)
// would be read or written in part: true after one line for each.
bool reportedOpenProblems() {
    std::vector<std::string> problems = LXContainer::openProblems();
    for (const std::string& problem : problems)
        AdminSession::error("%s", problem.c_str());
    return !problems.empty();
}

// One line from the terminal with echo off; false without a terminal.
bool readFromTerminal(std::string* password, const char* prompt = "Password: ") {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    struct termios saved;
    bool canHide = ::tcgetattr(tty, &saved) == 0;
    if (canHide) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt, std::strlen(prompt));
    std::string line;
    char c;
    bool ok = false;
    while (::read(tty, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        line.push_back(c);
    }
    if (canHide) ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    if (ok) *password = std::move(line);
    return ok;
}

} // namespace

AdminSession::AdminSession() = default;

AdminSession::~AdminSession() {
    // The pairs are written whole and given up before the lock goes, so a
    // client started next finds them closed.
    Status closed = LXContainer::closeAll();
    if (!closed.ok()) {
        error("%s", closed.message().c_str());
        closeFailed = true;
    }
    // Closes the workspace, then removes the lock; then back where it was.
#ifndef QEL_ADMIN_FULL_TEARDOWN
    if (startUp_) {
        startUp_->removeLock();
        keptUntilTheEnd().push_back(std::move(startUp_));
    }
#endif
    startUp_ = nullptr;
    if (!previousDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::current_path(previousDirectory_, ignored);
    }
}

int AdminSession::endProcess(int status) {
    FILE* results = out();
    if (std::fflush(results) != 0 || std::ferror(results)) {
        error("writing the results failed: %s", std::strerror(errno));
        if (status == kExitOk) status = kExitFailure;
    }
    // The libraries' log lines go to standard output's stream too.
    std::fflush(nullptr);
#ifdef QEL_ADMIN_FULL_TEARDOWN
    return status;
#else
    ::_exit(status);
#endif
}

FILE* AdminSession::out() {
    return resultStream ? resultStream : stdout;
}

void AdminSession::redirectLog() {
    if (resultStream) return;
    std::fflush(stdout);
    int results = ::dup(STDOUT_FILENO);
    if (results < 0) return;
    ::fcntl(results, F_SETFD, FD_CLOEXEC);
    resultStream = ::fdopen(results, "w");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void AdminSession::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("", format, args);
    va_end(args);
}

void AdminSession::skipped(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("skipped: ", format, args);
    va_end(args);
}

bool AdminSession::readPassword(std::string* password) {
    if (const char* fromEnvironment = std::getenv("QEL_PASSWORD")) {
        *password = fromEnvironment;
        return true;
    }
    return readFromTerminal(password);
}

bool AdminSession::readNewPassword(std::string* password) {
    const bool fromEnvironment = std::getenv("QEL_PASSWORD") != nullptr;
    std::string first, again;
    if (fromEnvironment) {
        first = std::getenv("QEL_PASSWORD");
    } else if (!readFromTerminal(&first, "New key's password: ") ||
               !readFromTerminal(&again, "Again: ")) {
        error("no password: set QEL_PASSWORD or run on a terminal");
        return false;
    }
    Ref<NSString> trimmed = NSString::stringWithStdString(first)->trim();
    if (trimmed->byteLength() == 0) {
        error("the password must not be empty");
        return false;
    }
    if (!fromEnvironment &&
        !trimmed->isEqualToString(NSString::stringWithStdString(again)->trim())) {
        error("the passwords differ");
        return false;
    }
    *password = trimmed->stdString();
    return true;
}

int AdminSession::open(const std::string& directory, bool withPassword) {
    std::error_code failed;
    std::filesystem::path previous = std::filesystem::current_path(failed);
    std::filesystem::current_path(directory, failed);
    if (failed) {
        error("cannot enter '%s': %s", directory.c_str(), failed.message().c_str());
        return kExitFailure;
    }
    previousDirectory_ = previous.string();
    const char* dir = directory.c_str();

    startUp_ = Q3StartUp::alloc();
    if (!startUp_->createLock()) {
        error("a client is running in '%s' (it holds qel.lock); nothing was changed", dir);
        return kExitFailure;
    }
    Ref<NSMutableArray> damaged = Q3StartUp::damagedContainers();
    if (damaged->count() > 0) {
        for (NSObject* line : *damaged)
            error("damaged container %s", as<NSString>(line)->UTF8String());
        error("nothing was changed");
        return kExitFailure;
    }
    // A text that does not parse would replace the compiled form with an
    // empty one at the workspace's start: refuse before anything is written.
    if (NSFileManager::defaultManager()->fileExistsAtPath(NSSTR("conf/cro.qel"))) {
        Ref<NSData> text = NSData::dataWithContentsOfFile(NSSTR("conf/cro.qel"));
        Ref<NSString> source = NSString::stringWithStdString(std::string(text->view()));
        if (!LXListParser::listParserWithString(source)->parse()) {
            error("conf/cro.qel does not parse (unbalanced parentheses?); nothing was changed");
            return kExitFailure;
        }
    }
    Ref<NSString> keyPath = Q3StartUp::userKeyPath();
    if (!keyPath) {
        error("no user key (userkey/*.quk) in '%s'", dir);
        return kExitFailure;
    }
    Ref<NSMutableDictionary> info = startUp_->findUserInfo();
    if (!info) {
        error("the user key %s does not decode", keyPath->UTF8String());
        return kExitFailure;
    }
    if (withPassword) {
        std::string typed;
        if (!readPassword(&typed)) {
            error("no password: set QEL_PASSWORD or run on a terminal");
            return kExitFailure;
        }
        auto* stored = as<NSString>(info->objectForStringKey("Password"));
        bool storedIsHash = false;
        if (!Q3Password::checkPassword_against_storedIsHash(NSString::stringWithStdString(typed),
                                                            stored, &storedIsHash)) {
            error("wrong password for %s", keyPath->UTF8String());
            return kExitFailure;
        }
        // As the client's login does: a plain stored password becomes its
        // hash (a hashed one is not hashed again to find out).
        if (!storedIsHash) {
            Status hashed = Q3UserKey::hashPlainPassword_typed_path(
                info, NSString::stringWithStdString(typed), keyPath);
            if (!hashed.ok())
                error("the key keeps its plain password: %s", hashed.message().c_str());
        }
    }
    Q3StartUp::seedDataDirectory();
    Q3Workspace* workspace = only_ ? startUp_->openWorkspaceFor(*only_) : startUp_->openWorkspace();
    // Before its effects (no users, no sheets) are taken for the cause.
    if (reportedOpenProblems()) return kExitFailure;
    if (!workspace->hasConfiguration()) {
        error("no usable configuration in '%s'", dir);
        return kExitFailure;
    }
    if (workspace->sheetNamed("user") && workspace->currentUserRow() < 0) {
        error("the user key matches no record of the user sheet");
        return kExitFailure;
    }
    // The login: from here on commits queue their changes for the other
    // users (no thread, no network; 'qel-admin sync' sends them).
    if (readsOnly_) return kExitOk;
    workspace->prepareTransceiver();
    if (reportedOpenProblems()) return kExitFailure;
    return kExitOk;
}

void AdminSession::openOnly(std::set<std::string> sheetNames) {
    only_ = std::move(sheetNames);
}

bool AdminSession::closingFailed() {
    return closeFailed;
}

Q3Workspace* AdminSession::workspace() const {
    return startUp_ ? startUp_->workspace() : nullptr;
}

Q3Sheet* AdminSession::sheetOrComplain(const std::string& name) const {
    Q3Sheet* sheet = workspace() ? workspace()->sheetNamed(name.c_str()) : nullptr;
    if (!sheet) error("no sheet '%s'", name.c_str());
    return sheet;
}

Q3Sheet* AdminSession::visibleSheetOrComplain(const std::string& name) const {
    Q3Sheet* sheet = sheetOrComplain(name);
    if (sheet && !workspace()->currentUserCanSee(sheet)) {
        error("you may not see sheet '%s'", name.c_str());
        return nullptr;
    }
    return sheet;
}

bool AdminSession::mayRunActionOrComplain(Q3Sheet* sheet, const char* actionClass) const {
    if (!sheet) return false;
    NSArray* action = sheet->actionOfClass(actionClass);
    if (sheet->currentUserMayRunAction(action)) return true;
    Ref<NSString> user = workspace() ? workspace()->currentUserId() : Ref<NSString>();
    error("%s may not run %s on sheet '%s': %s", user ? user->UTF8String() : "this key's user",
          actionClass, sheet->name()->UTF8String(), sheet->whoMayRunAction(action)->UTF8String());
    return false;
}
