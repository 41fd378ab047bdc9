// The workspace's side of synchronisation on a fixture installation: what a
// commit queues for the other users (shape of "set" and "delete"), what it
// does not, and a push.
#include "SyncTestSupport.h"

#include "app/Q3StartUp.h"
#include "fixtures/FixtureInstallation.h"
#include "foundation/NSArray.h"
#include "foundation/NSData.h"
#include "foundation/NSUnarchiver.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXTransceiver.h"
#include "workspace/Q3ActionPushSpaces.h"
#include "workspace/Q3ParkedDeltas.h"
#include "workspace/Q3Workspace.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace synctest;
using qelfixture::record;

namespace {

// The process's transceiver keeps its queue in the directory where it was
// first used: one directory for the whole run, emptied before each test.
LXTransceiver* processTransceiver() {
    // The initialiser of a static local runs once per process, so the directory is made and the
    // transceiver first used there a single time. Later calls skip it and get the same instance.
    static std::string dir = [] {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qel-sync-queue-XXXXXX";
        std::string d = mkdtemp(pattern);
        // The working directory belongs to the whole process. It is remembered and put back as
        // soon as the transceiver exists, so relative paths elsewhere keep their meaning.
        std::string back = std::filesystem::current_path().string();
        std::filesystem::current_path(d);
        LXTransceiver::defaultTransceiver();
        std::filesystem::current_path(back);
        return d;
    }();
    (void)dir;
    return LXTransceiver::defaultTransceiver();
}

// Each test gets a fresh installation with a workspace opened as Jan, while the queue is shared by
// all tests of the process. Three users exist, so a commit by Jan has two addressees, Eva and Ota;
// the delta counts in the tests rest on that.
class WorkspaceSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = processTransceiver()->deltaRepository();
        // Deltas left by an earlier test would be counted by the next one. The assertion also
        // leaves the loop when a removal fails; otherwise a delta that stays in the queue would be
        // fetched again and again.
        while (Ref<LXDelta> d = queue_->firstDelta())
            ASSERT_TRUE(queue_->removeDelta(d));
        fixture_ = std::make_unique<qelfixture::Installation>();
        fixture_->addRecords("data/init/user", {user("u-jan", "Jan", "Novak", "Sales"),
                                                user("u-eva", "Eva", "Dvorak", "IT"),
                                                user("u-ota", "Ota", "Kral", "IT")});
        fixture_->writeKey("Jan Novak/Sales/Acme", "u-jan", "secret");
        // Records and key are written before this point because the start-up steps work on the
        // installation. The steps keep their order: seed the data directory, identify the user,
        // then open the workspace.
        startUp_ = Q3StartUp::alloc();
        Q3StartUp::seedDataDirectory();
        ASSERT_TRUE(startUp_->findUserInfo());
        workspace_ = startUp_->openWorkspace();
        ASSERT_TRUE(workspace_);
    }
    void TearDown() override {
        // The start-up object is let go while the installation's files still exist; only then is
        // the fixture removed.
        startUp_ = nullptr;
        fixture_.reset();
    }
    static Ref<NSMutableDictionary> user(const char* id, const char* first, const char* last,
                                         const char* unit) {
        // The name parts and the fixed company form the user name the tests compare, with the id
        // after a dash: Ota, Kral, IT and u-ota are reported by a push as "Ota
        // Kral/IT/Acme-u-ota".
        return record({{"__recordId", id},
                       {"firstName", first},
                       {"lastName", last},
                       {"orgUnit", unit},
                       {"company", "Acme"},
                       {"role", "manager"},
                       {"groups", "group-admins"}});
    }
    // Every queued delta, oldest first, taken out of the queue.
    std::vector<Ref<LXDelta>> drain() {
        std::vector<Ref<LXDelta>> out;
        while (Ref<LXDelta> d = queue_->firstDelta()) {
            // The vector takes its reference before the queue gives the delta up, so the delta can
            // still be read after its removal.
            out.push_back(d);
            EXPECT_TRUE(queue_->removeDelta(d));
        }
        return out;
    }
    static std::vector<std::string> texts(NSObject* array) {
        std::vector<std::string> out;
        // An argument that is no array gives an empty list and an element that is no string gives
        // "?", so a wrong shape appears as a failed comparison and not as a crash.
        if (auto* a = as<NSArray>(array))
            for (NSObject* o : *a)
                out.push_back(as<NSString>(o) ? as<NSString>(o)->stdString() : "?");
        return out;
    }
    // Gives null when the contents are no dictionary; textAt accepts that null and answers
    // "(none)".
    static NSDictionary* contentsOf(LXDelta* d) { return as<NSDictionary>(d->contents()); }
    static std::string textAt(NSDictionary* d, const char* key) {
        // A null dictionary, a missing key and a value that is not a string all end in the same
        // "(none)", so a failed expectation prints readable text.
        auto* s = d ? as<NSString>(d->objectForStringKey(key)) : nullptr;
        return s ? s->stdString() : "(none)";
    }
    // Writes the fields into row (a new record at the end when row is the
    // count) in one transaction committed with synchronisation.
    void commit(Q3Sheet* sheet, int row,
                std::initializer_list<std::pair<const char*, const char*>> values) {
        Q3Matrix* m = sheet->matrix();
        m->beginTransaction();
        // All values go into the one open transaction. Two fields of one call therefore belong to
        // one commit and travel in one delta per addressee, not in one delta per field.
        for (auto& [field, value] : values)
            m->setValue_inRow_column(S(value), row, S(field));
        EXPECT_TRUE(m->commitTransaction().ok());
    }

    // Borrowed from the process's transceiver, which outlives each test; the fixture never
    // releases it.
    LXDeltaRepository* queue_ = nullptr;
    std::unique_ptr<qelfixture::Installation> fixture_;
    Ref<Q3StartUp> startUp_;
    // A plain pointer without a reference of its own. A test that replaces startUp_ has to fetch
    // the workspace anew, as the restart test does.
    Q3Workspace* workspace_ = nullptr;
};

