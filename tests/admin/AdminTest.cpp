// qel-admin run as a child process on a temporary installation.
#include "app/Q3StartUp.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "store/LXContainer.h"
#include "store/LXJournal.h"
#include "sync/LXCertificate.h"
#include "sync/LXDelta.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXUser.h"
#include "sync/LXRelayFiles.h"
#include "tests/fixtures/FixtureInstallation.h"
#include "tests/fixtures/WriteFailure.h"
#include "workspace/Q3ParkedDeltas.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

// Checks qel-admin from outside: each test builds an installation in a temporary folder, starts
// the tool as a child process and compares its exit status, its two output streams and the files
// left on disk. Most runs go through admin(), which captures the output in scratch files;
// TerminalRun gives the child a terminal for the password questions, and adminOnAFullDisk() makes
// its file writes fail. Tests of refusals and of reading commands take a snapshot of the tree
// before the run and compare it afterwards. Some tests also open the containers in this process to
// see which deltas were queued.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// What one run left behind. The status stays -1 when the child could not be started. After a
// normal end it is the exit code, and after a signal it is 128 plus the signal number, so a crash
// cannot pass for the tool's own 1 or 2.
struct Outcome {
    int status = -1;
    // The two streams are kept apart, since many tests demand that a refusal prints nothing on
    // standard output and that a quiet run prints nothing on standard error.
    std::string out, err;
};

