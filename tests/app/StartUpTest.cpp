/*
 * Exercises the steps of a client's start on real files: filling the data directory, finding and
 * decoding the user key, taking the lock, and checking containers for damage. The tests use paths
 * relative to the working directory, so they depend on the fixture having entered an installation
 * first. Seeding, the key path, the lock query and the damage check are static and judge by the
 * files alone. The lock belongs to the Q3StartUp object that made it, which is why those tests use
 * several objects, a forked process and threads.
 */
#include "app/Q3Localization.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "store/LXManagedObject.h"
#include "tests/fixtures/FixtureInstallation.h"
#include "workspace/Q3Workspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qelfixture::S;

namespace {

void touch(const std::string& path, const std::string& content = "x") {
    // A bare file name has an empty parent path, for which there is no directory to create.
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an
    // empty string, so a comparison fails without an exception.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The output expected below, such as "no user unique ID", is the English text of a key, so
        // the language is fixed here whatever the environment says.
        SetLocalizationTable(Q3Localization::localizedStringsForLanguage(S("en")));
        // Starts without seeded records; a test that needs them calls seedRightsRecords itself.
        install_ = std::make_unique<qelfixture::Installation>(
            qelfixture::Installation::Options{.enter = true, .seed = false});
    }
    // Destroyed with the fixture after the test body has returned, so the installation outlasts
    // the Q3StartUp objects local to a test, whose destructors may still remove a lock file.
    std::unique_ptr<qelfixture::Installation> install_;
};

TEST_F(StartUpTest, SeedingCopiesContainerFilesWithLongEnoughNamesOnly) {
    for (const char* name : {"ab.qci", "ab.qcd", "x.qci", "user.qci", "user.qcd", "notes.txt",
                             "ab.qci.bak", "kept.qcd"})
        touch(std::string("data/init/") + name, std::string("seed ") + name);
    touch("data/kept.qcd", "local");
    // The count is of files really copied. Of the eight in data/init, x.qci has too short a name,
    // notes.txt and ab.qci.bak have the wrong ending, and kept.qcd qualifies but already exists in
    // data, which leaves four.
    EXPECT_EQ(Q3StartUp::seedDataDirectory(), 4);
    for (const char* name : {"ab.qci", "ab.qcd", "user.qci", "user.qcd"})
        EXPECT_EQ(contents(std::string("data/") + name), std::string("seed ") + name);
    for (const char* name : {"x.qci", "notes.txt", "ab.qci.bak"})
        EXPECT_FALSE(fs::exists(std::string("data/") + name)) << name;
    // Never over an existing file.
    EXPECT_EQ(contents("data/kept.qcd"), "local");
}

TEST_F(StartUpTest, SeedingHappensOnlyWithoutTheUserIndex) {
    touch("data/init/role.qci");
    // The presence of user.qci alone marks the directory as filled, so role.qci is not copied even
    // though it is missing from data.
    touch("data/user.qci");
    EXPECT_EQ(Q3StartUp::seedDataDirectory(), 0);
    EXPECT_FALSE(fs::exists("data/role.qci"));

    // The opposite case: seeding is due again, but there is no data/init to take files from. That
    // counts as nothing copied, not as an error.
    fs::remove("data/user.qci");
    fs::remove_all("data/init");
    EXPECT_EQ(Q3StartUp::seedDataDirectory(), 0);
}

TEST_F(StartUpTest, SeededRecordsReachTheWorkspace) {
    // Without an argument the records go where seeding takes them from, as the positive count
    // below shows. Other tests pass "data" to put them in place directly.
    install_->seedRightsRecords();
    ASSERT_GT(Q3StartUp::seedDataDirectory(), 0);
    Q3StartUp start;
    install_->writeKey(qelfixture::kUserId, "user-jan", "pw");
    // The order matters: the records must be in data and the key written before the user is looked
    // up, and the workspace opens for the user found here. The single group comes from the seeded
    // records.
    ASSERT_TRUE(start.findUserInfo());
    Q3Workspace* ws = start.openWorkspace();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->currentUserGroups()->count(), 1u);
}

