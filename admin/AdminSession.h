// AdminSession: one installation opened from the shell with the client's
// own start-up steps minus windows.
//
// open() enters the installation directory, takes the single-instance lock
// (refusing while a client runs there), seeds "data/" on first start, reads
// the user key, checks the password (QEL_PASSWORD, else asked on the
// terminal without echo; a key still holding it as plain text is rewritten
// with its salted hash) and builds the workspace with its bootstrap; the
// password is checked on a thread of its own while the files are checked
// (and, when that start can write nothing, while the workspace loads), and
// its answer is awaited before anything is written or printed; the
// commands then act as the key's user with his rights. The session owns the
// start-up state; when destroyed it closes every container (each pair then
// holds all its changes, no journal is left) and releases the lock. Main
// thread only.
//
// Standard output carries only results: log lines of the libraries go to
// standard error (warnings and errors only, unless --verbose or QEL_LOG
// asks for more), and out() is the real standard output.
#pragma once

#include "foundation/Ref.h"

#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <string>

class NSArray;
class NSString;
class Q3Sheet;
class Q3SheetSelection;
class Q3StartUp;
class Q3Workspace;

class AdminSession {
public:
    AdminSession();
    ~AdminSession();
    AdminSession(const AdminSession&) = delete;
    AdminSession& operator=(const AdminSession&) = delete;

    // kExitOk when the installation is open and the password matched;
    // kExitFailure after one message on standard error otherwise (no such
    // directory, a client's lock, a damaged or half-missing container, a
    // configuration text that does not parse, no or undecodable user key, a
    // wrong password, a key matching no user). Nothing is changed on
    // failure, except for the last: the workspace was opened by then. withPassword false skips
    // the password (commands that only read the configuration).
    [[nodiscard]] int open(const std::string& directory, bool withPassword = true);

    // Before open: build only the sheets a command on these needs (their
    // sources and referenced sheets, the users and rights), not every
    // sheet of the configuration.
    void openOnly(std::set<std::string> sheetNames);
    // Before open: the command changes no record (it only reads or writes
    // a file of its own), so open prepares no outgoing queue, keys or
    // relay for it.
    void openToRead() { readsOnly_ = true; }
    // Before open: the command shows the seen marks, so they are read
    // while the sheets load.
    void openWithSeenMarks() { seenMarks_ = true; }

    Q3Workspace* workspace() const;
    Q3StartUp* startUp() const { return startUp_.get(); }
    // The sheet of that name, or nullptr after the message "no sheet 'NAME'".
    Q3Sheet* sheetOrComplain(const std::string& name) const;
    // The sheet when the user may see it (its tab in the client), or
    // nullptr after a message.
    Q3Sheet* visibleSheetOrComplain(const std::string& name) const;

    // True when the key's user may run the sheet's action of that class
    // (the right its actionright entry gives, else update on the sheet),
    // as the client enables its button; otherwise false after a message
    // saying who may.
    [[nodiscard]] bool mayRunActionOrComplain(Q3Sheet* sheet, const char* actionClass) const;

    // The tool's end once the command has run (its sessions are over):
    // flushes the results and the log; a result that could not be written
    // turns success into failure after one message (a failed command has
    // given its own). Ordinary builds end the
    // process here with that status and never return; sanitizer builds
    // return it for a normal exit with every destructor.
    static int endProcess(int status);
    // Whether a session's end could not write a container's pair whole
    // (its changes stay in the journal): the command then fails.
    static bool closingFailed();
    // Where results go (the process's standard output).
    static FILE* out();
    // Keeps the real standard output for out() and sends everything else
    // written to standard output (the libraries' log lines) to standard
    // error. Called once by the tool's entry.
    static void redirectLog();
    // "qel-admin: " + the message + newline on standard error.
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // A question the client would ask, answered with the safe default:
    // "qel-admin: skipped: ..." on standard error.
    static void skipped(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The password from QEL_PASSWORD, else read from the terminal without
    // echo; false when neither is available.
    static bool readPassword(std::string* password);
    // A new key's password: QEL_PASSWORD, else typed twice on the terminal
    // without echo; blanks at its ends removed. False after one message
    // when it is missing, empty or typed differently.
    static bool readNewPassword(std::string* password);

private:
    struct PasswordAnswer {
        bool matches = false;
        bool storedIsHash = false;
    };
    // Checks typed against the key's stored password on a thread of its own.
    void startPasswordCheck(const std::string& typed);
    // Waits for that check: kExitOk when it matched (a plain stored password
    // is then replaced by its hash), else kExitFailure after the message.
    int passwordAnswer(const std::string& typed, NSString* keyPath);
    // Whether building the workspace now could write nothing at all: a
    // session that only reads, over an installation with its first user,
    // no journal to apply, the compiled form of this text and every pair
    // it opens in place. Only such a start loads before the password is
    // known.
    // The compiled form's comparison is kept in compiledIsCurrent_.
    bool startWritesNothing(NSArray* parsed, const Q3SheetSelection* selection,
                            const std::set<std::string>& holdingObjects);

    Ref<Q3StartUp> startUp_;
    std::future<PasswordAnswer> password_;
    std::string previousDirectory_;
    std::optional<std::set<std::string>> only_;
    bool readsOnly_ = false;
    bool seenMarks_ = false;
    bool compiledIsCurrent_ = false; // "conf/conf.qel" found as the text compiles
};