// The one committing test that leaves out prepareTransceiver(). The commit itself must still
// succeed, which commit() checks, and only the queue stays empty.
TEST_F(WorkspaceSyncTest, NothingIsQueuedBeforeTheTransceiverIsConnected) {
    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    commit(contacts, contacts->matrix()->numberOfRows(), {{"name", "Before login"}});
    EXPECT_EQ(queue_->count(), 0u);
}

TEST_F(WorkspaceSyncTest, ACommitQueuesOneSetDeltaPerOtherUser) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read. The blanks and the newline around the name must not appear in the result below.
    std::ofstream(fixture_->path() / "transceiver.txt") << "  relay.example\n";
    EXPECT_EQ(workspace_->prepareTransceiver()->stdString(), "relay.example");
    EXPECT_TRUE(workspace_->pool());
    EXPECT_EQ(workspace_->pool()->poolName()->stdString(), "TRBk9d");
    // The qualified name is needed because the fixture's own four-argument user() hides the one
    // from synctest. The comparison uses isEqual, as the two are separate objects.
    EXPECT_TRUE(
        processTransceiver()->user()->isEqual(synctest::user("Jan Novak/Sales/Acme-u-jan")));

    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    // Kept in a variable because the row count grows with the commit, and the last commit of this
    // test has to hit the same row again.
    int row = contacts->matrix()->numberOfRows();
    commit(contacts, row, {{"name", "Alice"}, {"notes", "two fields"}});
    std::vector<Ref<LXDelta>> deltas = drain();
    ASSERT_EQ(deltas.size(), 2u);
    std::vector<std::string> addressees;
    for (const auto& d : deltas) {
        NSDictionary* c = contentsOf(d);
        EXPECT_EQ(textAt(c, "action"), "set");
        EXPECT_EQ(textAt(c, "sheet"), "contacts");
        std::vector<std::string> fields = texts(c->objectForStringKey("fields"));
        // The order of the fields is not part of what a commit promises here, so both sides are
        // compared in sorted order.
        std::sort(fields.begin(), fields.end());
        EXPECT_EQ(fields, (std::vector<std::string>{"name", "notes"}));
        auto* object = as<NSDictionary>(c->objectForStringKey("object"));
        ASSERT_TRUE(object);
        EXPECT_EQ(textAt(object, "name"), "Alice");
        // Only the presence of these keys is checked; the versions get a closer look below.
        for (const char* stamp : {"__recordId", "__creator", "__created", "__modifier",
                                  "__modified", "__versions", "__bases", "__modVersion"})
            EXPECT_TRUE(object->objectForStringKey(stamp)) << stamp;
        // One version for the fields of the commit, known as the writer's.
        auto* versions = as<NSDictionary>(object->objectForStringKey("__versions"));
        ASSERT_TRUE(versions);
        EXPECT_EQ(textAt(versions, "name"), textAt(versions, "notes"));
        EXPECT_EQ(textAt(versions, "name"), textAt(object, "__modVersion"));
        // The substring starts at the at sign itself, so a version ending in the writer's id
        // leaves exactly "@u-jan".
        EXPECT_EQ(textAt(versions, "name").substr(textAt(versions, "name").find('@')), "@u-jan");
        EXPECT_EQ(d->sender()->uniqueId()->stdString(), "u-jan");
        EXPECT_EQ(d->pool()->poolName()->stdString(), "TRBk9d");
        addressees.push_back(d->addressee()->uniqueId()->stdString());
    }
    // The queue may hold the two addressees in either order.
    std::sort(addressees.begin(), addressees.end());
    EXPECT_EQ(addressees, (std::vector<std::string>{"u-eva", "u-ota"}));

    // Writing the values it already has changes no field: nothing queued.
    commit(contacts, row, {{"name", "Alice"}});
    // The drain above emptied the queue, so this zero speaks of the second commit alone.
    EXPECT_EQ(queue_->count(), 0u);
}