TEST_F(StartUpTest, TheFirstKeyInListingOrderIsUsed) {
    install_->writeKey("A B/C/D", "id-1", "pw", "first.quk");
    install_->writeKey("E F/G/H", "id-2", "pw", "second.quk");
    touch("userkey/a.quk", "short name");
    touch("userkey/z.quk.bak", "wrong suffix");
    // The order of a directory listing depends on the file system, so the expected path is worked
    // out from the same listing and not assumed to be first.quk. The two decoys may come earlier
    // in it and have to be passed over.
    Ref<NSMutableArray> listing =
        NSFileManager::defaultManager()->directoryContentsAtPath(S("userkey"));
    std::string expected;
    for (NSObject* name : *listing) {
        std::string n = as<NSString>(name)->stdString();
        if (n == "first.quk" || n == "second.quk") {
            expected = "userkey/" + n;
            break;
        }
    }
    Ref<NSString> path = Q3StartUp::userKeyPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->stdString(), expected);
}

TEST_F(StartUpTest, KeyFilesThatDoNotCountOrDoNotDecode) {
    Q3StartUp start;
    EXPECT_FALSE(start.findUserInfo()) << "no key at all";
    touch("userkey/a.quk", "too short a name");
    touch("userkey/x.quk.bak", "not a key file");
    EXPECT_FALSE(Q3StartUp::userKeyPath());
    touch("userkey/damaged.quk", "\x13\x37 not an archive");
    // userKeyPath goes by the file name alone, so a damaged key still has a path; the decoding in
    // findUserInfo is what fails.
    EXPECT_TRUE(Q3StartUp::userKeyPath());
    EXPECT_FALSE(start.findUserInfo());
    // A missing directory has to give the same null answer as one without a usable key.
    fs::remove_all("userkey");
    EXPECT_FALSE(start.findUserInfo());
}

TEST_F(StartUpTest, KeyWithoutUniqueIdIsLoggedAndStillUsed) {
    install_->writeKey(qelfixture::kUserId, "", "pw");
    Q3StartUp start;
    // The capture encloses just this one call, so the exact comparison also shows that nothing
    // else was printed.
    testing::internal::CaptureStdout();
    Ref<NSMutableDictionary> info = start.findUserInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no user unique ID\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(as<NSString>(info->objectForStringKey("UserID"))->stdString(), qelfixture::kUserId);
}

TEST_F(StartUpTest, TheLockIsExclusiveAndRemovedByItsMaker) {
    EXPECT_FALSE(Q3StartUp::lockExists());
    {
        // Both objects live in one process, so the lock has to exclude another object of the same
        // process as well as another process.
        Q3StartUp first, second;
        ASSERT_TRUE(first.createLock());
        EXPECT_TRUE(Q3StartUp::lockExists());
        EXPECT_FALSE(second.createLock());
        // Only its maker removes it.
        EXPECT_FALSE(second.removeLock());
        EXPECT_TRUE(Q3StartUp::lockExists());
    }
    EXPECT_FALSE(Q3StartUp::lockExists()) << "the maker removes it when it goes";

    // A lock held by a running client is never taken over.
    {
        qelfixture::HeldLock running("qel.lock");
        ASSERT_TRUE(running.held());
        EXPECT_TRUE(Q3StartUp::lockExists());
        Q3StartUp start;
        EXPECT_FALSE(start.createLock());
    }
    // The refused object has been destroyed by now. Its destructor must leave alone a file it did
    // not make, unlike the maker's destructor above.
    EXPECT_TRUE(fs::exists("qel.lock"));
}

TEST_F(StartUpTest, TheLockOfAKilledClientIsTakenOverWithOneLine) {
    // The child reports through this pipe once createLock has returned, so the parent does not
    // look at the lock too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Ref<Q3StartUp> client = Q3StartUp::alloc();
        // The child stays in this block until it is killed. It must not return from it, or it
        // would run the rest of the test as a second parent and the destructors that remove the
        // lock.
        char held = client->createLock() ? 1 : 0;
        (void)!::write(ready[1], &held, 1);
        for (;;)
            ::pause(); // until killed
    }
    char held = 0;
    // Blocks until the child's byte arrives; a value of 1 means that the child really holds the
    // lock.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 1);
    EXPECT_TRUE(Q3StartUp::lockExists());
    {
        Q3StartUp second;
        EXPECT_FALSE(second.createLock()) << "the client still runs";
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // A crash leaves the file behind, and no holder.
    EXPECT_TRUE(fs::exists("qel.lock"));
    // The file exists and yet there is no lock: lockExists asks for a living holder, not for the
    // file. The waitpid above makes sure that the killed process is really gone before this is
    // asked.
    EXPECT_FALSE(Q3StartUp::lockExists());
    Q3StartUp next;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(next.createLock());
    // The process id in the line can only come from what the killed client left behind, so taking
    // a lock has to record its holder.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "qel.lock was left by process " +
                                                          std::to_string(pid) +
                                                          ", which is gone; taken over\n");
    EXPECT_TRUE(Q3StartUp::lockExists());
    // After the takeover the new object counts as the maker and may remove the file, although
    // another process first created it.
    EXPECT_TRUE(next.removeLock());
    EXPECT_FALSE(fs::exists("qel.lock"));
}

