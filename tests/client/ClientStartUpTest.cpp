// The client's start-up routine in a working directory: the single-instance
// lock, first-start seeding, the user key, the user record and termination.
#include "tests/client/ClientTestSupport.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "ui/NSApplication.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The parent directories are made first because an ofstream does not create them. The one byte
// written is no container content, so such a file only serves checks that look at names.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

} // namespace

using ClientStartUpTest = ClientTest;

TEST_F(ClientStartUpTest, SecondInstanceIsRefusedAndTheLockStays) {
    // The lock is taken before the client starts and is held until the end of the test, so
    // prepare() meets it as it would meet a running instance.
    qelfixture::HeldLock running(installation->path() / "qel.lock");
    ASSERT_TRUE(running.held());
    // A result of 1 means start-up has ended, while -1 means the client goes on and waits for the
    // login.
    EXPECT_EQ(prepareClient(), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "Error: An instance of this application is already running in the same working "
              "directory.");
    EXPECT_TRUE(fs::exists(installation->path() / "qel.lock"));
    // The fixture does hold a client here, so the null comes from the client itself: a refused
    // start leaves no windows behind.
    EXPECT_EQ(windows(), nullptr);
}

TEST_F(ClientStartUpTest, LockExistsWhileWaitingForLoginAndGoesAtTermination) {
    ASSERT_EQ(prepareClient(), -1);
    EXPECT_TRUE(fs::exists(installation->path() / "qel.lock"));
    // Until the login succeeds the login window is the application's main window. The fixture's
    // login() relies on this change to tell success from failure.
    EXPECT_EQ(NSApplication::sharedApplication()->mainWindow(), windows()->loginWindow());
    // Every orderly end asks the delegate first.
    NSApplication::sharedApplication()->setDelegate(nullptr);
    EXPECT_TRUE(client->appDelegate()->applicationShouldTerminate(nullptr));
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
}

TEST_F(ClientStartUpTest, TerminationAfterLoginStopsSynchronisationAndRemovesTheLock) {
    startAndLogin();
    ASSERT_TRUE(fs::exists(installation->path() / "qel.lock"));
    EXPECT_TRUE(client->appDelegate()->applicationShouldTerminate(nullptr));
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
    // The status item goes with the end of the session, so it must be gone as soon as the delegate
    // has agreed to terminate.
    EXPECT_EQ(client->appDelegate()->statusItem(), nullptr);
}

TEST_F(ClientStartUpTest, ADamagedJournalIsShownOnceAndTheClientGoesOn) {
    // The seed copy of the roles, with a journal a damaged disk left.
    fs::create_directories(installation->path() / "data");
    // The pair is put in place by hand so that the journal written next belongs to an existing
    // container at start-up.
    fs::copy_file(installation->path() / "data/init/role.qci",
                  installation->path() / "data/role.qci");
    fs::copy_file(installation->path() / "data/init/role.qcd",
                  installation->path() / "data/role.qcd");
    qelfixture::writeDamagedJournal(installation->path() / "data/role");
    // The damage is reported but does not stop start-up: the result is still -1, the one for
    // waiting at the login.
    EXPECT_EQ(prepareClient(), -1);
    ASSERT_EQ(alerts.size(), 1u);
    // Only the start of the message is compared, because the byte position that follows depends on
    // the journal written.
    EXPECT_NE(alerts[0].find("journal data/role.qcj is damaged at byte"), std::string::npos)
        << alerts[0];
    // The journal is set aside under a new name, so its content can still be looked at afterwards.
    EXPECT_TRUE(fs::exists(installation->path() / "data/role.qcj.damaged"));
}

// Quit, closing the main window and the signals all end through the
// delegate's answer.
TEST_F(ClientStartUpTest, TerminationLeavesThePairsAlone) {
    startAndLogin();
    addRecord("contacts", {{"name", "Kept at the close"}});
    // The journal must exist while the client runs. Without this check, its absence after
    // termination would prove nothing about the close.
    ASSERT_TRUE(fs::exists(installation->path() / "data/contacts.qcj"));
    EXPECT_TRUE(client->appDelegate()->applicationShouldTerminate(nullptr));
    EXPECT_FALSE(fs::exists(installation->path() / "data/contacts.qcj"));
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
    // A copy of the pair alone, read elsewhere, holds the record.
    fs::path copy = installation->path() / "copy";
    // The copy leaves out any journal, so a record found in it can only come from the .qci and
    // .qcd files.
    fs::create_directories(copy);
    fs::copy_file(installation->path() / "data/contacts.qci", copy / "contacts.qci");
    fs::copy_file(installation->path() / "data/contacts.qcd", copy / "contacts.qcd");
    // The name is relative to the working directory, which is the installation during a test, and
    // carries no file ending.
    Ref<LXContainer> alone = LXContainer::containerWithName(NSSTR("copy/contacts"));
    Ref<NSMutableArray> records = alone->query(NSMutableDictionary::classObject());
    ASSERT_EQ(records->count(), 1u);
    auto* name =
        as<NSString>(as<NSDictionary>(records->objectAtIndex(0))->objectForStringKey("name"));
    // A missing name is compared as an empty text, so the test fails cleanly instead of reading
    // through null.
    EXPECT_EQ(name ? name->stdString() : "", "Kept at the close");
}