TEST_F(WorkspaceSyncTest, QueuedRecordIsTheOneOfTheCommit) {
    (void)workspace_->prepareTransceiver();
    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    int row = contacts->matrix()->numberOfRows();
    commit(contacts, row, {{"name", "As committed"}});
    // A later change in memory, never committed, must not reach the queue.
    contacts->matrix()->setValue_inRow_column(S("Changed later"), row, S("name"));
    // The deltas are read only after the later change. A queue sharing the live record, instead of
    // keeping its state at the commit, would show "Changed later" here.
    for (const auto& d : drain())
        EXPECT_EQ(textAt(as<NSDictionary>(contentsOf(d)->objectForStringKey("object")), "name"),
                  "As committed");
}

TEST_F(WorkspaceSyncTest, ARemovalQueuesADeleteDelta) {
    (void)workspace_->prepareTransceiver();
    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    Q3Matrix* m = contacts->matrix();
    int row = m->numberOfRows();
    commit(contacts, row, {{"name", "Short lived"}});
    // The new record was appended, so its index is the row count taken before the commit. Id and
    // version are copied out now because the row is removed further down.
    auto* rec = as<NSDictionary>(m->allObjectsSorted()->objectAtIndex(static_cast<uint32_t>(row)));
    std::string id = textAt(rec, "__recordId");
    std::string stored = textAt(rec, "__modVersion");
    // Throws away the two "set" deltas of the creating commit, so that the two counted below can
    // only come from the removal.
    drain();
    m->beginTransaction();
    m->removeRow(row);
    EXPECT_TRUE(m->commitTransaction().ok());
    std::vector<Ref<LXDelta>> deltas = drain();
    ASSERT_EQ(deltas.size(), 2u);
    for (const auto& d : deltas) {
        EXPECT_EQ(textAt(contentsOf(d), "action"), "delete");
        EXPECT_EQ(textAt(contentsOf(d), "sheet"), "contacts");
        EXPECT_EQ(textAt(contentsOf(d), "objectId"), id);
        // Beside the written keys: the deletion's version, what the deleter
        // knew of each field, who and when.
        NSDictionary* c = contentsOf(d);
        // Versions are compared as text, character by character, so a later version must also sort
        // after an earlier one as a string.
        EXPECT_GT(textAt(c, "version"), stored);
        auto* base = as<NSDictionary>(c->objectForStringKey("base"));
        ASSERT_TRUE(base);
        EXPECT_TRUE(as<NSDictionary>(base->objectForStringKey("name")));
        EXPECT_EQ(textAt(c, "modifier"), "Jan Novak/Sales/Acme");
        EXPECT_TRUE(c->objectForStringKey("modified"));
    }
}

