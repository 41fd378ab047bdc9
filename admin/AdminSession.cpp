#include "admin/AdminSession.h"

#include "admin/AdminCommand.h"
#include "app/Q3StartUp.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSAutoreleasePool.h"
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
#include "workspace/Q3SheetSelection.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

bool pairIsThere(const std::string& base) {
    struct stat st;
    return ::stat((base + ".qci").c_str(), &st) == 0 && ::stat((base + ".qcd").c_str(), &st) == 0;
}

// A journal beside any pair: the next open applies it (and writes).
bool journalLeft() {
    for (const char* base : {"_seen_", "_deltas_", "_tombstones_", "_origin_", "_applied_",
                             "_parked_"})
        if (::access((std::string(base) + ".qcj").c_str(), F_OK) == 0) return true;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("data", failed))
        if (entry.path().extension() == ".qcj") return true;
    return false;
}

// Log lines written while a load runs ahead of the password's answer go to
// memory; endHeldLogLines writes them to standard error when the password
// matched and drops them otherwise. -1 when they cannot be held (they then
// go out at once) or the log is not kept apart from the results.
int holdLogLines() {
    if (!resultStream) return -1;
    std::fflush(stdout);
    int held = ::memfd_create("qel-admin-log", MFD_CLOEXEC);
    if (held < 0) return -1;
    if (::dup2(held, STDOUT_FILENO) < 0) {
        ::close(held);
        return -1;
    }
    return held;
}