TEST_F(ClientStartUpTest, NoUserKeyGivesTheAlertAndResultOne) {
    // The client is made directly because prepareClient() would write a user key first.
    Ref<Q3Client> bare = Q3Client::alloc();
    EXPECT_EQ(bare->prepare(), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Error: No user key has been found.");
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
}

TEST_F(ClientStartUpTest, KeyMatchingNoUserRecordEndsWithOneBeforeTheLock) {
    // A user sheet with a record, so the key's user is not bootstrapped.
    installation->addRecords(
        "data/user",
        {qelfixture::record(
            {{"firstName", "Someone"}, {"lastName", "Else"}, {"orgUnit", "X"}, {"company", "Y"}})});
    EXPECT_EQ(prepareClient(), 1);
    // Calling back() on an empty vector is undefined, so this has to stop the test. The last alert
    // is taken because others may come before it.
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), "Error: No match between user key and database.");
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
}

TEST_F(ClientStartUpTest, UnreadableConfigurationIsSaidAndEndsWithOne) {
    // The file is removed after SetUp has built the installation and before the client reads it.
    fs::remove(installation->path() / "conf" / "cro.qel");
    EXPECT_EQ(prepareClient(), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Error: The workspace configuration conf/cro.qel cannot be read.");
    EXPECT_FALSE(fs::exists(installation->path() / "qel.lock"));
}

TEST_F(ClientStartUpTest, SeedingCopiesOnlyContainerFilesOnFirstStart) {
    // Each case names the files expected in data after the start and those that must not be there;
    // all of them lie in data/init beforehand.
    struct Case {
        bool userPresent;
        std::vector<std::string> copied, notCopied;
    };
    // The first case shows that the ending alone does not decide: x.qci stays behind while ab.qci
    // is copied, and a.qci.bak fails although it contains .qci. In the second case even the files
    // that were copied before must stay where they are.
    const Case cases[] = {
        {false, {"ab.qci", "ab.qcd", "contacts.qci"}, {"x.qci", "notes.txt", "a.qci.bak"}},
        {true, {}, {"ab.qci", "ab.qcd", "contacts.qci"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userPresent ? "data/user.qci present" : "first start");
        // Each case needs its own installation, or files copied by the first would be found by the
        // second.
        freshInstallation();
        fs::path init = installation->path() / "data" / "init";
        for (const char* name :
             {"ab.qci", "ab.qcd", "contacts.qci", "x.qci", "notes.txt", "a.qci.bak"})
            touch(init / name);
        // An existing data/user.qci marks a directory that has been started before, and it alone
        // switches the seeding off. One byte is enough, as its presence is what counts here.
        if (c.userPresent) touch(installation->path() / "data" / "user.qci");
        Ref<Q3Client> seeded = Q3Client::alloc();
        (void)seeded->prepare(); // no key: only the seeding matters here
        // The copies are there although prepare() had no key to go on with, so seeding comes
        // before the key is needed.
        for (const std::string& name : c.copied)
            EXPECT_TRUE(fs::exists(installation->path() / "data" / name)) << name;
        for (const std::string& name : c.notCopied)
            EXPECT_FALSE(fs::exists(installation->path() / "data" / name)) << name;
    }
}

TEST_F(ClientStartUpTest, WindowsNameProductVersionAndUser) {
    ASSERT_EQ(prepareClient(), -1);
    // The title is copied into a string so that the main window's title can be compared with the
    // same text later.
    std::string title = windows()->loginWindow()->title()->UTF8String();
    EXPECT_EQ(title, "QEL 3.0 alpha - Jan Novak/Sales/Acme");
    EXPECT_EQ(std::string(windows()->mainWindow()->title()->UTF8String()), title);
    EXPECT_EQ(std::string(windows()->userLabel()->stringValue()->UTF8String()),
              "Jan Novak/Sales/Acme");
}

TEST_F(ClientStartUpTest, WindowOffsetMovesBothWindowsAndNothingElse) {
    // A null value means the variable is not set at all; dx and dy are the shift expected for both
    // windows.
    struct Case {
        const char* value;
        float dx, dy;
    };
    // Offsets that keep the windows on the test screen: a window that would
    // reach past its edge is kept on it (ControlsTest.WindowsOpenOnTheScreen).
    for (Case c : {Case{nullptr, 0, 0}, Case{"250,40", 250, 40}, Case{"nonsense", 0, 0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        freshInstallation();
        // setenv must not be given a null value, so the unset case removes the variable instead.
        if (c.value)
            setenv(Q3MainWindows::kOffsetVariable, c.value, 1);
        else
            unsetenv(Q3MainWindows::kOffsetVariable);
        ASSERT_EQ(prepareClient(), -1);
        // The windows are already placed by now. Clearing the variable here keeps the offset from
        // reaching later tests in the same process.
        unsetenv(Q3MainWindows::kOffsetVariable);
        NSRect login = windows()->loginWindow()->frame();
        NSRect main = windows()->mainWindow()->frame();
        // The login window starts at 30,30 and the main window at 55,55. With "250,40" they open
        // at 280,70 and 305,95, while text that is no offset counts as 0,0.
        EXPECT_EQ(login.origin.x, 30 + c.dx);
        EXPECT_EQ(login.origin.y, 30 + c.dy);
        EXPECT_EQ(main.origin.x, 55 + c.dx);
        EXPECT_EQ(main.origin.y, 55 + c.dy);
        // The offset shifts the origin only, so the size is the same in every case.
        EXPECT_EQ(main.size.width, 850);
        EXPECT_EQ(main.size.height, 690);
    }
}