// A change saved in a view goes out for its source, so a peer without that
// view applies it; every delta carries the installation's origin and a
// sequence that grows in queue order, also across a restart.
TEST_F(WorkspaceSyncTest, DeltasNameTheSourceSheetAndCarryAGrowingIdentity) {
    (void)workspace_->prepareTransceiver();
    Q3Sheet* view = workspace_->sheetNamed("contacts_view");
    // If the view were primary, the sheet name checked below would prove nothing about the mapping
    // to a source.
    ASSERT_FALSE(view->isPrimary());
    commit(view, view->matrix()->numberOfRows(), {{"name", "Saved in the view"}});
    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    commit(contacts, contacts->matrix()->numberOfRows(), {{"name", "Saved in the sheet"}});
    std::vector<Ref<LXDelta>> deltas = drain();

    // A restart in this process: the pool no longer holds the old workspace.
    workspace_->pool()->setDelegate(nullptr);
    // The data directory is not seeded again: the second workspace has to carry on with the stored
    // data, and with it the same origin and sequence.
    startUp_ = Q3StartUp::alloc();
    ASSERT_TRUE(startUp_->findUserInfo());
    workspace_ = startUp_->openWorkspace();
    (void)workspace_->prepareTransceiver();
    contacts = workspace_->sheetNamed("contacts");
    commit(contacts, contacts->matrix()->numberOfRows(), {{"name", "After a restart"}});
    for (Ref<LXDelta>& d : drain())
        deltas.push_back(d);

    // Three commits, one in the view, one in the sheet and one after the restart, each for two
    // other users.
    ASSERT_EQ(deltas.size(), 6u);
    std::string origin = textAt(contentsOf(deltas[0]), "origin");
    EXPECT_EQ(origin.size(), 32u);
    // Starting from zero, the first sequence must be positive. Since each must exceed the one
    // before, even the two deltas of a single commit carry different numbers.
    double previous = 0;
    for (const auto& d : deltas) {
        NSDictionary* c = contentsOf(d);
        EXPECT_EQ(textAt(c, "sheet"), "contacts");
        EXPECT_EQ(textAt(c, "origin"), origin);
        auto* sequence = as<NSNumber>(c->objectForStringKey("sequence"));
        ASSERT_TRUE(sequence);
        EXPECT_GT(sequence->doubleValue(), previous);
        previous = sequence->doubleValue();
    }
}

TEST_F(WorkspaceSyncTest, PushQueuesEveryRecordOfThePrimarySheetsWithAllDeclaredFields) {
    (void)workspace_->prepareTransceiver();
    Q3Sheet* contacts = workspace_->sheetNamed("contacts");
    commit(contacts, contacts->matrix()->numberOfRows(), {{"name", "Pushed"}});
    drain();
    Ref<Q3ActionPushSpaces> push = Q3ActionPushSpaces::alloc();
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    push->setProgressHandler([&](uint32_t q, uint32_t t) { progress.emplace_back(q, t); });
    // The action's own entry: the row of Ota in the user sheet's order.
    Q3Matrix* users = workspace_->sheetNamed("user")->matrix();
    // Stays at -1 when no record has Ota's id, which the assertion after the loop catches before
    // the value is used as a row.
    int ota = -1;
    for (uint32_t i = 0; i < users->allObjectsSorted()->count(); ++i)
        if (textAt(as<NSDictionary>(users->allObjectsSorted()->objectAtIndex(i)), "__recordId") ==
            "u-ota")
            ota = static_cast<int>(i);
    ASSERT_GE(ota, 0);
    testing::internal::CaptureStdout();
    push->perform(NSNumber::numberWithInt(ota), users);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Pushing to user: Ota Kral/IT/Acme-u-ota"), std::string::npos) << log;
    EXPECT_NE(log.find("Pushing sheet: contacts"), std::string::npos);
    EXPECT_EQ(log.find("Pushing sheet: contacts_view"), std::string::npos); // not primary

    std::vector<Ref<LXDelta>> deltas = drain();
    ASSERT_EQ(deltas.size(), 11u); // 3 roles, 4 groups, 3 users, 1 contact
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(11u, 11u));
    for (const auto& d : deltas) {
        // Unlike a commit, which addresses both other users, a push goes to the chosen user alone;
        // Eva gets nothing.
        EXPECT_EQ(d->addressee()->uniqueId()->stdString(), "u-ota");
        NSDictionary* c = contentsOf(d);
        Q3Sheet* sheet = workspace_->sheetNamed(textAt(c, "sheet").c_str());
        ASSERT_TRUE(sheet);
        // The contact was saved with a name only, yet its delta must list as many fields as the
        // sheet declares.
        EXPECT_EQ(texts(c->objectForStringKey("fields")).size(), sheet->fields()->count());
        if (textAt(c, "sheet") == "contacts") {
            EXPECT_EQ(texts(c->objectForStringKey("fields"))[0], "name");
        }
    }
}