void endHeldLogLines(int held, bool show) {
    if (held < 0) return;
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    char buffer[4096];
    if (show && ::lseek(held, 0, SEEK_SET) == 0)
        for (ssize_t n; (n = ::read(held, buffer, sizeof buffer)) > 0;)
            (void)!::write(STDERR_FILENO, buffer, static_cast<size_t>(n));
    ::close(held);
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
    if (Q3Workspace* opened = workspace()) opened->finishReadingSeenMarks();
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
    // A command that failed has said why already.
    bool unwritten = std::fflush(results) != 0 || std::ferror(results);
    if (unwritten && status == kExitOk) {
        error("writing the results failed: %s", std::strerror(errno));
        status = kExitFailure;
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
    // The key is read first, so that a password given in the environment is
    // checked on its own thread while the checks below read the files.
    Ref<NSString> keyPath = Q3StartUp::userKeyPath();
    Ref<NSMutableDictionary> info = keyPath ? startUp_->findUserInfo() : nullptr;
    std::string typed;
    if (withPassword && info && std::getenv("QEL_PASSWORD") && readPassword(&typed))
        startPasswordCheck(typed);
    // A text that does not parse would replace the compiled form with an
    // empty one at the workspace's start: refused below, before anything
    // is written.
    bool haveText = NSFileManager::defaultManager()->fileExistsAtPath(NSSTR("conf/cro.qel"));
    Ref<NSMutableArray> parsed;
    if (haveText) {
        Ref<NSData> text = NSData::dataWithContentsOfFile(NSSTR("conf/cro.qel"));
        Ref<NSString> source = NSString::stringWithStdString(std::string(text->view()));
        parsed = LXListParser::listParserWithString(source)->parse();
    }
    std::optional<Q3SheetSelection> selection;
    if (parsed && only_) selection.emplace(parsed, *only_);
    // Only the pairs this start opens are read whole: the sheets chosen,
    // the marks and tombstones, and the queue's pairs when it changes
    // records.
    auto opens = [&](const std::string& base) {
        if (!selection) return true;
        if (base == "_seen_" || base == "_tombstones_") return true;
        if (base.rfind("data/", 0) != 0) return !readsOnly_;
        return selection->includesName(base.substr(5));
    };
    std::set<std::string> holdingObjects;
    Ref<NSMutableArray> damaged = Q3StartUp::damagedContainersOpenedBy(opens, &holdingObjects);
    if (damaged->count() > 0) {
        for (NSObject* line : *damaged)
            error("damaged container %s", as<NSString>(line)->UTF8String());
        error("nothing was changed");
        return kExitFailure;
    }
    if (haveText && !parsed) {
        error("conf/cro.qel does not parse (unbalanced parentheses?); nothing was changed");
        return kExitFailure;
    }
    if (!keyPath) {
        error("no user key (userkey/*.quk) in '%s'", dir);
        return kExitFailure;
    }
    if (!info) {
        error("the user key %s does not decode", keyPath->UTF8String());
        return kExitFailure;
    }
    if (withPassword && !password_.valid()) {
        if (!readPassword(&typed)) {
            error("no password: set QEL_PASSWORD or run on a terminal");
            return kExitFailure;
        }
        startPasswordCheck(typed);
    }
    // While the password is checked, a start that writes nothing already
    // loads; its log lines wait for the answer. Any other start waits for
    // it first.
    const bool loadMeanwhile =
        withPassword && startWritesNothing(parsed, selection ? &*selection : nullptr,
                                           holdingObjects);
    if (withPassword && !loadMeanwhile)
        if (int rc = passwordAnswer(typed, keyPath)) return rc;
    int heldLog = loadMeanwhile ? holdLogLines() : -1;
    Q3StartUp::seedDataDirectory();
    Q3Workspace* workspace = nullptr;
    if (only_) {
        Q3Workspace::Prepared prepared;
        prepared.parsed = Ref<NSArray>(parsed.get());
        prepared.compiledIsCurrent = parsed && compiledIsCurrent_;
        prepared.seenMarks = seenMarks_;
        workspace = startUp_->openWorkspaceFor(*only_, std::move(prepared));
    } else {
        workspace = startUp_->openWorkspace();
    }
    if (loadMeanwhile) {
        int rc = passwordAnswer(typed, keyPath);
        endHeldLogLines(heldLog, rc == kExitOk);
        if (rc) return rc;
    }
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

void AdminSession::startPasswordCheck(const std::string& typed) {
    auto* stored = as<NSString>(startUp_->userInfo()->objectForStringKey("Password"));
    std::optional<std::string> storedText;
    if (stored) storedText = stored->stdString();
    // Copies only: the thread shares no object with the main thread.
    password_ = std::async(std::launch::async | std::launch::deferred, [typed, storedText] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        PasswordAnswer answer;
        Ref<NSString> storedHere =
            storedText ? NSString::stringWithStdString(*storedText) : Ref<NSString>();
        answer.matches = Q3Password::checkPassword_against_storedIsHash(
            NSString::stringWithStdString(typed), storedHere, &answer.storedIsHash);
        return answer;
    });
}

int AdminSession::passwordAnswer(const std::string& typed, NSString* keyPath) {
    PasswordAnswer answer = password_.get();
    if (!answer.matches) {
        error("wrong password for %s", keyPath->UTF8String());
        return kExitFailure;
    }
    // As the client's login does: a plain stored password becomes its
    // hash (a hashed one is not hashed again to find out).
    if (!answer.storedIsHash) {
        Status hashed = Q3UserKey::hashPlainPassword_typed_path(
            startUp_->userInfo(), NSString::stringWithStdString(typed), keyPath);
        if (!hashed.ok()) error("the key keeps its plain password: %s", hashed.message().c_str());
    }
    return kExitOk;
}

bool AdminSession::startWritesNothing(NSArray* parsed, const Q3SheetSelection* selection,
                                      const std::set<std::string>& holdingObjects) {
    if (!readsOnly_ || !parsed) return false;
    // No seeding and no first user's record to store.
    if (!pairIsThere("data/user") || !holdingObjects.count("data/user")) return false;
    // No journal to apply.
    if (journalLeft()) return false;
    // The compiled form as the text makes it.
    compiledIsCurrent_ = Q3Workspace::compiledFileHolds(Q3Workspace::compiledConfiguration(parsed));
    if (!compiledIsCurrent_) return false;
    // No pair to create: the marks, the tombstones and every sheet built
    // that keeps records of its own.
    if (!pairIsThere("_seen_") || !pairIsThere("_tombstones_")) return false;
    for (NSObject* element : *parsed) {
        auto* list = as<NSArray>(element);
        if (!list || (selection && !selection->includes(list))) continue;
        bool view = false;
        for (NSObject* item : *list) {
            auto* entry = as<NSArray>(item);
            auto* keyword = entry && entry->count() > 0 ? as<NSString>(entry->objectAtIndex(0))
                                                        : nullptr;
            if (keyword && keyword->view() == "source") view = true;
        }
        std::string name = Q3SheetSelection::nameOf(list);
        if (view || !InstallationPath::isWord(name)) continue;
        if (!pairIsThere("data/" + name)) return false;
    }
    return true;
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
