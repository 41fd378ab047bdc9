// Two users' clients and a relay, each its own process on 127.0.0.1, driven
// through their windows by the client's script hook: a record saved in one
// window arrives in the other's table with its unseen mark.
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"
#include "tests/LoopbackPort.h"
#include "tests/fixtures/FixtureInstallation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A child process in its own working directory with extra environment,
// output appended to log; ended by its id when the object goes.
class Process {
public:
    // The argument list leaves out the program's own name, which is put in front as argv[0]. The
    // child never returns from this constructor: it either becomes the program or leaves through
    // _exit.
    Process(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log) {
        pid_ = fork();
        if (pid_ == 0) {
            // From here on relative paths mean dir, so log and program have to be absolute paths;
            // execv does not search PATH either.
            fs::current_path(dir);
            // Added to the inherited environment, replacing variables of the same name. This
            // happens in the child, so the test's own environment stays as it was.
            for (const auto& [key, value] : env)
                setenv(key.c_str(), value.c_str(), 1);
            // Appending keeps the output of an earlier process with the same log, so a test that
            // starts a client twice can search both runs at once.
            FILE* out = std::fopen(log.c_str(), "a");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            // The array borrows its pointers from program and args, which stay alive until execv
            // replaces the process image. The array has to end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stream buffers copied
            // from the test process, which would otherwise run and be written twice.
            _exit(127);
        }
    }
    ~Process() { stop(); }
    // The signal (SIGTERM unless told), then the exit status (-1 when it
    // had to be killed).
    int stop(int signal = SIGTERM) {
        // A process that ended by itself gives its own exit status here, and a second call gives
        // the same answer again. The tests use this to read the result of a client that quit from
        // its script.
        if (!running()) return status_;
        kill(pid_, signal);
        // 100 rounds of 50 ms give the process about five seconds to end in good order before it
        // is killed.
        for (int i = 0; i < 100; ++i) {
            if (!running()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        // This wait may block, since SIGKILL cannot be caught or ignored. It also collects the
        // child, so no zombie remains.
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return status_ = -1;
    }
    // False once it has ended (its status is then kept).
    bool running() {
        // 0 stands for a process already collected and -1 for a failed fork. Neither may reach
        // kill or waitpid, where such values address groups of processes.
        if (pid_ <= 0) return false;
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, and its id once it has
        // ended.
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        // The id is forgotten as soon as the child is collected, because the system may give it to
        // another process that a later kill would hit.
        pid_ = 0;
        // An end by a signal has no exit code and becomes -1, so stop(SIGKILL) gives -1 even when
        // the process is gone at the first check.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string readAll(const fs::path& path) {
    // A file that does not exist yet reads as an empty string, so a test may start polling a
    // report before the client has written it.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of the report whose cells include text, or "".
std::string lineWith(const std::string& report, const std::string& text) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return line;
    return "";
}

class ClientSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qel-e2e-XXXXXX";
        root_ = mkdtemp(pattern);
        // Builds the demo installation anew for each test, with the folders admin, bob and relay
        // under demo. The shell sends both output streams to seed.log, which is shown if the
        // command fails.
        std::string command = std::string(QEL_SEED_PROGRAM) + " " + (root_ / "demo").string() +
                              " " + QEL_DEMO_CONFIG + " > " + (root_ / "seed.log").string() +
                              " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << readAll(root_ / "seed.log");
        // The port is just chosen here; a test that wants a relay starts it itself, at the moment
        // it needs it.
        relayPort_ = freeLoopbackPortText();
    }
    void TearDown() override {
        // With an error code remove_all reports problems without throwing. The processes are local
        // to the test bodies, so they have ended before their folders are removed.
        std::error_code ignored;
        // A failure has printed the logs already.
        fs::remove_all(root_, ignored);
    }
    fs::path dir(const char* name) const { return root_ / "demo" / name; }
    std::unique_ptr<Process> client(const char* name, const std::string& script) {
        // The name selects the demo folder, the script and the log together. The script is written
        // out before the process starts, so the client finds it complete.
        fs::path file = root_ / (std::string(name) + ".script");
        std::ofstream(file) << script;
        // The offscreen platform lets Qt run without a display. Each client gets a data port of
        // its own, while all share the one relay port.
        return std::make_unique<Process>(QEL_CLIENT_PROGRAM, std::vector<std::string>{}, dir(name),
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"QT_QPA_PLATFORM", "offscreen"},
                                             {"QEL_RELAY_PORT", relayPort_},
                                             {"QEL_DATA_PORT", freeLoopbackPortText()},
                                             {"QEL_CLIENT_SCRIPT", file.string()}},
                                         root_ / (std::string(name) + ".log"));
    }
    // The demo's relay folder holds its certificate: the secure protocol.
    std::unique_ptr<Process> relay() {
        return std::make_unique<Process>(
            QEL_RELAY_PROGRAM, std::vector<std::string>{"--port", relayPort_}, dir("relay"),
            std::vector<std::pair<std::string, std::string>>{}, root_ / "relay.log");
    }

    // A line of the report holding text, waited for (bounded well beyond
    // both starts and two transceiver cycles on each side); "" when none.
    static std::string awaitLine(const fs::path& report, const std::string& text) {
        // 400 rounds of 100 ms, about 40 seconds at most. The whole file is read again each time,
        // so this works whether the client appends to its report or rewrites it.
        for (int i = 0; i < 400; ++i) {
            std::string line = lineWith(readAll(report), text);
            if (!line.empty()) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    // Both clients' logs, for failure messages.
    std::string logs() const {
        return "\nadmin log:\n" + readAll(root_ / "admin.log") + "\nbob log:\n" +
               readAll(root_ / "bob.log");
    }

    fs::path root_;
    // Fixed before anything starts, so a client started ahead of the relay already knows where the
    // relay will listen. It is text because it goes into arguments and environment variables.
    std::string relayPort_;
};

TEST_F(ClientSyncTest, RecordSavedInOneWindowArrivesMarkedInTheOther) {
    // Declared before the clients and therefore destroyed after them, so the relay is still there
    // while they shut down.
    auto server = relay();
    fs::path report = root_ / "bob-contacts.txt";
    // Bob's report has to follow the table, not record it once: the awaited row is created by the
    // other client and arrives later.
    auto bob = client("bob", "login bob\nreport contacts " + report.string() + "\n");
    auto admin = client("admin", "login admin\n"
                                 "new contacts\n"
                                 "set contacts name Zelda Probe\n"
                                 "set contacts company Probe Ltd\n"
                                 "save contacts\n");
    std::string arrived = awaitLine(report, "Zelda Probe");
    ASSERT_FALSE(arrived.empty()) << "bob's table:\n" << readAll(report) << logs();
    // The mark is the first cell of the row, and cells are separated by tabs.
    EXPECT_EQ(arrived.substr(0, 2), "*\t");
    EXPECT_NE(arrived.find("Probe Ltd"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir("bob") / "qel.lock"));
    // The demo speaks the secure protocol.
    EXPECT_NE(readAll(root_ / "relay.log").find("(secure protocol)"), std::string::npos);

    // An orderly end removes each client's lock file.
    EXPECT_EQ(admin->stop(), 0);
    EXPECT_EQ(bob->stop(), 0);
    EXPECT_FALSE(fs::exists(dir("admin") / "qel.lock"));
    EXPECT_FALSE(fs::exists(dir("bob") / "qel.lock"));
}

// A client that cannot reach the relay says so in its hint line, and says
// again when synchronising works; what was saved meanwhile arrives.
TEST_F(ClientSyncTest, ARelayOutOfReachIsToldAndSoIsItsReturn) {
    fs::path bobReport = root_ / "bob-contacts.txt";
    // Both clients start with no relay listening, so the record is saved while there is nowhere to
    // send it.
    auto bob = client("bob", "login bob\n"
                             "report contacts " +
                                 bobReport.string() + "\nwait 60000\n");
    auto admin = client("admin", "login admin\n"
                                 "new contacts\n"
                                 "set contacts name Saved Offline\n"
                                 "save contacts\n");
    // The hint line is part of the report, so it can be awaited like a table row. The relay must
    // not start before this line is seen, or the clients might never notice its absence.
    std::string down = awaitLine(bobReport, "Not synchronised: the relay does not answer");
    ASSERT_FALSE(down.empty()) << readAll(bobReport) << logs();

    auto server = relay();
    std::string back = awaitLine(bobReport, "Synchronising with the relay again");
    ASSERT_FALSE(back.empty()) << readAll(bobReport) << logs();
    // The save came before the relay existed, so the row's arrival shows that the change was kept
    // and sent once the connection worked.
    EXPECT_FALSE(awaitLine(bobReport, "Saved Offline").empty()) << readAll(bobReport) << logs();
}

// A change arriving for the record a user is editing shows in the table,
// never in the form.
TEST_F(ClientSyncTest, IncomingChangeOfTheRecordBeingEditedStaysOutOfTheForm) {
    auto server = relay();
    fs::path report = root_ / "bob-contacts.txt";
    // Bob changes the name but does not save, so his form holds unsaved input when the
    // administrator's change arrives.
    auto bob = client("bob", "login bob\n"
                             "report contacts " +
                                 report.string() +
                                 "\n"
                                 "select contacts Anna Novak\n"
                                 "set contacts name Typed by Bob\n");
    // The pause before the save gives Bob's script time to open the same contact and type into it.
    auto admin = client("admin", "login admin\n"
                                 "await contacts Anna Novak\n"
                                 "select contacts Anna Novak\n"
                                 "set contacts company Changed by Admin\n"
                                 "wait 2000\n"
                                 "save contacts\n");
    std::string arrived = awaitLine(report, "Changed by Admin");
    ASSERT_FALSE(arrived.empty()) << readAll(report) << logs();
    EXPECT_EQ(arrived.substr(0, 2), "*\t");
    std::string text = readAll(report);
    // The report lists the table first and the form after this marker. Cutting there keeps the new
    // company, which the table does show, out of the checks on the form.
    std::string form = text.substr(text.find("--form--"));
    // The search text runs from one line break to the next, so the whole field line has to match.
    // The typed name is still there, and the company is the old one although the table has the new
    // one.
    EXPECT_NE(form.find("\nname\tTyped by Bob\n"), std::string::npos) << form;
    EXPECT_NE(form.find("\ncompany\tBaltic Timber\n"), std::string::npos) << form;
}

// Bob has a contact open; the administrator's new company arrives in Bob's
// table; Bob renames the contact and saves: both changes survive on both
// sides, Bob's save does not send his stale company back.
TEST_F(ClientSyncTest, SavingAnotherFieldKeepsTheChangeThatArrivedMeanwhile) {
    auto server = relay();
    fs::path bobReport = root_ / "bob-contacts.txt";
    fs::path adminReport = root_ / "admin-contacts.txt";
    // Bob opens the contact first and then waits for the new company to reach his table, so his
    // form is known to hold the old company when he saves the new name.
    auto bob = client("bob", "login bob\n"
                             "report contacts " +
                                 bobReport.string() +
                                 "\n"
                                 "select contacts Anna Novak\n"
                                 "await contacts Changed by Admin\n"
                                 "set contacts name Anna Novak-Berg\n"
                                 "save contacts\n");
    // The administrator waits briefly before changing the company, so that Bob can open the
    // contact with the old value. The last line keeps this client's script waiting for Bob's new
    // name.
    auto admin = client("admin", "login admin\n"
                                 "report contacts " +
                                     adminReport.string() +
                                     "\n"
                                     "await contacts Anna Novak\n"
                                     "wait 1000\n"
                                     "select contacts Anna Novak\n"
                                     "set contacts company Changed by Admin\n"
                                     "save contacts\n"
                                     "await contacts Anna Novak-Berg\n");
    // The tabs on both sides make the text match a whole cell.
    std::string atAdmin = awaitLine(adminReport, "\tAnna Novak-Berg\t");
    ASSERT_FALSE(atAdmin.empty()) << readAll(adminReport) << logs();
    EXPECT_NE(atAdmin.find("\tChanged by Admin\t"), std::string::npos) << atAdmin;
    // Read once without waiting: Bob saved this name before it could reach the administrator, so
    // his own table should have it by now.
    std::string atBob = lineWith(readAll(bobReport), "\tAnna Novak-Berg\t");
    EXPECT_NE(atBob.find("\tChanged by Admin\t"), std::string::npos)
        << readAll(bobReport) << logs();
    EXPECT_EQ(admin->stop(), 0);
    EXPECT_EQ(bob->stop(), 0);
}

// An installation made by 'qel-admin init' from nothing: the client starts
// in it and its administrator logs in and adds a contact.
TEST_F(ClientSyncTest, ANewOrganisationFromInitStartsAndLogsIn) {
    fs::path org = root_ / "org";
    // The assignment in front of the command passes the password to this one program alone; the
    // test's environment does not change. The single quotes keep the name with its space together
    // as one argument.
    std::string command = "QEL_PASSWORD=first " + std::string(QEL_ADMIN_PROGRAM) + " init " +
                          org.string() + " 'Jane Doe/Office/Example' > " +
                          (root_ / "init.log").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readAll(root_ / "init.log");
    fs::path script = root_ / "org.script", report = root_ / "org-contacts.txt";
    std::ofstream(script) << "login first\n"
                             "new contacts\n"
                             "set contacts name Founding Contact\n"
                             "save contacts\n"
                             "report contacts "
                          << report.string() << "\n";
    // Set up by hand because client() works in the folders under demo, and this installation lies
    // beside them. No relay runs in this test, so logging in and saving must work without one.
    Process jane(QEL_CLIENT_PROGRAM, {}, org,
                 {{"QT_QPA_PLATFORM", "offscreen"},
                  {"QEL_RELAY_PORT", relayPort_},
                  {"QEL_DATA_PORT", freeLoopbackPortText()},
                  {"QEL_CLIENT_SCRIPT", script.string()}},
                 root_ / "org.log");
    ASSERT_FALSE(awaitLine(report, "Founding Contact").empty()) << readAll(report) << "\nlog:\n"
                                                                << readAll(root_ / "org.log");
    // A backup taken while the client runs opens in a client with the record.
    fs::path copy = root_ / "copy";
    // Taken while the client is still open, so the copy depends on what the saved record has
    // already put on disk, not on an orderly shutdown.
    std::string backup = std::string(QEL_ADMIN_PROGRAM) + " backup " + org.string() + " " +
                         copy.string() + " > " + (root_ / "backup.log").string() + " 2>&1";
    ASSERT_EQ(std::system(backup.c_str()), 0) << readAll(root_ / "backup.log");
    // The program has to say that a client was running, so the log is checked for that as well as
    // the exit status.
    EXPECT_NE(readAll(root_ / "backup.log").find("taken while a client runs"), std::string::npos)
        << readAll(root_ / "backup.log");
    EXPECT_EQ(jane.stop(), 0);
    fs::path copyScript = root_ / "copy.script", copyReport = root_ / "copy-contacts.txt";
    std::ofstream(copyScript) << "login first\nreport contacts " << copyReport.string() << "\n";
    // Starts in the copied folder with the same password. Finding the record here shows that the
    // copy is a complete installation with key and data, not just a set of files.
    Process restored(QEL_CLIENT_PROGRAM, {}, copy,
                     {{"QT_QPA_PLATFORM", "offscreen"},
                      {"QEL_RELAY_PORT", relayPort_},
                      {"QEL_DATA_PORT", freeLoopbackPortText()},
                      {"QEL_CLIENT_SCRIPT", copyScript.string()}},
                     root_ / "copy.log");
    EXPECT_FALSE(awaitLine(copyReport, "Founding Contact").empty())
        << readAll(copyReport) << "\nlog:\n"
        << readAll(root_ / "copy.log");
    EXPECT_EQ(restored.stop(), 0);
}

// The program's own result: 1 after a refused start, the lock left alone.
// Trying the demo's draft form from its button opens it in its own window
// with a control for each field kind.
TEST_F(ClientSyncTest, TheDemoFormOpensWithAFieldOfEveryKind) {
    auto server = relay();
    fs::path report = root_ / "admin-visits.txt";
    // The report is of the sheet the form belongs to, so its form part appears once the button has
    // opened the new window.
    auto admin = client("admin", "login admin\n"
                                 "select form visits\n"
                                 "press form Test form\n"
                                 "report visits " +
                                     report.string() + "\n");
    ASSERT_FALSE(awaitLine(report, "--form--").empty()) << readAll(report) << logs();
    std::string text = readAll(report);
    std::string form = text.substr(text.find("--form--"));
    // The line break in front and the tab behind tie the match to a field's name at the start of a
    // line, so the same word inside a value does not count.
    for (const char* field : {"visitor", "day", "purpose", "contact", "team", "notes"})
        EXPECT_NE(form.find(std::string("\n") + field + "\t"), std::string::npos) << field << "\n"
                                                                                  << form;
    // The enumeration starts at its default.
    EXPECT_NE(form.find("\npurpose\tsale\n"), std::string::npos) << form;
    EXPECT_EQ(admin->stop(), 0);
}

// The seeded birthdays and due days are days, without a time of day, as
// the date picker stores them.
TEST_F(ClientSyncTest, TheDemoSeedsDateOnlyFieldsAtMidnight) {
    struct Column {
        const char* sheet;
        size_t index; // of the field in the export's line
    };
    // The index counts from zero, so the birthday is the fourth cell of a contact and the due day
    // the third of an order.
    for (const Column& c : {Column{"contacts", 3}, Column{"orders", 2}}) {
        SCOPED_TRACE(c.sheet);
        fs::path out = root_ / (std::string(c.sheet) + ".csv");
        std::string command = "QEL_PASSWORD=admin " + std::string(QEL_ADMIN_PROGRAM) + " export " +
                              dir("admin").string() + " " + c.sheet + " > " + out.string() +
                              " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << readAll(out);
        std::istringstream lines(readAll(out));
        int checked = 0;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            // Takes the text between quotes, starting after the first quote and skipping the three
            // characters "," between cells. For "a","bc" the cells lie at 1 to 2 and at 5 to 7;
            // the next start, 10, is past the end and finds nothing. This relies on cells that
            // contain no quotes.
            for (size_t at = 1, end; (end = line.find('"', at)) != std::string::npos; at = end + 3)
                cells.push_back(line.substr(at, end - at));
            // Stops the test before the index is used on a row with too few cells.
            ASSERT_GT(cells.size(), c.index) << line;
            // The spaces on both sides make this the complete time of day within the date's text.
            EXPECT_NE(cells[c.index].find(" 00:00:00 "), std::string::npos) << line;
            ++checked;
        }
        // Without this, an export with no rows would pass, since the loop would have checked
        // nothing.
        EXPECT_GT(checked, 0);
    }
}