TEST_F(WorkspaceSyncTest, IncomingDeltaWithoutContentsIsParkedNotRefused) {
    Ref<LXDelta> d = LXDelta::deltaWithPool_sender_contents(
        LXPool::poolWithName(S("TRBk9d")), synctest::user("Eva Dvorak/IT/Acme-u-eva"),
        S("not a dictionary"));
    testing::internal::CaptureStdout();
    // The delta is handed over directly, without queue or network. The result must be true
    // although the contents cannot be applied, because the delta has been kept.
    EXPECT_TRUE(workspace_->processDelta(d));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("incoming delta parked as"), std::string::npos) << log;
    Q3ParkedDeltas* parked = workspace_->parkedDeltas();
    ASSERT_EQ(parked->count(), 1u);
    Ref<NSMutableDictionary> entry = parked->entryWithId(parked->identifiers()[0]);
    EXPECT_EQ(textAt(entry, "sender"), "Eva Dvorak/IT/Acme-u-eva");
    // The whole delta, as it came.
    auto* raw = as<NSData>(entry->objectForStringKey("raw"));
    ASSERT_TRUE(raw);
    // Unarchiving the stored bytes must give a delta again, with the unusable contents unchanged.
    Ref<NSObject> back = NSUnarchiver::unarchiveObjectWithData(raw);
    ASSERT_TRUE(as<LXDelta>(back.get()));
    EXPECT_EQ(as<NSString>(as<LXDelta>(back.get())->contents())->stdString(), "not a dictionary");
}

TEST_F(WorkspaceSyncTest, TheDataServerThreadLogsWhatItReceives) {
    // The port setting is read once, when the data server first asks.
    uint16_t port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The probe is released at the end
        // of the block, so the data server can then bind that number.
        Ref<LXSocket> probe = LXSocket::socket();
        ASSERT_TRUE(probe->bindToPort(0));
        port = probe->localPort();
    }
    setenv("QEL_DATA_PORT", std::to_string(port).c_str(), 1);
    testing::internal::CaptureStdout();
    // The data server's thread uses the workspace for the rest of the
    // process and does not retain it: the caller keeps it alive.
    workspace_->retain();
    workspace_->startDataServer();
    bool sent = false;
    // At most 200 attempts with 10 ms between failed ones, so about two seconds when connections
    // are refused at once. Each attempt uses a new socket.
    for (int i = 0; i < 200 && !sent; ++i) { // bounded wait for the thread to listen
        Ref<LXSocket> s = LXSocket::socket();
        if (s->connect_port(S("127.0.0.1"), port)) {
            // The lowest byte comes first: 0x2A followed by three zeros is 42, the number expected
            // in the log.
            uint8_t bytes[4] = {0x2A, 0, 0, 0};
            sent = s->sendBytes_length(bytes, 4);
            s->setTimeoutSeconds(5);
            (void)s->readInt(); // until the server closes
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The server logs on its own thread, so it gets a moment to finish writing before the capture
    // ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The capture is ended before the assertion, so a failure to send does not leave the output
    // redirected.
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sent);
    EXPECT_NE(log.find("starting data server"), std::string::npos) << log;
    EXPECT_NE(log.find("data server -- received: 42"), std::string::npos) << log;
}

} // namespace