TEST_F(StartUpTest, OfManySimultaneousStartsOnlyOneGetsTheLock) {
    constexpr int kStarts = 16;
    // The objects live until the end of the test. If each went with its thread, the winner would
    // release the lock on the way out and a later thread could win as well, giving a count above
    // 1.
    std::vector<Ref<Q3StartUp>> starts;
    for (int i = 0; i < kStarts; ++i)
        starts.push_back(Q3StartUp::alloc());
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i)
        threads.emplace_back([&, i] {
            // The threads wait here until all have been created, so that the createLock calls
            // overlap as closely as possible.
            while (!go.load())
                std::this_thread::yield();
            if (starts[i]->createLock()) ++winners;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST_F(StartUpTest, DamagedContainersAreFoundBeforeAnythingOpensThem) {
    EXPECT_EQ(Q3StartUp::damagedContainers()->count(), 0u);
    // Intact pairs must not be reported; an empty result from an empty directory would not show
    // that.
    install_->seedRightsRecords("data");
    EXPECT_EQ(Q3StartUp::damagedContainers()->count(), 0u);
    touch("data/contacts.qci", "garbage");
    touch("data/contacts.qcd", "garbage");
    touch("data/orphan.qcd", "entries without an index");
    fs::remove("data/group.qcd");
    std::vector<std::string> found;
    Ref<NSMutableArray> damaged = Q3StartUp::damagedContainers();
    for (NSObject* line : *damaged)
        found.push_back(as<NSString>(line)->stdString());
    // One line for each damaged pair, in name order. Both files of contacts hold garbage, yet just
    // its index is named.
    EXPECT_EQ(found, (std::vector<std::string>{"data/contacts: index does not decode",
                                               "data/group: data file missing",
                                               "data/orphan: index file missing"}));
}

TEST_F(StartUpTest, PairsAStartDoesNotOpenAreOnlyLookedAt) {
    install_->seedRightsRecords("data");
    // An index cut short still starts as an index: only reading it whole
    // finds it damaged.
    std::string group = contents("data/group.qci");
    // Half of a real index, so its first bytes are still right. This is the file that tells a full
    // read from a quick look.
    touch("data/role.qci", group.substr(0, group.size() / 2));
    touch("data/message.qci", "garbage");
    touch("data/message.qcd", "");
    // A damaged journal is reported in both cases below, so the journal is checked even for a pair
    // that will not be opened.
    qelfixture::writeDamagedJournal("data/group");
    // An index without its "meta": the open would move it aside.
    Ref<LXManagedObject> bare = LXManagedObject::managedObject();
    // Just "objects" is set. The file is a well-formed archive, so "index does not decode" also
    // covers an index that lacks a part the container needs.
    bare->setObject_forKey(NSMutableDictionary::dictionary(), S("objects"));
    ASSERT_TRUE(NSArchiver::archivedDataWithRootObject(bare)->writeToFile_atomically(
        S("data/form.qci"), false));
    touch("data/form.qcd", "");
    // With opened true all four pairs are read whole and reported. With false, role and form pass
    // because their indexes begin correctly, while message is found because its index does not
    // even start as one.
    struct {
        bool opened;
        std::vector<std::string> found;
    } cases[] = {
        {true,
         {"data/form: index does not decode",
          "data/group: journal data/group.qcj is damaged at byte 37",
          "data/message: index does not decode", "data/role: index does not decode"}},
        {false,
         {"data/group: journal data/group.qcj is damaged at byte 37",
          "data/message: index does not decode"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> holding;
        // The callback is asked whether the start will open a pair, and so decides how thoroughly
        // it is checked. Here it gives the same answer for all pairs of a case. The set is filled
        // with the pairs found to hold records.
        Ref<NSMutableArray> damaged = Q3StartUp::damagedContainersOpenedBy(
            [&](const std::string&) { return c.opened; }, &holding);
        std::vector<std::string> found;
        for (NSObject* line : *damaged)
            found.push_back(as<NSString>(line)->stdString());
        EXPECT_EQ(found, c.found) << c.opened;
        // Only an index read whole tells whether it holds records.
        EXPECT_EQ(holding.count("data/group"), c.opened ? 1u : 0u);
    }
}

} // namespace