TEST_F(ClientSyncTest, RefusedStartsEndWithOne) {
    // As a running client holds it.
    qelfixture::HeldLock running(dir("bob") / "qel.lock");
    ASSERT_TRUE(running.held());
    fs::remove_all(dir("admin") / "userkey");
    for (const char* name : {"bob", "admin"}) {
        SCOPED_TRACE(name);
        auto started = client(name, "");
        // The client has to end by itself. The wait is at most about ten seconds, and stop() below
        // then returns the status it left with.
        for (int i = 0; i < 200 && started->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(started->stop(), 1) << readAll(root_ / (std::string(name) + ".log"));
    }
    EXPECT_TRUE(fs::exists(dir("bob") / "qel.lock"));
    // A start refused for lack of a key must not leave a lock behind, or it would look like a
    // crashed client.
    EXPECT_FALSE(fs::exists(dir("admin") / "qel.lock"));
    EXPECT_NE(readAll(root_ / "bob.log").find("already running"), std::string::npos);
    EXPECT_NE(readAll(root_ / "admin.log").find("No user key has been found."), std::string::npos);
}

TEST_F(ClientSyncTest, QuitEndsWithZeroAndRemovesTheLock) {
    auto admin = client("admin", "login admin\nwait 300\nquit\n");
    for (int i = 0; i < 200 && admin->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This check tells the quit item from the signal: stop() on a client still running would send
    // SIGTERM, which also ends it with 0.
    EXPECT_FALSE(admin->running());
    EXPECT_EQ(admin->stop(), 0) << readAll(root_ / "admin.log");
    EXPECT_FALSE(fs::exists(dir("admin") / "qel.lock"));
}

// The files under root whose names end in suffix.
std::vector<fs::path> filesEndingIn(const fs::path& root, const std::string& suffix) {
    std::vector<fs::path> found;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().filename().string();
        // The length is compared first because the subtraction below would wrap around for a name
        // shorter than the suffix.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path());
    }
    return found;
}

// The "name" values of the records in a copy of the pair at base alone, read
// by a container elsewhere, as a reader of the written format sees them.
std::set<std::string> namesInPairAlone(const fs::path& base, const fs::path& scratch) {
    // Just the index and data files are copied. A journal beside the original stays behind, so
    // changes held there alone would be missing from the result.
    fs::create_directories(scratch);
    // Overwriting is needed because a caller may use the same scratch folder for several rounds.
    fs::copy_file(base.string() + ".qci", scratch / "copy.qci",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(base.string() + ".qcd", scratch / "copy.qcd",
                  fs::copy_options::overwrite_existing);
    std::set<std::string> names;
    // A container is named by its path without an ending; the two files copied above supply .qci
    // and .qcd.
    Ref<LXContainer> copy =
        LXContainer::containerWithName(NSString::stringWithStdString(scratch / "copy"));
    Ref<NSMutableArray> records = copy->query(NSMutableDictionary::classObject());
    // Records without a name, or with one that is not a string, are left out.
    for (NSObject* o : *records)
        if (auto* name = as<NSString>(as<NSDictionary>(o)->objectForStringKey("name")))
            names.insert(name->stdString());
    (void)copy->close();
    return names;
}

TEST_F(ClientSyncTest, EveryCleanEndLeavesThePairsAlone) {
    struct Case {
        const char* what;
        int signal; // 0: the Quit item
    } cases[] = {{"quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    // Grows from round to round, since all four use the same folder. After SIGINT, for example,
    // the pair must also still hold the records saved before the quit and the SIGTERM.
    std::set<std::string> saved;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string name = std::string("Ended by ") + k.what;
        fs::path report = root_ / (std::string("report-") + k.what + ".txt");
        // For a signal the script ends in a long wait, so the client is still running when the
        // signal comes. For the quit case it waits for its own record to appear in the table and
        // then quits.
        auto admin = client(
            "admin", "login admin\n"
                     "new contacts\n"
                     "set contacts name " +
                         name +
                         "\n"
                         "save contacts\n"
                         "report contacts " +
                         report.string() + "\n" +
                         (k.signal ? "wait 60000\n" : "await contacts " + name + "\nquit\n"));
        if (k.signal) {
            // The signal is sent after the record shows in the report, so the save has already
            // taken effect.
            ASSERT_FALSE(awaitLine(report, name).empty()) << logs();
            EXPECT_EQ(admin->stop(k.signal), 0) << logs();
        } else {
            // Up to about 20 seconds for the client to start, save and quit by itself.
            for (int i = 0; i < 400 && admin->running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(admin->stop(), 0) << logs();
        }
        saved.insert(name);
        // No journal may remain after a clean end, so the changes have to be in the pair itself.
        // The copy read below confirms that they are there and were not just dropped with the
        // journal.
        EXPECT_TRUE(filesEndingIn(dir("admin"), ".qcj").empty());
        EXPECT_FALSE(fs::exists(dir("admin") / "qel.lock"));
        std::set<std::string> names =
            namesInPairAlone(dir("admin") / "data/contacts", root_ / "copy");
        for (const std::string& s : saved)
            EXPECT_EQ(names.count(s), 1u) << s;
    }
}

TEST_F(ClientSyncTest, AKilledClientLeavesNoLockThatCounts) {
    // Runs the admin program on the client's folder. The exit status goes out through the pointer
    // and the error text is returned; normal output has a separate file, so rows cannot mix with
    // messages.
    auto rows = [&](int* status) {
        std::string command = "QEL_PASSWORD=admin " + std::string(QEL_ADMIN_PROGRAM) + " rows " +
                              dir("admin").string() + " contacts > " +
                              (root_ / "rows.out").string() + " 2> " +
                              (root_ / "rows.err").string();
        // system returns a wait status, not an exit code, so the code has to be extracted; -1
        // stands for an end without one.
        int raw = std::system(command.c_str());
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return readAll(root_ / "rows.err");
    };
    auto admin = client("admin", "login admin\nwait 60000\n");
    // The lock appears some time after the process starts, so it is awaited for up to about ten
    // seconds. Asking earlier could find the folder still free.
    for (int i = 0; i < 200 && !fs::exists(dir("admin") / "qel.lock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dir("admin") / "qel.lock")) << logs();
    int status = 0;
    // Asked while the client lives, the admin program must refuse the folder.
    std::string err = rows(&status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("a client is running"), std::string::npos) << err;

    // -1 confirms an end by the signal, so the client had no chance to tidy up.
    EXPECT_EQ(admin->stop(SIGKILL), -1);
    EXPECT_TRUE(fs::exists(dir("admin") / "qel.lock")) << "left behind by the crash";
    // The same command on the same lock file now succeeds, so what counts is a living holder and
    // not the file.
    err = rows(&status);
    EXPECT_EQ(status, 0) << err;
    // And a client starts again there, without the "already running" alert.
    auto again = client("admin", "login admin\nquit\n");
    for (int i = 0; i < 400 && again->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(again->stop(), 0) << logs();
    // The log holds the output of both runs, because the second process appended to it.
    EXPECT_EQ(readAll(root_ / "admin.log").find("already running"), std::string::npos) << logs();
}

TEST_F(ClientSyncTest, ComposedMessageIsDeliveredAndReadOnBothSides) {
    auto server = relay();
    fs::path adminReport = root_ / "admin-messages.txt";
    fs::path bobReport = root_ / "bob-messages.txt";
    // The message is composed without waiting for the other client, so it may be written before
    // Bob has logged in.
    auto admin = client("admin", "login admin\n"
                                 "report message " +
                                     adminReport.string() +
                                     "\n"
                                     "compose Bob Lunch at noon?\n");
    // Bob selects the message once it has arrived. That selection is what turns its status to
    // read, which then has to travel back to the sender.
    auto bob = client("bob", "login bob\n"
                             "report message " +
                                 bobReport.string() +
                                 "\n"
                                 "await message Lunch at noon?\n"
                                 "select message Lunch at noon?\n");
    // Delivered at Bob, the receipt back to the administrator, then read
    // once Bob selected it: a few cycles on each side.
    auto statusIn = [](const fs::path& report) {
        std::string line = lineWith(readAll(report), "Lunch at noon?");
        // The tabs make the status match a whole cell, so the same word within the message text
        // does not count. An empty string means that the row, or a known status in it, is not
        // there yet.
        for (const char* status : {"read", "delivered", "sent"})
            if (line.find(std::string("\t") + status + "\t") != std::string::npos) return status;
        return "";
    };
    // Waits up to about a minute until both sides say read. Running out of time is not itself a
    // failure; the expectations below then show the state that was reached.
    for (int i = 0; i < 600; ++i) {
        // The lambda returns a plain character pointer, so it is wrapped in a string to compare
        // the text and not the address.
        if (std::string(statusIn(adminReport)) == "read" &&
            std::string(statusIn(bobReport)) == "read")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::string(statusIn(bobReport)), "read") << readAll(bobReport);
    EXPECT_EQ(std::string(statusIn(adminReport)), "read") << readAll(adminReport) << logs();
}

} // namespace