// Reads in binary, so CR LF and LF stay distinguishable in the byte comparisons. A file that is
// missing gives an empty string, not an error; admin() relies on this when the output was sent
// elsewhere and its own "out" file was not made.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// qel-admin on a terminal of its own, without QEL_PASSWORD, so it asks:
// what the terminal shows is collected in seen.
class TerminalRun {
public:
    // Everything the child needs is built before the fork, so that the child has nothing left to
    // do but execve. The parameters are copied into local strings because argv needs writable
    // character pointers.
    TerminalRun(const std::string& command, const std::string& where) {
        std::string tool = QEL_ADMIN_PATH, cmd = command, dir = where;
        std::vector<std::string> env;
        // Copies the environment without QEL_PASSWORD; rfind with position 0 matches only at the
        // start of the entry. A password inherited from whoever runs the tests would keep the tool
        // from asking.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QEL_PASSWORD=", 0) != 0) env.push_back(*e);
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        // execve finds the end of the environment by this null pointer.
        cenv.push_back(nullptr);
        char* argv[] = {tool.data(), cmd.data(), dir.data(), nullptr};
        // forkpty starts the child in a session of its own with the new terminal as its standard
        // input, output and error, and as its controlling terminal. The parent keeps the master
        // side, where it reads what is shown and writes what is typed.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(argv[0], argv, cenv.data());
            // Reached only when execve fails. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process; 127 is the status a shell uses
            // for a command it cannot run.
            _exit(127);
        }
    }
    // forkpty returns -1 when no child could be made. Tests check this first, because the other
    // methods work on the descriptor and the process it set up.
    bool started() const { return pid_ >= 0; }
    // Reads until wanted shows (or, for "", until the child closes the
    // terminal), a bounded number of rounds.
    void readUntil(const std::string& wanted) {
        char buffer[4096];
        // Each round waits at most 100 ms, so a silent child is given up after 200 rounds, about
        // 20 seconds. Rounds that bring data count too. Giving up is not reported, so a caller
        // that depends on the text looks for it in seen afterwards.
        for (int rounds = 0; rounds < 200; ++rounds) {
            // Tested before waiting, so text collected by an earlier call ends the call at once.
            // The whole of seen is searched, not just the latest piece, which also finds a prompt
            // that arrived in two reads.
            if (!wanted.empty() && seen.find(wanted) != std::string::npos) return;
            pollfd p{master_, POLLIN, 0};
            // A timeout and an interrupted poll both just use up one round.
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(master_, buffer, sizeof buffer);
            // On Linux, reading the master once the child's side is closed fails with EIO instead
            // of returning 0, so an error counts as the end here just as 0 does.
            if (n <= 0) return;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    // Returns false on an error and on a partial write. The text must bring its own newline,
    // because the terminal hands input to the child line by line.
    bool type(const char* text) {
        auto length = static_cast<ssize_t>(std::strlen(text));
        return write(master_, text, static_cast<size_t>(length)) == length;
    }
    // The exit status, -1 when the child did not exit normally.
    int finish() {
        int status = 0;
        // Blocks until the child has ended, so call readUntil("") first to drain its output. The
        // master is closed only afterwards: closing it earlier would hang up the terminal under a
        // child that is still running.
        waitpid(pid_, &status, 0);
        close(master_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Grows over all calls and is not cleared between them. A test that wants only what came after
    // a certain point notes the size at that point and takes the substring from there.
    std::string seen;

private:
    int master_ = -1;
    pid_t pid_ = -1;
};

// Runs qel-admin with args; password is QEL_PASSWORD (nullptr: unset), and
// standard input is empty so nothing waits for a terminal.
Outcome admin(const std::vector<std::string>& args, const char* password = "pw",
              const fs::path& cwd = fs::temp_directory_path(), const fs::path& output = {}) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. A fresh folder for each run keeps the captured output of runs apart.
    char pattern[] = "/tmp/qel-admin-run-XXXXXX";
    fs::path scratch = mkdtemp(pattern);
    fs::path outPath = scratch / "out", errPath = scratch / "err";
    // The strings must be complete before cargs is filled: cargs holds pointers into them, and
    // adding another argument later could move them.
    std::vector<std::string> argv = {QEL_ADMIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The new environment is the test's own less the password and the language settings. What a
    // test sets with setenv just before the call, such as QEL_LOG, therefore reaches the tool.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QEL_PASSWORD=", 0) != 0 &&
            std::string(*e).rfind("LC_", 0) != 0 && std::string(*e).rfind("LANG=", 0) != 0)
            env.push_back(*e);
    // The English texts, whatever the machine's language.
    env.push_back("LANG=C");
    // A null password leaves the variable unset, which is a different case from an empty or blank
    // one: the first gives "no password", the second reaches the tool as a value.
    if (password) env.push_back(std::string("QEL_PASSWORD=") + password);
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // The file actions run in the child in the order they are added here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With output given, standard output goes there instead and the returned out is empty. Files
    // rather than pipes let the parent simply wait: a long output cannot fill a pipe and stop the
    // child.
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? outPath.c_str() : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Comes after the opens, so a relative output path would be taken from the test's folder and
    // not from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // A new session: no controlling terminal, so the password is never
    // asked interactively.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    Outcome run;
    // posix_spawn returns 0 on success and an error number otherwise; in the second case the
    // status keeps its -1, which matches no expected status.
    if (posix_spawn(&pid, cargs[0], &actions, &attributes, cargs.data(), cenv.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by signal 11, for example, gives 139.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Both files must be read before the scratch folder is removed.
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    fs::remove_all(scratch);
    return run;
}

// Runs qel-admin with args as the demonstration administrator while no
// file of it can grow (a disk that is full); its output through pipes,
// which the limit does not touch.
Outcome adminOnAFullDisk(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QEL_ADMIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int out[2], err[2];
    Outcome run;
    // Without pipes there is nothing to run with; the returned status of -1 then fails the
    // caller's expectation.
    if (pipe(out) != 0 || pipe(err) != 0) return run;
    pid_t pid = fork();
    // The child wires itself up by hand because the file size limit has to be set between fork and
    // exec. The setsid detaches it from the terminal, so the tool cannot ask for a password there.
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // Changes the environment of the child alone; the test process keeps its own.
        setenv("LANG", "C", 1);
        setenv("QEL_PASSWORD", "pw", 1);
        // Set last before the exec, which keeps resource limits, so the limit is in force for
        // everything the tool itself writes.
        qelfixture::limitFileSizeInChild();
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends. While any write end is open, the reads
    // below would not see the end of the data and drain would wait for good.
    close(out[1]);
    close(err[1]);
    // Reads one pipe to its end, which comes when the last writer has closed it, then closes it.
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    int status = 0;
    // Waited for after the pipes are drained: a child blocked on a full pipe would not end.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Every file of the tree with its bytes, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by the path relative to root, so the trees of an installation and of its copy can be
    // compared file by file. Comparing two maps finds added, removed and altered files. Folders
    // and times are not recorded, so an empty new folder does not show here.
    std::map<std::string, std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = slurp(entry.path());
    return files;
}

// An empty part is found in every text, so a table entry with an empty message would check
// nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Splits at LF and drops one CR before it, so "a\r\nb\n" gives "a" and "b": the final newline adds
// no empty line and an empty text gives no lines. Quoting is not looked at, so a value that holds
// a newline counts as two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// A file beside the installation, so the tool takes it by an outside path.
std::string fileBeside(const qelfixture::Installation& install, const std::string& name,
                       const std::string& text) {
    // The name is appended to the folder's own name, so ".csv" for an installation "x" gives
    // "x.csv" next to it. A second call with the same name overwrites the file. Lying outside the
    // tree, the file does not appear in a snapshot of the installation, and the test has to remove
    // it itself.
    fs::path path = install.path().parent_path() / (install.path().filename().string() + name);
    // The stream is a temporary, so the file is flushed and closed before the path is handed to
    // the tool.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// A delta of the outgoing queue with its contents and changed record;
// whatever is missing stays null.
struct QueuedChange {
    // The owning reference. The three raw pointers below are reached through it and own nothing,
    // so they are to be used only while this structure exists.
    Ref<NSObject> stored;
    LXDelta* delta = nullptr;
    NSDictionary* contents = nullptr;
    NSDictionary* record = nullptr;
};
// Looks up one delta by its number and follows it down to the changed record, stopping at the
// first step that fails. Since record is set last, a test that has found record non-null may use
// delta and contents without further checks.
QueuedChange queuedChange(LXContainer* queue, int32_t id) {
    QueuedChange change;
    change.stored = queue->queryById_class(id, LXDelta::classObject());
    change.delta = as<LXDelta>(change.stored.get());
    // A delta that has no addressee is treated as missing altogether, because the callers read the
    // addressee without asking.
    if (!change.delta || !change.delta->addressee()) {
        change.delta = nullptr;
        return change;
    }
    change.contents = as<NSDictionary>(change.delta->contents());
    if (change.contents)
        change.record = as<NSDictionary>(change.contents->objectForStringKey("object"));
    return change;
}

// An export line without its last two values (the creation stamps).
std::string withoutStamps(const std::string& line) {
    // Searches backwards for the start of a quoted value, a comma followed by a quote, twice. In
    // "A","t","c" the first search finds position 7 and the second position 3, which leaves "A".
    // Both stamps must be quoted; a line with fewer than two such places is returned whole.
    size_t creator = line.rfind(",\"");
    size_t created = creator == std::string::npos ? creator : line.rfind(",\"", creator - 1);
    return created == std::string::npos ? line : line.substr(0, created);
}

// Gives each test a seeded installation of its own with one key, so that tests can damage files
// freely. The files the tool makes on its first start are not there yet; tests that need them run
// a command first.
class AdminTest : public ::testing::Test {
protected:
    AdminTest() : install_(qelfixture::Installation::Options{.enter = false, .seed = true}) {}
    void SetUp() override {
        // The demonstration administrator: groups Admins and Designers.
        Ref<NSString> hash = Q3Password::hashPassword(qelfixture::S("pw"));
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // installation that has no key.
        ASSERT_TRUE(hash);
        // The key holds the hash of "pw", the password admin() passes unless told otherwise.
        install_.writeKey(qelfixture::kDemoUserId, "", hash->stdString(), "admin.quk");
    }
    std::string dir() const { return install_.path().string(); }

    qelfixture::Installation install_;
};

// Help is a success on standard output. A wrong command line is status 2 with the text on standard
// error and nothing on standard output; status 1 is kept for commands that were understood but
// refused or failed.
TEST_F(AdminTest, HelpAndUsage) {
    Outcome help = admin({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"check", "export", "rows", "set", "remove", "conflicts", "import"})
        EXPECT_TRUE(contains(help.out, std::string("  ") + command)) << command;
    for (const char* command :
         {"check", "export", "rows", "set", "remove", "conflicts", "init", "backup", "import"}) {
        Outcome one = admin({command, "--help"});
        EXPECT_EQ(one.status, 0) << command;
        EXPECT_TRUE(contains(one.out, std::string("Usage: qel-admin ") + command)) << command;
    }
    // Each entry is wrong in one way: no command, an unknown one, a missing or surplus argument,
    // an unknown option, a value without "=", or an option without its value. None names a record
    // or a sheet that could fail for another reason first.
    struct {
        std::vector<std::string> args;
    } usage[] = {{{}},
                 {{"frobnicate"}},
                 {{"check"}},
                 {{"check", dir(), "extra"}},
                 {{"export", dir()}},
                 {{"rows", dir(), "contacts", "--bogus"}},
                 {{"conflicts"}},
                 {{"conflicts", dir(), "contacts", "extra"}},
                 {{"set", dir(), "contacts", "novalue"}},
                 {{"export", dir(), "contacts", "-o"}},
                 {{"import", dir(), "contacts"}},
                 {{"import", dir(), "contacts", "a.csv", "--force"}}};
    for (auto& u : usage) {
        Outcome r = admin(u.args);
        EXPECT_EQ(r.status, 2) << (u.args.empty() ? "" : u.args[0]) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(AdminTest, CheckListsSheetsAndFields) {
    Outcome r = admin({"check", dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // Compares whole lines, leading blanks included, so a field listed under a different place
    // than "table", "form" or "hidden" is noticed.
    auto has = [&](const std::string& line) {
        return std::find(out.begin(), out.end(), line) != out.end();
    };
    EXPECT_TRUE(has("sheet contacts \"Customer contacts\" records 0")) << r.out;
    EXPECT_TRUE(has("  name string \"Full name\" table"));
    EXPECT_TRUE(has("  status enum (open busy closed) \"Status\" table"));
    EXPECT_TRUE(has("  owner reference user (firstName lastName) \"Owner\" table"));
    EXPECT_TRUE(has("  remark string \"Remark\" form"));
    EXPECT_TRUE(has("  secret string \"Secret\" hidden"));
    EXPECT_TRUE(has("sheet contacts_view \"Open contacts\" source contacts records 0"));
    // The bootstrap made the first user.
    EXPECT_TRUE(has("sheet user \"Users\" records 1"));
}

TEST_F(AdminTest, ConfigurationErrorNamesFileSheetAndEntry) {
    // The second sheet refers to a sheet that does not exist. The text still parses, so this is an
    // error in one entry and not in the whole file.
    install_.writeConfiguration("(((name user) (field firstName as string))"
                                " ((name orders) (field customer as reference nosuch (name))))");
    Outcome r = admin({"check", dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "conf/cro.qel: sheet 'orders': entry (customer reference nosuch "
                                "(name)): reference to a missing sheet 'nosuch'"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "1 configuration error in conf/cro.qel"));
    // An entry that is wrong does not stop the listing: the status is 1, yet standard output still
    // names the sheets.
    EXPECT_TRUE(contains(r.out, "sheet orders")) << "the sheets are still listed";

    // Two sheets of one name would write the same files.
    install_.writeConfiguration("(((name user) (field firstName as string))"
                                " ((name orders)) ((name orders labelled (Again))))");
    // The error is reported for the second sheet of the name, with its whole entry quoted, so the
    // reader can tell which of the two is meant.
    Outcome twice = admin({"check", dir()});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(contains(twice.err, "conf/cro.qel: sheet 'orders': entry (name orders labelled "
                                    "(Again)): a sheet of this name exists already"))
        << twice.err;

    // One closing parenthesis is missing, so the file as a whole cannot be read. Both the parser's
    // own message and the tool's summary must appear.
    install_.writeConfiguration("((name broken)");
    Outcome broken = admin({"check", dir()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(contains(broken.err, "identifier(s) or ')'"));
    EXPECT_TRUE(contains(broken.err, "conf/cro.qel does not parse"));
}

// The files ending in suffix anywhere under root.
std::vector<std::string> filesEndingIn(const fs::path& root, const std::string& suffix) {
    std::vector<std::string> found;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().string();
        // The length is compared first because size() is unsigned: for a name shorter than the
        // suffix the subtraction would wrap round and compare would throw.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(fs::relative(entry.path(), root).string());
    }
    return found;
}

// The "name" values of the records a copy of the pair alone holds, read by
// a container elsewhere: what a reader of the written format sees.
std::set<std::string> namesInPairAlone(const fs::path& base) {
    char pattern[] = "/tmp/qel-admin-pair-XXXXXX";
    fs::path scratch = mkdtemp(pattern);
    // Only the index and the data file are copied, not a ".qcj" journal. A change that had reached
    // the journal but not the pair is therefore missing in the result.
    fs::copy_file(base.string() + ".qci", scratch / "copy.qci");
    fs::copy_file(base.string() + ".qcd", scratch / "copy.qcd");
    std::set<std::string> names;
    {
        // The block ends the use of the container and its records before their files are removed.
        Ref<LXContainer> copy = LXContainer::containerWithName(qelfixture::S(scratch / "copy"));
        Ref<NSMutableArray> records = copy->query(NSMutableDictionary::classObject());
        for (NSObject* o : *records)
            if (auto* name = as<NSString>(as<NSDictionary>(o)->objectForStringKey("name")))
                names.insert(name->stdString());
    }
    fs::remove_all(scratch);
    return names;
}

// Works in two halves. First it changes records and checks that each command folds its changes
// into the pair before it ends; then it runs five reading commands and demands that the tree stays
// the same, in bytes and in file times.
TEST_F(AdminTest, EveryCommandLeavesThePairsAloneAndReadingChangesNothing) {
    ASSERT_EQ(admin({"check", dir()}).status, 0);
    Outcome kept = admin({"set", dir(), "contacts", "name=Kept"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    Outcome gone = admin({"set", dir(), "contacts", "name=Gone"});
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_TRUE(filesEndingIn(install_.path(), ".qcj").empty());
    // set prints the identity of the record on its first line; remove, and set with --id, take it
    // from there.
    std::string id = lines(gone.out).at(0);
    Outcome removed = admin({"remove", dir(), "contacts", id});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(filesEndingIn(install_.path(), ".qcj").empty());
    // What the tool wrote is its owner's alone.
    for (const char* written : {"data/contacts.qci", "data/contacts.qcd", "_deltas_.qci"})
        EXPECT_EQ(fs::status(install_.path() / written).permissions() &
                      (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << written;
    // A removed record stays removed for a reader of the pair alone.
    EXPECT_EQ(namesInPairAlone(install_.path() / "data/contacts"), std::set<std::string>{"Kept"});

    // Rewriting the same bytes is still a write: the times tell.
    auto times = [&] {
        // Folders are included, and a folder's time changes when a file is made or removed in it.
        // A temporary file that was created and deleted again therefore shows up as well, although
        // a snapshot would miss it.
        std::map<std::string, fs::file_time_type> t;
        for (auto& entry : fs::recursive_directory_iterator(install_.path()))
            t[entry.path().string()] = fs::last_write_time(entry.path());
        return t;
    };
    // Taken after the writing commands, so the files made on a first start are already part of the
    // comparison.
    auto before = snapshot(install_.path());
    auto timesBefore = times();
    // conflicts appears with and without a sheet, as the first goes through all of them.
    for (std::vector<std::string> args : {std::vector<std::string>{"check", dir()},
                                          {"rows", dir(), "contacts"},
                                          {"export", dir(), "contacts"},
                                          {"conflicts", dir()},
                                          {"conflicts", dir(), "contacts"}}) {
        Outcome r = admin(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_TRUE(filesEndingIn(install_.path(), ".qcj").empty()) << args[0];
        EXPECT_EQ(snapshot(install_.path()), before) << args[0];
        EXPECT_EQ(times(), timesBefore) << args[0];
    }
}

struct Refusal {
    const char* name;
    // Brings the installation into the state to be refused. It is a plain function pointer, so the
    // lambdas below can capture nothing; whatever has to outlive the call is kept in a static
    // inside them.
    void (*prepare)(qelfixture::Installation&);
    // Handed to admin() as it is: null means that QEL_PASSWORD is not set.
    const char* password;
    const char* message;
};

class AdminRefusalTest : public AdminTest, public ::testing::WithParamInterface<Refusal> {};

// For each state, a reading and a writing command must both be refused with status 1, the expected
// message and no output, and the tree must stay as prepare left it.
TEST_P(AdminRefusalTest, ChangesNothing) {
    const Refusal& c = GetParam();
    // A first run makes the installation's files (seeded data, bootstrap).
    ASSERT_EQ(admin({"check", dir()}).status, 0);
    c.prepare(install_);
    // Taken after prepare, so the damage it did is the state to be kept. The tool must not repair
    // or replace a damaged file while refusing it.
    auto before = snapshot(install_.path());
    for (const char* command : {"check", "set"}) {
        std::vector<std::string> args = {command, dir()};
        if (std::string(command) == "set") args = {"set", dir(), "contacts", "name=X"};
        Outcome r = admin(args, c.password);
        EXPECT_EQ(r.status, 1) << command << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(snapshot(install_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdminRefusalTest,
    ::testing::Values(
        Refusal{"WrongPassword", [](qelfixture::Installation&) {}, "wrong", "wrong password"},
        Refusal{"NoPassword", [](qelfixture::Installation&) {}, nullptr, "no password"},
        Refusal{"ClientRunning",
                [](qelfixture::Installation& i) {
                    // Held as the running client holds it, for the rest of the test.
                    static std::optional<qelfixture::HeldLock> client;
                    // The optional is static because the lambda returns before the tool is
                    // started; a local lock would be released by then.
                    client.emplace(i / "qel.lock");
                },
                "pw", "a client is running"},
        Refusal{"DamagedContainer",
                [](qelfixture::Installation& i) {
                    std::ofstream(i / "data/contacts.qci", std::ios::trunc) << "garbage";
                },
                "pw", "damaged container data/contacts: index does not decode"},
        Refusal{"PairHeldByAnotherProcess",
                [](qelfixture::Installation& i) {
                    // Static for the same reason: the data file must still be held while both
                    // commands run.
                    static std::optional<qelfixture::HeldLock> writer;
                    writer.emplace(i / "data/contacts.qcd");
                },
                "pw", "data/contacts.qcd is in use by another process"},
        Refusal{"DamagedJournal",
                [](qelfixture::Installation& i) {
                    qelfixture::writeDamagedJournal(i / "data/contacts");
                },
                "pw", "damaged container data/contacts: journal data/contacts.qcj is damaged"},
        Refusal{"MissingDataFile",
                [](qelfixture::Installation& i) { fs::remove(i / "data/group.qcd"); }, "pw",
                "damaged container data/group: data file missing"},
        Refusal{"UnbalancedConfiguration",
                [](qelfixture::Installation& i) {
                    // Overwrites the configuration with a text whose parentheses do not close.
                    // Unlike a single wrong entry, this leaves check nothing to list.
                    std::ofstream(i / "conf/cro.qel", std::ios::trunc) << "(((name user)";
                },
                "pw", "conf/cro.qel does not parse"},
        Refusal{"KeyDoesNotDecode",
                [](qelfixture::Installation& i) {
                    std::ofstream(i / "userkey/admin.quk", std::ios::trunc) << "not a key";
                },
                "pw", "does not decode"},
        Refusal{"NoKey", [](qelfixture::Installation& i) { fs::remove(i / "userkey/admin.quk"); },
                "pw", "no user key"}),
    [](const auto& info) { return info.param.name; });

// A wrong password is refused with its one line whatever the start would
// have written (a read may load while the password is checked): nothing
// printed, no file changed.
struct WrongPasswordStart {
    const char* name;
    bool settled; // a first run made the installation's files
    // Leaves work that a successful start would carry out and write to disk, so that a start with
    // a wrong password can be seen to write none of it.
    void (*prepare)(qelfixture::Installation&);
};

class AdminWrongPasswordTest : public AdminTest,
                               public ::testing::WithParamInterface<WrongPasswordStart> {};

TEST_P(AdminWrongPasswordTest, ChangesNothingAndPrintsOnlyTheRefusal) {
    const WrongPasswordStart& c = GetParam();
    // A settled start has been through a writing and a reading command. The unsettled case skips
    // both, so the refused command is the very first to touch the installation.
    if (c.settled) {
        ASSERT_EQ(admin({"set", dir(), "contacts", "name=Kept"}).status, 0);
        ASSERT_EQ(admin({"rows", dir(), "contacts"}).status, 0);
    }
    c.prepare(install_);
    // Taken after prepare, so the journal, the edited configuration or the removed pair belongs to
    // the state that must be left alone.
    auto before = snapshot(install_.path());
    for (const char* command : {"rows", "export", "check"}) {
        std::vector<std::string> args = {command, dir()};
        if (std::string(command) != "check") args.push_back("contacts");
        Outcome r = admin(args, "wrong");
        EXPECT_EQ(r.status, 1) << command;
        // Exact comparisons, not searches: not even a log line about loading or seeding may appear
        // beside the refusal.
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "qel-admin: wrong password for userkey/admin.quk\n") << command;
    }
    EXPECT_EQ(snapshot(install_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AdminWrongPasswordTest,
    ::testing::Values(
        WrongPasswordStart{"Settled", true, [](qelfixture::Installation&) {}},
        // Seeding, the compiled form and the first user would be written.
        WrongPasswordStart{"FirstStart", false, [](qelfixture::Installation&) {}},
        WrongPasswordStart{"JournalToApply", true,
                           [](qelfixture::Installation& i) {
                               // A journal naming the index and holding no change:
                               // an open removes it.
                               std::ifstream in(i / "data/contacts.qci", std::ios::binary);
                               // The index is read whole because the journal refers to it by a
                               // checksum over all its bytes.
                               std::vector<uint8_t> index((std::istreambuf_iterator<char>(in)), {});
                               LXJournal::Change head;
                               head.kind = LXJournal::Change::Base;
                               // For a change of the kind Base, position carries the checksum of
                               // the index. A checksum taken of other bytes would not name this
                               // index, and the case would no longer be that of a journal an open
                               // can finish.
                               head.position = LXJournal::crc32(index.data(), index.size());
                               std::vector<uint8_t> bytes = LXJournal::encode(head);
                               std::ofstream(i / "data/contacts.qcj", std::ios::binary)
                                   .write(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<std::streamsize>(bytes.size()));
                           }},
        WrongPasswordStart{"ConfigurationEdited", true,
                           [](qelfixture::Installation& i) {
                               // Changes one label in the existing text, so the configuration
                               // stays valid but differs from what the earlier runs read.
                               std::string text = slurp(i / "conf/cro.qel");
                               size_t at = text.find("(Customer contacts)");
                               ASSERT_NE(at, std::string::npos);
                               // 19 is the length of "(Customer contacts)" with both parentheses;
                               // change the two together.
                               text.replace(at, 19, "(Our customers)");
                               i.writeConfiguration(text);
                           }},
        WrongPasswordStart{"PairNotMadeYet", true,
                           [](qelfixture::Installation& i) {
                               // Both files of the pair go. With one left behind this would be a
                               // damaged container, which is refused for another reason.
                               fs::remove(i / "_tombstones_.qci");
                               fs::remove(i / "_tombstones_.qcd");
                           }}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdminTest, ConflictsOfAnInstallationWithoutAnyListOnlyTheHeader) {
    ASSERT_EQ(admin({"set", dir(), "contacts", "name=Quiet"}).status, 0);
    Outcome all = admin({"conflicts", dir()});
    EXPECT_EQ(all.status, 0) << all.err;
    // The whole output is compared, so the single header line must be there even when no conflict
    // exists, and nothing may follow it.
    EXPECT_EQ(lines(all.out),
              (std::vector<std::string>{"\"sheet\",\"record\",\"field\",\"kind\",\"kept value\","
                                        "\"kept by\",\"kept at\",\"other value\",\"other by\","
                                        "\"other at\""}));
    EXPECT_EQ(admin({"conflicts", dir(), "contacts"}).out, all.out);
    Outcome unknown = admin({"conflicts", dir(), "nosheet"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err, "no sheet 'nosheet'")) << unknown.err;
}

// Follows two records through their life: created, listed, exported to standard output and to a
// file, changed by identity and removed. The values hold quotes and a comma, so the quoting is
// checked on the way.
TEST_F(AdminTest, SetRowsExportRemove) {
    Outcome created = admin({"set", dir(), "contacts", "name=Anna \"Annie\" Novak", "status=busy",
                             "born=2008-05-05", "notes=line one, more"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::string id = lines(created.out).at(0);
    EXPECT_FALSE(id.empty());
    Outcome second = admin({"set", dir(), "contacts", "name=Bert", "meeting=2009-01-02 10:30:00"});
    ASSERT_EQ(second.status, 0) << second.err;

    Outcome rows = admin({"rows", dir(), "contacts"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    std::vector<std::string> table = lines(rows.out);
    // The titles and two records. The two untitled columns in front hold marks of the record's
    // state, not fields.
    ASSERT_EQ(table.size(), 3u) << rows.out;
    EXPECT_EQ(table[0], "\"\",\"\",\"Full name\",\"Notes\",\"Born\",\"Next meeting\",\"Status\","
                        "\"Owner\",\"Team\",\"Created\",\"Creator\"");
    // Sorted by the first field; quotes doubled; saved records are seen and
    // without conflicts.
    EXPECT_EQ(table[1].rfind("\"\",\"\",\"Anna \"\"Annie\"\" Novak\",\"line one, more\",", 0), 0u)
        << table[1];
    // rows prints dates for reading, without a time for a date field, while the export further
    // down writes the same value as "2008-05-05 00:00:00 +0100".
    EXPECT_TRUE(contains(table[1], "\"5.5.2008\""));
    EXPECT_TRUE(contains(table[1], "\"busy\""));
    EXPECT_TRUE(contains(table[2], "\"Bert\""));
    EXPECT_TRUE(contains(table[2], "\"2.1.2009 10:30:00\"")) << table[2];
    // A new record starts from the defaults.
    EXPECT_TRUE(contains(table[2], "\"open\""));

    Outcome exported = admin({"export", dir(), "contacts"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Without --header the export has no title line, so there are two lines here where rows gave
    // three.
    std::vector<std::string> csv = lines(exported.out);
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[0].rfind("\"Anna \"\"Annie\"\" Novak\",\"line", 0), 0u) << csv[0];
    EXPECT_TRUE(contains(csv[0], ",\"2008-05-05 00:00:00 +0100\","));
    EXPECT_TRUE(contains(csv[0], std::string("\"") + qelfixture::kDemoUserId + "\""));

    fs::path target =
        install_.path().parent_path() / (install_.path().filename().string() + ".csv");
    Outcome toFile = admin({"export", dir(), "contacts", "-o", target.string()});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    // Writing to a file must give the same bytes as standard output, line ends included.
    EXPECT_EQ(slurp(target), exported.out);
    fs::remove(target);

    // --header puts the column titles first, quoted like the values; the
    // record lines stay as they are without it.
    Outcome titled = admin({"export", dir(), "contacts", "--header"});
    ASSERT_EQ(titled.status, 0) << titled.err;
    std::vector<std::string> withTitles = lines(titled.out);
    ASSERT_EQ(withTitles.size(), 3u);
    // The export has Remark and Secret, which rows leaves out: check lists the one as "form" and
    // the other as "hidden", and rows shows "table" fields.
    EXPECT_EQ(withTitles[0], "\"Full name\",\"Notes\",\"Born\",\"Next meeting\",\"Status\","
                             "\"Owner\",\"Team\",\"Remark\",\"Secret\",\"Created\",\"Creator\"");
    EXPECT_EQ(withTitles[1], csv[0]);
    Outcome titledFile = admin({"export", dir(), "contacts", "--header", "-o", target.string()});
    ASSERT_EQ(titledFile.status, 0) << titledFile.err;
    EXPECT_EQ(slurp(target), titled.out);
    fs::remove(target);

    // With --id an existing record is changed and its identity is printed again, so a script can
    // read the first line in both cases.
    Outcome changed = admin({"set", dir(), "contacts", "--id", id, "status=closed"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(lines(changed.out).at(0), id);
    EXPECT_TRUE(contains(admin({"export", dir(), "contacts"}).out, "\"closed\""));

    EXPECT_EQ(admin({"remove", dir(), "contacts", id}).status, 0);
    Outcome after = admin({"rows", dir(), "contacts"});
    // The titles and Bert.
    EXPECT_EQ(lines(after.out).size(), 2u);
    EXPECT_FALSE(contains(after.out, "Anna"));
}

// Records of every kind of value, stored as a client stores them, with
// fixed stamps: rows and export must print exactly these bytes.
TEST_F(AdminTest, RowsAndExportPrintExactlyTheseBytes) {
    using qelfixture::record;
    // Replaces the key written by SetUp with one that names the record user-ada, which is added
    // just below.
    install_.writeKey(qelfixture::kDemoUserId, "user-ada",
                      Q3Password::hashPassword(qelfixture::S("pw"))->stdString(), "admin.quk");
    install_.seedRightsRecords("data");
    install_.addRecords("data/user", {record({{"__recordId", "user-ada"},
                                               {"firstName", "Ada"},
                                               {"lastName", "Lovelace"},
                                               {"orgUnit", "Demo"},
                                               {"company", "Admin"},
                                               {"role", "manager"},
                                               {"groups", "group-admins"}}),
                                       record({{"__recordId", "user-bob"},
                                               {"firstName", "Bob"},
                                               {"lastName", "Byte"},
                                               {"orgUnit", "Ops"},
                                               {"company", "Acme"},
                                               {"role", "editor"},
                                               {"groups", "group-all"}})});
    auto date = [](const char* text) { return NSDate::dateWithString(qelfixture::S(text)); };
    // Anna covers the difficult values: doubled quotes, a newline inside a value, a list of two
    // users of whom one does not exist, and a field that is present but empty.
    Ref<NSMutableDictionary> anna = record({{"__recordId", "contact-anna"},
                                            {"name", "Anna \"Annie\" Novak"},
                                            {"notes", "line one, more\nline \"two\""},
                                            {"status", "busy"},
                                            {"owner", "user-bob"},
                                            {"team", "user-ada user-gone"},
                                            {"remark", ""},
                                            {"__creator", "Ada Lovelace/Demo/Admin"}});
    anna->setObject_forKey(date("2008-05-05 00:00:00 +0100"), qelfixture::S("born"));
    anna->setObject_forKey(date("2009-01-02 10:30:00 +0100"), qelfixture::S("meeting"));
    // A number in a field shown nowhere but in the export, where it is quoted like a text.
    anna->setObject_forKey(NSNumber::numberWithInt(42), qelfixture::S("secret"));
    anna->setObject_forKey(date("2024-03-05 08:09:10 +0100"), qelfixture::S("__created"));
    // No status, no creator, an owner that is gone.
    Ref<NSMutableDictionary> bert =
        record({{"__recordId", "contact-bert"}, {"name", "Bert"}, {"owner", "user-gone"}});
    bert->setObject_forKey(date("2024-03-06 18:00:00 +0100"), qelfixture::S("__created"));
    // Bert is added first on purpose: the expected output has Anna first, which shows that the
    // order comes from the sorting and not from the container.
    install_.addRecords("data/contacts", {bert, anna});
    // The pairs are the tool's from here on.
    ASSERT_TRUE(LXContainer::closeAll().ok());

    Outcome rows = admin({"rows", dir(), "contacts"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    // rows ends its lines with CR LF, while the newline inside the notes stays a bare LF. "*"
    // marks records that were not stored through the tool. Of the team "user-ada user-gone" only
    // "Lovelace" remains, an owner that is gone gives an empty value, and the creator is cut at
    // the first slash.
    EXPECT_EQ(rows.out,
              "\"\",\"\",\"Full name\",\"Notes\",\"Born\",\"Next meeting\",\"Status\",\"Owner\","
              "\"Team\",\"Created\",\"Creator\"\r\n"
              "\"*\",\"\",\"Anna \"\"Annie\"\" Novak\",\"line one, more\nline \"\"two\"\"\","
              "\"5.5.2008\",\"2.1.2009 10:30:00\",\"busy\",\"Bob Byte\",\"Lovelace\","
              "\"5.3.2024 08:09:10\",\"Ada Lovelace\"\r\n"
              "\"*\",\"\",\"Bert\",\"\",\"\",\"\",\"\",\"\",\"\",\"6.3.2024 18:00:00\",\"\"\r\n");
    Outcome exported = admin({"export", dir(), "contacts", "--header"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out,
              "\"Full name\",\"Notes\",\"Born\",\"Next meeting\",\"Status\",\"Owner\",\"Team\","
              "\"Remark\",\"Secret\",\"Created\",\"Creator\"\n"
              "\"Anna \"\"Annie\"\" Novak\",\"line one, more\nline \"\"two\"\"\","
              "\"2008-05-05 00:00:00 +0100\",\"2009-01-02 10:30:00 +0100\",\"busy\",\"Bob; Byte\","
              "\"Lovelace; NULL\",\"\",\"42\",\"2024-03-05 08:09:10 +0100\","
              "\"Ada Lovelace/Demo/Admin\"\n"
              "\"Bert\",???,???,???,???,\"NULL; NULL\",???,???,???,\"2024-03-06 18:00:00 +0100\","
              "\"(null)\"\n");

    // A result that cannot be written fails the command with its cause.
    for (const char* command : {"rows", "export"}) {
        // Each write to /dev/full fails with "No space left on device". Standard error still goes
        // to the scratch file, so the message can be read.
        Outcome full = admin({command, dir(), "contacts"}, "pw", fs::temp_directory_path(),
                             "/dev/full");
        EXPECT_EQ(full.status, 1) << command;
        EXPECT_TRUE(contains(full.err, "No space left on device")) << command << full.err;
    }
}

TEST_F(AdminTest, ChangesAreQueuedForTheOtherUsers) {
    Outcome eva = admin({"set", dir(), "user", "firstName=Eva", "lastName=Kral", "orgUnit=Ops",
                         "company=Acme", "role=editor"});
    ASSERT_EQ(eva.status, 0) << eva.err;
    // Counts the deltas by opening the queue in this process, between runs of the tool.
    auto queued = [&] {
        Ref<LXContainer> queue =
            LXContainer::containerWithName(qelfixture::S(install_ / "_deltas_"));
        return queue->allIds()->count();
    };
    // Counted after Eva was added, because storing her may itself have queued something. Only the
    // difference made by the next command matters.
    uint32_t before = queued();
    ASSERT_EQ(admin({"set", dir(), "contacts", "name=Queued"}).status, 0);
    EXPECT_EQ(queued(), before + 1) << "one delta for the one other user";
}

TEST_F(AdminTest, ParkedListsRetriesAndDiscards) {
    Outcome none = admin({"parked", dir()});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.empty());
    EXPECT_FALSE(fs::exists(install_ / "_parked_.qci")) << "listing nothing writes nothing";
    // The sender is a user of the installation who may add contacts: a
    // retry judges the change by the sender's rights.
    ASSERT_EQ(admin({"rows", dir(), "user"}).status, 0);
    // The identity matches the end of the sender's name used below, "Eva Dvorak/IT/Acme-u-eva",
    // and the group gives the right to add contacts.
    install_.addRecords("data/user", {qelfixture::record({{"__recordId", "u-eva"},
                                                          {"firstName", "Eva"},
                                                          {"lastName", "Dvorak"},
                                                          {"orgUnit", "IT"},
                                                          {"company", "Acme"},
                                                          {"groups", "group-all"}})});
    {
        // What a sync would have kept: one the configuration can take by
        // now, one it cannot.
        Ref<Q3ParkedDeltas> parked =
            Q3ParkedDeltas::alloc()->initWithName(qelfixture::S(install_ / "_parked_"));
        // Builds a change in the form it has in a delta: the action, the sheet, the names of the
        // changed fields and the record itself. Only the sheet and the name differ between the two
        // calls.
        auto contents = [](const char* sheet, const char* name) {
            Ref<NSMutableDictionary> c = NSMutableDictionary::dictionary();
            c->setObject_forKey(qelfixture::S("set"), qelfixture::S("action"));
            c->setObject_forKey(qelfixture::S(sheet), qelfixture::S("sheet"));
            Ref<NSMutableArray> fields = NSMutableArray::array();
            fields->addObject(qelfixture::S("name"));
            c->setObject_forKey(fields, qelfixture::S("fields"));
            c->setObject_forKey(qelfixture::record({{"__recordId", "p1"}, {"name", name}}),
                                qelfixture::S("object"));
            return c;
        };
        int32_t id = 0;
        ASSERT_TRUE(parked
                        ->park(qelfixture::S("Eva Dvorak/IT/Acme-u-eva"),
                               contents("contacts", "Came Back"), nullptr,
                               "no sheet 'contacts' in this configuration", &id)
                        .ok());
        ASSERT_TRUE(parked
                        ->park(qelfixture::S("Eva Dvorak/IT/Acme-u-eva"),
                               contents("extra", "Still Away"), nullptr,
                               "no sheet 'extra' in this configuration", &id)
                        .ok());
    }
    Outcome listed = admin({"parked", dir()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> rows = lines(listed.out);
    // One line for each parked change, with its values separated by tabs: the number first, then
    // sender, sheet, action, reason and the time.
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    EXPECT_TRUE(contains(rows[0], "\tEva Dvorak/IT/Acme-u-eva\tcontacts\tset\tno sheet "
                                  "'contacts' in this configuration\t"))
        << rows[0];
    EXPECT_TRUE(contains(rows[0], ":")) << rows[0]; // the time it was parked
    // The number in front of the first tab is what --discard expects.
    std::string extraId = rows[1].substr(0, rows[1].find('\t'));

    // Each change is tried on its own. "contacts" exists in the configuration and its change is
    // applied; "extra" does not, so that change stays parked for a later try.
    Outcome retried = admin({"parked", dir(), "--retry"});
    ASSERT_EQ(retried.status, 0) << retried.err;
    EXPECT_TRUE(contains(retried.out, "applied 1, still parked 1")) << retried.out;
    EXPECT_TRUE(contains(admin({"rows", dir(), "contacts"}).out, "Came Back"));
    rows = lines(admin({"parked", dir()}).out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(contains(rows[0], "\textra\t")) << rows[0];

    // A number that is not parked is a failure, status 1; an argument that is no number at all is
    // a wrong command line, status 2.
    EXPECT_EQ(admin({"parked", dir(), "--discard", "999"}).status, 1);
    EXPECT_EQ(admin({"parked", dir(), "--discard", "x"}).status, 2);
    Outcome discarded = admin({"parked", dir(), "--discard", extraId});
    ASSERT_EQ(discarded.status, 0) << discarded.err;
    EXPECT_TRUE(admin({"parked", dir()}).out.empty());
    EXPECT_TRUE(contains(admin({"parked", "--help"}).out, "Usage: qel-admin parked"));
}

// A store that fails is a failure of the command: exit 1, one line naming
// the sheet and the cause, nothing stored and nothing queued for the others.
TEST_F(AdminTest, AFailedStoreEndsWithOneAndQueuesNothing) {
    // Makes a second user. With nobody else to send to, an unchanged queue would prove nothing.
    ASSERT_EQ(admin({"set", dir(), "user", "firstName=Eva", "lastName=Kral", "orgUnit=Ops",
                     "company=Acme", "role=editor"})
                  .status,
              0);
    Outcome anna = admin({"set", dir(), "contacts", "name=Anna"});
    ASSERT_EQ(anna.status, 0) << anna.err;
    std::string id = lines(anna.out).at(0);
    auto queued = [&] {
        Ref<LXContainer> queue =
            LXContainer::containerWithName(qelfixture::S(install_ / "_deltas_"));
        return queue->allIds()->count();
    };
    // The state all the failing commands are measured against at the end.
    uint32_t before = queued();
    // One case for each way to change a record: new, changed, removed and imported. The import has
    // two records, yet just one error line is accepted, so it has to stop at the first failure.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"set", dir(), "contacts", "name=Bert"}, "sheet contacts: cannot store record "},
        {{"set", dir(), "contacts", "--id", id, "status=busy"},
         "sheet contacts: cannot store record "},
        {{"remove", dir(), "contacts", id}, "sheet contacts: cannot delete record "},
        {{"import", dir(), "contacts", fileBeside(install_, ".csv", "name\nCarl\nDora\n")},
         "sheet contacts: cannot store record "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome r = adminOnAFullDisk(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The one error line; the rest is the log of what was tried.
        std::vector<std::string> errors;
        // Only lines with the tool's own prefix are errors to the user; log lines on the same
        // stream are passed over.
        for (const std::string& line : lines(r.err))
            if (line.rfind("qel-admin: ", 0) == 0) errors.push_back(line);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_TRUE(contains(errors[0], c.message)) << r.err;
        // The system's text for a write beyond the file size limit, which shows that the real
        // cause reaches the message.
        EXPECT_TRUE(contains(errors[0], "File too large")) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A push counts only what the queue really took.
    Outcome pushed = adminOnAFullDisk({"push", dir(), "Eva Kral/Ops/Acme"});
    EXPECT_EQ(pushed.status, 1) << pushed.err;
    EXPECT_TRUE(contains(pushed.out, "0 change(s) queued")) << pushed.out;
    EXPECT_TRUE(contains(pushed.err, "qel-admin: sheet ")) << pushed.err;
    EXPECT_TRUE(contains(pushed.err, "File too large")) << pushed.err;
    EXPECT_EQ(queued(), before);
    std::vector<std::string> table = lines(admin({"rows", dir(), "contacts"}).out);
    // The titles and Anna, still "open": the change to "busy", the removal and the new records
    // have all left no trace.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(contains(table[1], "\"Anna\"")) << table[1];
    EXPECT_TRUE(contains(table[1], "\"open\"")) << table[1];
}

TEST_F(AdminTest, RecordErrorsAreClearFailures) {
    // Each command is well formed but cannot be carried out with this data, hence status 1 and not
    // 2. Several give a valid name next to the faulty value, so a tool that stored the good part
    // first would be noticed below.
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"set", dir(), "contacts", "status=open"}, "Field 'Full name' must not be empty."},
        {{"set", dir(), "contacts", "name=A", "colour=red"}, "no field 'colour'"},
        {{"set", dir(), "contacts", "name=A", "secret=x"}, "is hidden"},
        {{"set", dir(), "contacts", "name=A", "status=maybe"},
         "'maybe' is not a value of field 'status'"},
        {{"set", dir(), "contacts", "name=A", "born=yesterday"}, "'yesterday' is not a date"},
        {{"set", dir(), "contacts", "name=A", "owner=nosuch"},
         "no record 'nosuch' for field 'owner'"},
        {{"set", dir(), "contacts", "--id", "nosuch", "name=A"},
         "no record 'nosuch' in sheet 'contacts'"},
        {{"set", dir(), "nosheet", "name=A"}, "no sheet 'nosheet'"},
        {{"remove", dir(), "contacts", "nosuch"}, "no record 'nosuch'"},
        {{"rows", dir(), "nosheet"}, "no sheet 'nosheet'"},
        {{"check", dir() + "/nosuch"}, "cannot enter"},
    };
    for (auto& c : cases) {
        Outcome r = admin(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Only the title line is left.
    EXPECT_EQ(lines(admin({"rows", dir(), "contacts"}).out).size(), 1u) << "nothing was stored";
}

TEST_F(AdminTest, RightsApplyAsInTheClient) {
    // An ordinary key first: its user gets the All group (clerk).
    fs::remove(install_ / "userkey/admin.quk");
    // The key names another user, "user-jan", and holds its password as plain text. With the
    // administrator's key gone, the following commands run with the rights of this user.
    install_.writeKey(qelfixture::kUserId, "user-jan", "pw", "jan.quk");
    Outcome own = admin({"set", dir(), "contacts", "name=Mine"});
    ASSERT_EQ(own.status, 0) << own.err;
    Outcome role = admin({"set", dir(), "role", "name=boss"});
    EXPECT_EQ(role.status, 1);
    EXPECT_TRUE(contains(role.err, "you may not add records to sheet 'role'"));
    // The same command without notes succeeded just above, so it is the one field that is refused,
    // and the whole record with it.
    Outcome notes = admin({"set", dir(), "contacts", "name=Other", "notes=x"});
    EXPECT_EQ(notes.status, 1);
    EXPECT_TRUE(contains(notes.err, "you may not change field 'notes'"));
    Outcome form = admin({"rows", dir(), "form"});
    EXPECT_EQ(form.status, 1);
    EXPECT_TRUE(contains(form.err, "you may not see sheet 'form'"));
    // Own records may be changed and removed.
    std::string id = lines(own.out).at(0);
    EXPECT_EQ(admin({"set", dir(), "contacts", "--id", id, "status=busy"}).status, 0);
    EXPECT_EQ(admin({"remove", dir(), "contacts", id}).status, 0);
}

TEST(AdminInit, WritesTheFirstKeyOfANewInstallationOnce) {
    // Made without AdminTest, whose SetUp would write the very key that init is expected to
    // create.
    qelfixture::Installation fresh(qelfixture::Installation::Options{.enter = false, .seed = true});
    std::string dir = fresh.path().string();
    // Refused before anything is written: the key file must not exist afterwards, so that init can
    // be run again.
    Outcome noPassword = admin({"init", dir}, nullptr);
    EXPECT_EQ(noPassword.status, 1);
    EXPECT_FALSE(fs::exists(fresh / "userkey/admin.quk"));

    Outcome init = admin({"init", dir}, "first pw");
    ASSERT_EQ(init.status, 0) << init.err;
    std::string id = lines(init.out).at(0);
    EXPECT_FALSE(id.empty());
    // Compares all permission bits, so the key must be readable and writable for its owner and
    // closed to everybody else.
    EXPECT_EQ(fs::status(fresh / "userkey/admin.quk").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Outcome users = admin({"rows", dir, "user"}, "first pw");
    ASSERT_EQ(users.status, 0) << users.err;
    EXPECT_TRUE(contains(users.out, "\"Admin\",\"Admin\",\"Demo\",\"Admin\",\"manager\""))
        << users.out;
    EXPECT_EQ(admin({"check", dir}, "wrong").status, 1);

    // Another name and password do not help: what counts is that the installation has users, not
    // whose key is asked for.
    Outcome again = admin({"init", dir, "Eva Kral/Ops/Acme"}, "pw");
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "has users already"));
    EXPECT_EQ(admin({"init", dir, "not an id"}, "pw").status, 1);
}

// Without QEL_PASSWORD the password is asked on the terminal, not echoed.
TEST_F(AdminTest, PasswordIsAskedOnTheTerminalWithoutEcho) {
    // A word that occurs nowhere else in the output, so finding it can only mean that it was
    // echoed.
    install_.writeKey(qelfixture::kDemoUserId, "", "zq9secret", "admin.quk");
    TerminalRun run("check", dir());
    ASSERT_TRUE(run.started());
    run.readUntil("Password: ");
    ASSERT_NE(run.seen.find("Password: "), std::string::npos) << run.seen;
    // Marks where the prompt ends. The search for an echo starts here and covers everything shown
    // after the typing.
    size_t asked = run.seen.size();
    ASSERT_TRUE(run.type("zq9secret\n"));
    // Waits for the child to close the terminal, so the whole listing is in seen before its end is
    // examined.
    run.readUntil("");
    std::string after = run.seen.substr(asked);
    EXPECT_EQ(run.finish(), 0) << after;
    EXPECT_EQ(after.find("zq9secret"), std::string::npos) << "echoed: " << after;
    EXPECT_NE(after.find("sheet contacts"), std::string::npos) << after;
}

TEST_F(AdminTest, PlainTextPasswordOfOlderKeysIsAccepted) {
    // The password ends in a blank, which is part of it: the same text without the blank is
    // refused both before and after the change to a hash.
    install_.writeKey(qelfixture::kDemoUserId, "", "plain pw ", "admin.quk");
    EXPECT_EQ(admin({"check", dir()}, "plain pw").status, 1);
    EXPECT_EQ(admin({"check", dir()}, "plain pw ").status, 0);
    EXPECT_EQ(admin({"check", dir()}, "plain pw").status, 1);
    // The login that matched stored its salted hash instead of the text.
    Ref<NSMutableDictionary> info =
        Q3UserKey::readUserKeyFile(NSString::stringWithStdString(install_ / "userkey/admin.quk"));
    ASSERT_TRUE(info);
    auto* stored = as<NSString>(info->objectForStringKey("Password"));
    ASSERT_TRUE(stored);
    // The key file must now hold a hash. Checking the file matters because a login would succeed
    // with the plain text as well.
    EXPECT_TRUE(Q3Password::isHash(stored)) << stored->UTF8String();
    EXPECT_EQ(admin({"check", dir()}, "plain pw ").status, 0);
}

// ---- a new organisation, backups, a quiet tool ----

bool fontsInstalled() {
    return fs::exists("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf") &&
           fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

// For tests in which the tool makes the installation itself. There is just an empty folder at the
// start, removed with all its contents after each test.
class AdminNew : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-admin-new-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A new installation at root_/name, checked to be made.
    std::string made(const std::string& name) {
        // Returns the path even if init failed, as a function with a result cannot use ASSERT. The
        // failure is recorded, and the test then goes on to fail at its next step.
        std::string dir = (root_ / name).string();
        Outcome init = admin({"init", dir, "Jane Doe/Office/Example"});
        EXPECT_EQ(init.status, 0) << init.err;
        return dir;
    }

    fs::path root_;
};

TEST_F(AdminNew, InitMakesAWholeInstallationInAMissingOrEmptyFolder) {
    // Just one of the two folders is created; for "missing" init has to make it.
    fs::create_directory(root_ / "empty");
    for (const char* name : {"missing", "empty"}) {
        SCOPED_TRACE(name);
        fs::path dir = root_ / name;
        Outcome init = admin(
            {"init", "--relay", "relay.example.org", dir.string(), "Jane Doe/Office/Example"});
        ASSERT_EQ(init.status, 0) << init.err;
        // The absence of any message is demanded only where the fonts exist; elsewhere the one
        // about fonts is expected.
        if (fontsInstalled()) {
            EXPECT_EQ(init.err, "");
        } else {
            EXPECT_TRUE(contains(init.err, "warning: no report font")) << init.err;
        }
        EXPECT_TRUE(contains(init.out, "Next steps")) << init.out;
        EXPECT_TRUE(contains(init.out, "qel-admin key " + dir.string())) << init.out;
        for (const char* folder :
             {"conf", "data/init", "userkey", "export", "layout", "tmp", "fonts"})
            EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
        EXPECT_EQ(slurp(dir / "transceiver.txt"), "relay.example.org\n");
        EXPECT_TRUE(fs::exists(dir / "layout/layout-contacts.xml"));
        if (fontsInstalled()) {
            for (const char* font : {"arial.ttf", "timesbold.ttf", "tahoma.ttf", "verdanabold.ttf"})
                EXPECT_EQ(fs::status(dir / "fonts" / font).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write)
                    << font;
        }
        // The starter configuration is commented and has no errors.
        EXPECT_TRUE(contains(slurp(dir / "conf/cro.qel"), "(# "));
        Outcome check = admin({"check", dir.string()});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.err, "");
        for (const char* sheet : {"contacts", "user", "group", "role", "message", "form"})
            EXPECT_TRUE(contains(check.out, std::string("sheet ") + sheet + " ")) << sheet;
        // The administrator, in Admins and All, may do everything.
        Outcome users = admin({"rows", dir.string(), "user"});
        ASSERT_EQ(users.status, 0) << users.err;
        EXPECT_EQ(users.err, "");
        EXPECT_TRUE(contains(users.out, "\"Jane\",\"Doe\",\"Office\",\"Example\",\"manager\","
                                        "\"Admins; All\""))
            << users.out;
        Outcome added = admin({"set", dir.string(), "user", "firstName=Bob", "lastName=Baker",
                               "orgUnit=Sales", "company=Acme"});
        EXPECT_EQ(added.status, 0) << added.err;
        // The password given here is Bob's, for the new key, not the administrator's "pw".
        Outcome key = admin({"key", dir.string(), "Bob Baker/Sales/Acme"}, "bob");
        EXPECT_EQ(key.status, 0) << key.err;
        // The file is named after the user id, with "_" for a blank and "__" for a slash.
        EXPECT_TRUE(fs::exists(dir / "Bob_Baker__Sales__Acme.quk"));
        EXPECT_EQ(admin({"set", dir.string(), "contacts", "name=Anna"}).status, 0);
    }
}

// Without QEL_PASSWORD a new organisation's password is typed twice.
TEST_F(AdminNew, InitAsksThePasswordTwiceOnTheTerminal) {
    // The first answer is the same in both cases; only the repetition decides between success and
    // refusal.
    struct {
        const char* again;
        int status;
    } cases[] = {{"typed twice\n", 0}, {"typed otherwise\n", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.again);
        fs::path dir = root_ / (c.status == 0 ? "same" : "different");
        TerminalRun run("init", dir.string());
        ASSERT_TRUE(run.started());
        run.readUntil("password: ");
        ASSERT_TRUE(run.type("typed twice\n"));
        // The second answer is typed once the second question is there, so each line goes to the
        // question it is meant for.
        run.readUntil("Again: ");
        ASSERT_NE(run.seen.find("Again: "), std::string::npos) << run.seen;
        ASSERT_TRUE(run.type(c.again));
        run.readUntil("");
        EXPECT_EQ(run.finish(), c.status) << run.seen;
        // "typed" is part of both answers, so one search covers an echo of either.
        EXPECT_EQ(run.seen.find("typed"), std::string::npos) << "echoed: " << run.seen;
        // After two different answers not even the folder may exist, which means that init asks
        // before it creates anything.
        EXPECT_EQ(fs::exists(dir), c.status == 0);
    }
    EXPECT_EQ(admin({"check", (root_ / "same").string()}, "typed twice").status, 0);
}

TEST_F(AdminNew, InitRefusesWhatIsNoNewInstallation) {
    fs::create_directory(root_ / "other");
    std::ofstream(root_ / "other" / "notes.txt") << "mine\n";
    std::string installation = made("org");
    // Covers the foreign folder and the finished installation together, so a single comparison at
    // the end serves all the cases.
    auto before = snapshot(root_);
    // Status 2 appears once, where --relay is combined with an existing installation: the options
    // do not fit together. The others are well formed and fail on the folder, the password, the
    // host name or the user id.
    struct {
        std::vector<std::string> args;
        const char* password;
        int status;
        const char* message;
    } cases[] = {
        {{"init", (root_ / "other").string()}, "pw", 1, "neither empty nor an installation"},
        {{"init", installation}, "pw", 1, "has users already"},
        {{"init", "--relay", installation, installation}, "pw", 2, "for a new installation"},
        {{"init", (root_ / "new").string()}, nullptr, 1, "no password"},
        {{"init", (root_ / "new").string()}, "  ", 1, "must not be empty"},
        {{"init", "--relay", "two words", (root_ / "new").string()}, "pw", 1, "not a host name"},
        {{"init", (root_ / "new").string(), "no id"}, "pw", 1, "not a user id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome r = admin(c.args, c.password);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(AdminNew, QuietUnlessVerbose) {
    std::string dir = made("org");
    Outcome quiet = admin({"rows", dir, "user"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // check reads every sheet, the released forms' too.
    Outcome verbose = admin({"check", "--verbose", dir});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_TRUE(contains(verbose.err, "matrix loaded already")) << verbose.err;
    EXPECT_EQ(verbose.out, admin({"check", dir}).out);
    // admin() copies this process's environment, so the variable has to be set here. It is removed
    // right after the run, as it would make later runs talkative too.
    setenv("QEL_LOG", "debug", 1);
    Outcome logged = admin({"check", dir});
    unsetenv("QEL_LOG");
    EXPECT_TRUE(contains(logged.err, "matrix loaded already")) << logged.err;
    // Real problems are still said.
    std::string conf = slurp(fs::path(dir) / "conf/cro.qel");
    // Inserted before the last closing parenthesis, which puts the new sheet inside the outer list
    // and keeps the text well formed. The field's kind is the one thing wrong with it.
    conf.insert(conf.rfind(')'), " ((name extra) (field title as nokind))\n");
    std::ofstream(fs::path(dir) / "conf/cro.qel") << conf;
    Outcome check = admin({"check", dir});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(contains(check.err, "sheet 'extra'")) << check.err;
}

// The records of every sheet as rows prints them.
std::map<std::string, std::string> allRows(const std::string& dir) {
    std::map<std::string, std::string> rows;
    for (const char* sheet : {"contacts", "user", "group", "role", "message", "form"})
        rows[sheet] = admin({"rows", dir, sheet}).out;
    return rows;
}

// Gives full paths, unlike filesEndingIn. An empty result means that every pair under root is
// closed, with no change waiting in a journal.
std::vector<std::string> journals(const fs::path& root) {
    std::vector<std::string> found;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".qcj") found.push_back(entry.path().string());
    return found;
}

TEST_F(AdminNew, BackupIsACompleteCopyThatChecks) {
    std::string dir = made("org");
    ASSERT_EQ(admin({"set", dir, "contacts", "name=Anna", "status=busy"}).status, 0);
    ASSERT_EQ(admin({"set", dir, "message", "message=Hello"}).status, 0);
    std::string copy = (root_ / "copy").string();
    // Run without a password: a backup copies files and must not need a login.
    Outcome backup = admin({"backup", dir, copy}, nullptr);
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.err, "");
    EXPECT_TRUE(contains(backup.out, "container(s)")) << backup.out;
    // The lock taken for the copying must be gone from the source and must not have been copied,
    // or the copy would look as if a client were running in it.
    EXPECT_FALSE(fs::exists(fs::path(dir) / "qel.lock"));
    EXPECT_FALSE(fs::exists(fs::path(copy) / "qel.lock"));
    EXPECT_TRUE(journals(copy).empty());
    // Keys, layouts, fonts and configuration as they were.
    auto source = snapshot(dir), copied = snapshot(copy);
    for (const char* file :
         {"conf/cro.qel", "userkey/admin.quk", "layout/layout-contacts.xml", "transceiver.txt",
          "data/contacts.qcd", "data/contacts.qci", "pool-authority.pem", "pool-authority.key"})
        EXPECT_EQ(copied[file], source[file]) << file;
    // Equal files are not enough: the copy must also open with the same password and show the same
    // records.
    EXPECT_EQ(admin({"check", copy}).status, 0);
    EXPECT_EQ(allRows(copy), allRows(dir));

    // Never over something, never into itself.
    struct {
        std::string dest;
        const char* message;
    } refused[] = {{copy, "not an empty folder"},
                   {(fs::path(dir) / "export" / "copy").string(), "inside the installation"}};
    for (const auto& r : refused) {
        Outcome again = admin({"backup", dir, r.dest}, nullptr);
        EXPECT_EQ(again.status, 1) << r.dest;
        EXPECT_TRUE(contains(again.err, r.message)) << again.err;
    }
    // The refusal has to come before the destination folder is made.
    EXPECT_FALSE(fs::exists(fs::path(dir) / "export" / "copy"));
    EXPECT_EQ(
        admin({"backup", (root_ / "nothing").string(), (root_ / "c2").string()}, nullptr).status,
        1);
}

// The pool's authority that init made issues the members' certificates
// into their keys (renewed by running key again, for the days of the
// setting) and the relay's files; an installation without it writes keys
// of the written form.
TEST_F(AdminNew, KeyAndRelayCertIssueFromThePoolsAuthority) {
    std::string dir = made("org");
    // Reads a key file, hands its entries back through info and returns the certificate in it.
    // Without one the returned certificate is null, which the callers test with isNull before they
    // look further.
    auto certificateIn = [](const fs::path& keyFile, Ref<NSMutableDictionary>* info) {
        *info = Q3UserKey::readUserKeyFile(qelfixture::S(keyFile.string()));
        auto* pem = *info ? as<NSString>((*info)->objectForStringKey("Certificate")) : nullptr;
        LXCertificate certificate;
        if (pem) {
            EXPECT_TRUE(LXCertificate::fromPEM(pem->stdString(), &certificate).ok());
        }
        return certificate;
    };
    std::vector<LXCertificate> authority;
    ASSERT_TRUE(
        LXCertificate::listFromPEM(slurp(fs::path(dir) / "pool-authority.pem"), &authority).ok());
    Ref<NSMutableDictionary> info;
    LXCertificate own = certificateIn(fs::path(dir) / "userkey/admin.quk", &info);
    ASSERT_FALSE(own.isNull());
    // The certificate and the key must name the same user, as the certificate is what others will
    // judge the holder by.
    EXPECT_EQ(own.uniqueId(), as<NSString>(info->objectForStringKey("UniqueID"))->stdString());
    EXPECT_TRUE(own.verifiedBy(authority, std::time(nullptr)).ok());

    Outcome added = admin(
        {"set", dir, "user", "firstName=Bob", "lastName=Baker", "orgUnit=Sales", "company=Acme"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The first line of the output is the identity of the new record, which Bob's certificate has
    // to carry.
    std::string bobId = added.out.substr(0, added.out.find('\n'));
    // Set for this one run, so the later renewal uses the usual term again.
    setenv("QEL_CERTIFICATE_DAYS", "10", 1);
    Outcome key = admin({"key", dir, "Bob Baker/Sales/Acme"}, "bob");
    unsetenv("QEL_CERTIFICATE_DAYS");
    ASSERT_EQ(key.status, 0) << key.err;
    fs::path bobKey = fs::path(dir) / "Bob_Baker__Sales__Acme.quk";
    LXCertificate bob = certificateIn(bobKey, &info);
    ASSERT_FALSE(bob.isNull());
    EXPECT_EQ(bob.uniqueId(), bobId);
    EXPECT_TRUE(bob.verifiedBy(authority, std::time(nullptr)).ok());
    // Ten days are 864000 seconds. The tolerance of an hour leaves room for the time that passes
    // between issuing and checking.
    EXPECT_NEAR(static_cast<double>(bob.notAfter() - std::time(nullptr)), 10 * 86400.0, 3600);
    for (const char* entry : {"PrivateKey", "Authority", "Issuer", "Password"})
        EXPECT_TRUE(info->objectForStringKey(entry)) << entry;
    auto* issuer = as<NSString>(info->objectForStringKey("Issuer"));
    EXPECT_EQ(issuer ? issuer->stdString() : "", own.uniqueId()); // whoever ran key
    ASSERT_EQ(admin({"key", dir, "Bob Baker/Sales/Acme"}, "bob").status, 0);
    // Running key again replaces the file at the same path. A new serial number shows that a new
    // certificate was issued and not the old one written once more.
    EXPECT_NE(certificateIn(bobKey, &info).serial(), bob.serial()) << "renewed";
    Outcome revoked = admin({"key", "--revoke", dir, "Bob Baker/Sales/Acme"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_TRUE(contains(revoked.out, "revoked Bob Baker/Sales/Acme"));

    fs::path relay = root_ / "relay";
    Outcome files = admin({"relay-cert", dir, "relay.example.org", relay.string()});
    ASSERT_EQ(files.status, 0) << files.err;
    LXCertificate relayCertificate;
    ASSERT_TRUE(
        LXCertificate::fromPEM(slurp(relay / "relay-certificate.pem"), &relayCertificate).ok());
    EXPECT_EQ(relayCertificate.host(), "relay.example.org");
    EXPECT_TRUE(relayCertificate.verifiedBy(authority, std::time(nullptr)).ok());
    // The relay's private key gets the same permissions as a user's key file.
    EXPECT_EQ(fs::status(relay / "relay-key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<LXCertificate> served;
    ASSERT_TRUE(LXRelayFiles::loadAuthorities((relay / "authorities").string(), &served).ok());
    // The size is tested first, so the element is read only if it exists. The relay must accept
    // exactly the pool's own authority.
    EXPECT_TRUE(served.size() == 1 && served[0] == authority[0]);

    struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {{{"relay-cert", dir, "../evil", relay.string()}, "not a host name"},
                   {{"relay-cert", (root_ / "none").string(), "h", relay.string()},
                    "keeps no pool authority"}};
    for (const auto& r : refused) {
        Outcome no = admin(r.args);
        EXPECT_EQ(no.status, 1) << r.args[2];
        EXPECT_TRUE(contains(no.err, r.message)) << no.err;
    }
}

TEST_F(AdminTest, KeyWithoutThePoolsAuthorityIsOfTheWrittenFormUntilInitMakesOne) {
    // The fixture's installation was not made by init and has no authority, so the key is written
    // without a certificate and the tool says so. That is a notice and not a failure: the status
    // stays 0.
    Outcome key = admin({"key", dir(), qelfixture::kDemoUserId}, "new");
    ASSERT_EQ(key.status, 0) << key.err;
    EXPECT_TRUE(contains(key.err, "the key is of the written form")) << key.err;
    Ref<NSMutableDictionary> info = Q3UserKey::readUserKeyFile(
        qelfixture::S((install_.path() / "Ada_Lovelace__Demo__Admin.quk").string()));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->objectForStringKey("Certificate"));
    EXPECT_TRUE(info->objectForStringKey("UniqueID"));

    // Moving to the secure protocol: the authority, then keys with certificates.
    Outcome authority = admin({"init", "--authority", dir()});
    ASSERT_EQ(authority.status, 0) << authority.err;
    // A second authority is refused; the certificates issued by the first would not verify against
    // it.
    EXPECT_EQ(admin({"init", "--authority", dir()}).status, 1);
    // Making the authority also gives the administrator's own key its certificate, without running
    // key for it.
    info =
        Q3UserKey::readUserKeyFile(qelfixture::S((install_.path() / "userkey/admin.quk").string()));
    EXPECT_TRUE(info && info->objectForStringKey("Certificate"));
    // Other keys are not touched by that; running key again replaces the earlier file by one with
    // a certificate.
    ASSERT_EQ(admin({"key", dir(), qelfixture::kDemoUserId}, "new").status, 0);
    info = Q3UserKey::readUserKeyFile(
        qelfixture::S((install_.path() / "Ada_Lovelace__Demo__Admin.quk").string()));
    EXPECT_TRUE(info && info->objectForStringKey("Certificate"));
}

// A client that runs in the installation: its lock, its pairs held with
// their journals, changes stored since it started.
class RunningClient {
public:
    // Makes the installation the current folder of the whole test process, so paths used while
    // this object lives must be absolute. The folder before it is remembered for the destructor.
    explicit RunningClient(const std::string& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
        startUp_ = Q3StartUp::alloc();
        // The order of a real start: the lock, then the user's key, then the workspace. The first
        // step that fails stops the rest, and ok() tells the test.
        ok_ = startUp_->createLock() && startUp_->findUserInfo() && startUp_->openWorkspace();
    }
    ~RunningClient() {
        (void)LXContainer::closeAll();
        // Released after the containers are closed and before the folder is changed back, so the
        // client's end still runs in the installation as its start did.
        startUp_ = nullptr;
        fs::current_path(previous_);
    }
    bool ok() const { return ok_; }
    // Adds a contact as the form does; true once stored.
    bool addContact(const std::string& name) {
        Q3Matrix* matrix = startUp_->workspace()->sheetNamed("contacts")->matrix();
        // The number of rows is the index just past the last one, so setting a value there makes a
        // new row: with 5 rows, numbered 0 to 4, the new one is 5.
        int row = matrix->numberOfRows();
        // The value is set inside a transaction, and the record counts as stored only if the
        // commit reports success.
        matrix->beginTransaction();
        matrix->setValue_inRow_column(qelfixture::S(name), row, qelfixture::S("name"));
        return matrix->commitTransaction_(false).ok();
    }

private:
    fs::path previous_;
    Ref<Q3StartUp> startUp_;
    bool ok_ = false;
};

TEST_F(AdminNew, BackupWhileAClientRunsHoldsItsStoredChangesInClosedPairs) {
    std::string dir = made("org");
    ASSERT_EQ(admin({"set", dir, "contacts", "name=Before"}).status, 0);
    std::string copy = (root_ / "copy").string();
    {
        // The client lives for this block alone. Its end closes the pairs and gives up the lock
        // before the tool works on the installation again.
        RunningClient client(dir);
        ASSERT_TRUE(client.ok());
        for (const char* name : {"While One", "While Two", "While Three"})
            ASSERT_TRUE(client.addContact(name));
        // Makes sure the case is the intended one: the new contacts are still in a journal, so a
        // plain copy of the pairs would lack them.
        ASSERT_FALSE(journals(dir).empty());
        Outcome backup = admin({"backup", dir, copy}, nullptr);
        ASSERT_EQ(backup.status, 0) << backup.err;
        EXPECT_TRUE(contains(backup.out, "taken while a client runs")) << backup.out;
        // At least one journal must have been folded into its pair in the copy.
        EXPECT_FALSE(contains(backup.out, "(0 with their journal folded)")) << backup.out;
        // The client goes on as before.
        EXPECT_TRUE(client.addContact("After"));
        EXPECT_TRUE(fs::exists(fs::path(dir) / "qel.lock"));
    }
    EXPECT_TRUE(journals(copy).empty());
    EXPECT_EQ(admin({"check", copy}).status, 0);
    std::string rows = admin({"rows", copy, "contacts"}).out;
    for (const char* name : {"Before", "While One", "While Two", "While Three"})
        EXPECT_TRUE(contains(rows, name)) << name << rows;
    // This contact was stored after the backup had ended, so finding it would mean that the copy
    // still shares something with the original.
    EXPECT_FALSE(contains(rows, "After")) << rows;
    // A restore is the copy put back.
    fs::remove_all(dir);
    fs::copy(copy, dir, fs::copy_options::recursive);
    EXPECT_TRUE(contains(admin({"rows", dir, "contacts"}).out, "While Three"));
}

// ---- import ----

TEST_F(AdminTest, ImportTakesTheExportBackAndEveryHeaderForm) {
    Outcome anna = admin({"set", dir(), "contacts", "name=Anna \"A\" Novak", "status=busy",
                          "born=2008-05-05", "notes=one, two"});
    ASSERT_EQ(anna.status, 0) << anna.err;
    // The export's own lines, the owner as its display values.
    std::string exported = admin({"export", dir(), "contacts"}).out;
    // The export without its final newline, as lines() will give it back later.
    std::string line = exported.substr(0, exported.size() - 1);
    // A line with the eleven columns of the export, which has no title line here. The owner is
    // given by the two display values joined with "; " instead of by an identity, and the stamps
    // "c" and "u" are no real ones.
    std::string ada = "\"Ada \"\"A\"\" Novak\",\"one, two\",\"2008-05-05 00:00:00 +0100\",???,"
                      "\"busy\",\"Ada; Lovelace\",\"\",\"\",???,\"c\",\"u\"";
    Outcome back =
        admin({"import", dir(), "contacts", fileBeside(install_, ".csv", exported + ada + "\n")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "imported 2 records\n");
    std::vector<std::string> csv = lines(admin({"export", dir(), "contacts"}).out);
    // The old Anna, her imported twin and Ada. Ada sorts first, so she is csv[0] and the two equal
    // records follow.
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_TRUE(
        contains(csv[0], "\"Ada \"\"A\"\" Novak\",\"one, two\",\"2008-05-05 00:00:00 +0100\""))
        << csv[0];
    EXPECT_TRUE(contains(csv[0], "\"busy\",\"Ada; Lovelace\"")) << csv[0];
    // The stamps are left out of the comparison, because an imported record gets its own and does
    // not take over those in the file.
    EXPECT_EQ(withoutStamps(csv[1]), withoutStamps(line));
    EXPECT_EQ(withoutStamps(csv[2]), withoutStamps(line));

    struct Form {
        const char* text;
        const char* shows; // in the record's export line
    } forms[] = {
        // The export's title line.
        {"\"Full name\",\"Notes\",\"Born\",\"Next meeting\",\"Status\",\"Owner\",\"Team\","
         "\"Remark\",\"Secret\",\"Created\",\"Creator\"\n"
         "\"Bert\",\"\",???,\"2009-01-02 10:30:00\",\"closed\",\"\",\"\",\"r\",???,\"x\",\"y\"\n",
         "\"Bert\",\"\",???,\"2009-01-02 10:30:00 +0100\",\"closed\",\"NULL; "
         "NULL\",\"NULL\",\"r\",???,"},
        // Field names in another order, CR LF, nothing quoted, a column left empty.
        {"status,name,team\r\nbusy,Cyril,\r\n",
         "\"Cyril\",\"\",???,???,\"busy\",\"NULL; NULL\",\"NULL\","},
        // Labels and names mixed; the default where a value is not given.
        {"Full name,born\nDora,2001-02-03\n",
         "\"Dora\",\"\",\"2001-02-03 00:00:00 +0100\",???,\"open\","},
        // No header, the stamps left out.
        {"\"Emil\",???,???,???,\"closed\",\"Ada; Lovelace\",???,???,???\n",
         "\"Emil\",\"\",???,???,\"closed\",\"Ada; Lovelace\","},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.text);
        Outcome r = admin({"import", dir(), "contacts", fileBeside(install_, ".csv", form.text)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported 1 records\n");
        EXPECT_TRUE(contains(admin({"export", dir(), "contacts"}).out, form.shows))
            << admin({"export", dir(), "contacts"}).out;
    }
    // Called with an empty text just to get the path again; the file is then removed.
    fs::remove(fileBeside(install_, ".csv", ""));
}

TEST_F(AdminTest, ImportRefusesEveryBadLineWithItsNumberAndStoresNothing) {
    // A clerk: he may add contacts but not write their notes.
    fs::remove(install_ / "userkey/admin.quk");
    install_.writeKey(qelfixture::kUserId, "user-jan", "pw", "jan.quk");
    ASSERT_EQ(admin({"set", dir(), "contacts", "name=Before"}).status, 0);
    // One line of the file with the reason it must be refused for. The reasons are compared in the
    // order of the file, so new entries need no further change, except that the unclosed quote has
    // to stay last as it swallows all that follows.
    struct Line {
        const char* text;
        const char* reason; // nothing: taken
    } table[] = {
        {"\"Two\nlines\",2001-02-03,open,", nullptr},
        {"Bad date,31.12.2001,open,", "'31.12.2001' is not a date"},
        {",2001-02-03,open,", "Field 'Full name' must not be empty."},
        {"\"\",,open,", "Field 'Full name' must not be empty."},
        {"Maybe,,maybe,", "'maybe' is not a value of field 'status'"},
        {"No right,,open,secret words", "you may not change field 'notes'"},
        {"Short,,open", "has 3 values, expected 4"},
        {"\"Unclosed,,open,", "a quoted value is not closed"},
    };
    std::string text = "name,born,status,notes\n";
    std::vector<std::string> expected;
    int lineNumber = 2;
    for (const Line& l : table) {
        text += std::string(l.text) + "\n";
        if (l.reason)
            expected.push_back("qel-admin: line " + std::to_string(lineNumber) + ": " + l.reason);
        lineNumber += 1 + static_cast<int>(std::count(l.text, l.text + std::strlen(l.text), '\n'));
    }
    std::string file = fileBeside(install_, ".csv", text);
    auto before = snapshot(install_.path());
    // A dry run and a real one must give the same errors and the same count, and neither may
    // change a file. Had the one good record been stored, the second snapshot would show it.
    for (bool dryRun : {false, true}) {
        std::vector<std::string> args = {"import", dir(), "contacts", file};
        if (dryRun) args.push_back("--dry-run");
        Outcome r = admin(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        std::vector<std::string> errors;
        for (const std::string& e : lines(r.err))
            if (e.rfind("qel-admin: line ", 0) == 0) errors.push_back(e);
        ASSERT_EQ(errors.size(), expected.size()) << r.err;
        // Only the beginning is compared, as a message may go on with further detail after the
        // expected reason.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(errors[i].substr(0, expected[i].size()), expected[i]) << errors[i];
        EXPECT_TRUE(contains(r.err, "7 of 8 lines refused; nothing was imported")) << r.err;
        EXPECT_EQ(snapshot(install_.path()), before);
    }
    // Without a right to add records nothing is tried.
    Outcome role = admin({"import", dir(), "role", fileBeside(install_, ".csv", "name\nboss\n")});
    EXPECT_EQ(role.status, 1);
    EXPECT_TRUE(contains(role.err, "you may not add records to sheet 'role'")) << role.err;
    Outcome missing = admin({"import", dir(), "contacts", file + ".nosuch"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "cannot read")) << missing.err;
    EXPECT_EQ(snapshot(install_.path()), before);
    fs::remove(file);
}

TEST_F(AdminTest, ImportQueuesEveryRecordAndADryRunNothing) {
    ASSERT_EQ(admin({"set", dir(), "user", "firstName=Eva", "lastName=Kral", "orgUnit=Ops",
                     "company=Acme", "role=editor"})
                  .status,
              0);
    // Closes the queue after counting, so this process does not keep hold of the pair while the
    // tool is run.
    auto queued = [&] {
        Ref<LXContainer> queue =
            LXContainer::containerWithName(qelfixture::S(install_ / "_deltas_"));
        uint32_t count = queue->allIds()->count();
        (void)queue->close();
        return count;
    };
    ASSERT_EQ(admin({"set", dir(), "contacts", "name=Zero"}).status, 0);
    uint32_t before = queued();
    std::string file = fileBeside(install_, ".csv", "name\nOne\nTwo\nThree\n");
    // Taken after the queue was opened and closed, so that whatever this did to the files is
    // already included.
    auto files = snapshot(install_.path());
    Outcome dry = admin({"import", dir(), "contacts", file, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "would import 3 records\n");
    EXPECT_EQ(snapshot(install_.path()), files);
    Outcome real = admin({"import", dir(), "contacts", file});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(queued(), before + 3) << "one delta per record for the one other user";
    // The titles, Zero and the three imported records.
    EXPECT_EQ(lines(admin({"rows", dir(), "contacts"}).out).size(), 5u);
    fs::remove(file);
}

// An import larger than the runs the records and their deltas are written
// in: every record is stored, and queued for each other user in the file's
// order, each delta holding the record as stored and the next identity.
TEST_F(AdminTest, AnImportOfManyRecordsQueuesThemInTheFilesOrderForEachOther) {
    for (const char* first : {"Eva", "Ida"})
        ASSERT_EQ(admin({"set", dir(), "user", std::string("firstName=") + first, "lastName=Kral",
                         "orgUnit=Ops", "company=Acme", "role=editor"})
                      .status,
                  0);
    // Has to stay larger than the size of a run in which records and deltas are written, or the
    // test would no longer cross from one run to the next.
    const int count = 1300;
    std::string text = "name,notes\n";
    // The notes repeat the number shifted by 1000, so contact 5 has "1005". Name and notes
    // together show that a delta holds the values of one and the same record.
    for (int i = 0; i < count; ++i)
        text += "Contact " + std::to_string(i) + "," + std::to_string(1000 + i) + "\n";
    std::string file = fileBeside(install_, ".csv", text);
    Outcome done = admin({"import", dir(), "contacts", file});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "imported 1300 records\n");
    fs::remove(file);
    EXPECT_EQ(lines(admin({"rows", dir(), "contacts"}).out).size(), count + 1u);

    Ref<LXContainer> queue = LXContainer::containerWithName(qelfixture::S(install_ / "_deltas_"));
    std::vector<int32_t> ids = LXDeltaRepository::deltaIds(queue);
    // May be more, since storing the users can have queued changes of its own. The import's deltas
    // are the last 2600, two for each record.
    ASSERT_GE(ids.size(), 2u * count);
    std::map<std::string, int> next; // per addressee: the record it waits for next
    double sequence = 0;
    // Walks through the last 2600 deltas in the order of the queue. Nothing is assumed about how
    // the two addressees alternate; each has its own count of what must come next.
    for (size_t i = ids.size() - 2 * count; i < ids.size(); ++i) {
        QueuedChange change = queuedChange(queue.get(), ids[i]);
        ASSERT_TRUE(change.record) << i;
        LXDelta* delta = change.delta;
        NSDictionary* contents = change.contents;
        NSDictionary* record = change.record;
        // A new addressee starts at 0, so the first delta for each must be "Contact 0". A lost,
        // doubled or misplaced record breaks the count at that point.
        int& expected = next[delta->addressee()->description()->stdString()];
        auto* name = as<NSString>(record->objectForStringKey("name"));
        auto* notes = as<NSString>(record->objectForStringKey("notes"));
        ASSERT_TRUE(name && notes);
        EXPECT_EQ(name->stdString(), "Contact " + std::to_string(expected)) << i;
        EXPECT_EQ(notes->stdString(), std::to_string(1000 + expected)) << i;
        EXPECT_TRUE(record->objectForStringKey("__recordId"));
        EXPECT_TRUE(as<NSDictionary>(record->objectForStringKey("__versions")));
        ++expected;
        auto* number = as<NSNumber>(contents->objectForStringKey("sequence"));
        ASSERT_TRUE(number);
        // The first delta has no predecessor to compare with. From then on the number must rise by
        // exactly 1, across both addressees and not for each separately.
        if (sequence > 0) {
            EXPECT_EQ(number->doubleValue(), sequence + 1) << i;
        }
        sequence = number->doubleValue();
    }
    // Together with the counts below this shows that both users got all 1300 records, and that
    // nobody else got any.
    ASSERT_EQ(next.size(), 2u);
    for (const auto& [addressee, records] : next)
        EXPECT_EQ(records, count) << addressee;
    (void)queue->close();
}

TEST_F(AdminTest, AChangeForTwoOthersIsQueuedForEachInSequence) {
    for (const char* first : {"Eva", "Ida"})
        ASSERT_EQ(admin({"set", dir(), "user", std::string("firstName=") + first, "lastName=Kral",
                         "orgUnit=Ops", "company=Acme", "role=editor"})
                      .status,
                  0);
    // Two deltas of one commit: queued together, on disk once the tool ends.
    Outcome anna = admin({"set", dir(), "contacts", "name=Anna"});
    ASSERT_EQ(anna.status, 0) << anna.err;
    Ref<LXContainer> queue = LXContainer::containerWithName(qelfixture::S(install_ / "_deltas_"));
    std::vector<int32_t> ids = LXDeltaRepository::deltaIds(queue);
    // The two deltas wanted are the last ones; those before them can come from adding the users.
    ASSERT_GE(ids.size(), 2u);
    std::set<std::string> addressees;
    std::vector<double> sequences;
    for (size_t i = ids.size() - 2; i < ids.size(); ++i) {
        QueuedChange change = queuedChange(queue.get(), ids[i]);
        ASSERT_TRUE(change.record) << i;
        LXDelta* delta = change.delta;
        NSDictionary* contents = change.contents;
        NSDictionary* record = change.record;
        EXPECT_TRUE(record->objectForStringKey("name")->isEqual(qelfixture::S("Anna")));
        addressees.insert(delta->addressee()->description()->stdString());
        auto* sequence = as<NSNumber>(contents->objectForStringKey("sequence"));
        ASSERT_TRUE(sequence);
        sequences.push_back(sequence->doubleValue());
    }
    // A set drops duplicates, so a size of 2 means that the deltas go to two different users.
    EXPECT_EQ(addressees.size(), 2u);
    // The two deltas of one commit have numbers that follow each other without a gap.
    EXPECT_EQ(sequences[1], sequences[0] + 1);
    (void)queue->close();
}

TEST_F(AdminTest, ACommandOnOneSheetOpensOnlyTheSheetsItNeeds) {
    ASSERT_EQ(admin({"set", dir(), "contacts", "name=Anna"}).status, 0);
    // The users (owner, team, rights) were read; forms and messages not.
    for (const char* needed : {"data/contacts.qci", "data/user.qci", "data/group.qci"})
        EXPECT_TRUE(fs::exists(install_ / needed)) << needed;
    // None of these files may exist: a pair that was not made shows that its sheet was not opened
    // by the command.
    for (const char* unneeded : {"data/message.qci", "data/form.qci", "data/formfield.qci"})
        EXPECT_FALSE(fs::exists(install_ / unneeded)) << unneeded;
    // A view brings its source.
    Outcome view = admin({"rows", dir(), "contacts_view"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_TRUE(contains(view.out, "\"Anna\"")) << view.out;
}

} // namespace
