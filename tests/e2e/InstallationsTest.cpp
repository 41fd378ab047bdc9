// Installations of different users exchanging changes through a real relay
// process, driven through qel-admin as an administrator would from a shell:
// set / remove / rows on each side, sync to exchange, push for a newcomer.
#include "E2eSupport.h"

#include "app/Q3StartUp.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "store/LXContainer.h"
#include "workspace/Q3Workspace.h"

using namespace e2e;
using qelfixture::record;

namespace {

// These three users are seeded into each client's installation, so a contact changed by one of
// them is queued for the other two. That is where the sent counts of 2 in the tests come from. The
// unique id doubles as the record id of the user's record and as the recipient given to push.
const Person kJan{"Jan", "Novak", "Sales", "u-jan"};
const Person kEva{"Eva", "Dvorak", "IT", "u-eva"};
const Person kOta{"Ota", "Kral", "IT", "u-ota"};

// One user's working directory: the fixture, every user's record seeded,
// the user's key, the relay on loopback.
class Client {
public:
    // The relay's port is fixed here for the client's whole life. This works across a relay
    // restart because RelayProcess keeps its port. A non-empty extraSheets gives this client
    // sheets that the others do not have.
    Client(const Person& me, uint16_t relayPort, const std::string& extraSheets = "")
        : me_(me), installation_(qelfixture::Installation::Options{false, true}) {
        installation_.addRecords("data/init/user",
                                 {userRecord(kJan), userRecord(kEva), userRecord(kOta)});
        // The password given here must match QEL_PASSWORD in env_ below, or the tool cannot use
        // the key and exits with 1.
        installation_.writeKey(me.userId(), me.uniqueId, "secret");
        writeFile(installation_ / "transceiver.txt", " 127.0.0.1\n");
        if (!extraSheets.empty()) {
            std::string conf = readFile(installation_ / "conf/cro.qel");
            // The last closing parenthesis ends the outermost list of the configuration, so the
            // new sheet lands inside that list as its last entry. Without any parenthesis rfind
            // gives npos and insert throws.
            conf.insert(conf.rfind(')'), extraSheets);
            installation_.writeConfiguration(conf);
        }
        // transceiver.txt names only the host; the port reaches the tool through the environment,
        // since each relay gets a free port at run time.
        env_ = {{"QEL_RELAY_PORT", std::to_string(relayPort)}, {"QEL_PASSWORD", "secret"}};
    }

    // Runs the tool once as a new process, so whatever one call leaves for the next has to be in
    // the installation's directory. A run that exceeds the seconds is killed and gives status -1.
    Result admin(std::vector<std::string> args, double seconds = 60) {
        // The command stays first and the directory becomes its first operand: {"rows",
        // "contacts"} turns into rows, the directory, contacts. The list must therefore hold at
        // least the command.
        args.insert(args.begin() + 1, dir());
        return runProgram(QEL_ADMIN_PROGRAM, args, dir(), env_, seconds);
    }
    // A record id printed by set, or "" after a failed test expectation.
    std::string set(const std::string& sheet, const std::vector<std::string>& fields,
                    const std::string& id = "") {
        std::vector<std::string> args = {"set", sheet};
        // With an id the existing record is changed in the named fields; without one a new record
        // is made and its id printed.
        if (!id.empty()) {
            args.push_back("--id");
            args.push_back(id);
        }
        args.insert(args.end(), fields.begin(), fields.end());
        Result r = admin(args);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and the caller goes on. Tests that need the id check that it is not empty.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = r.out;
        // The id is passed back later as an argument of --id or remove, where a trailing line end
        // would make it a different id.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    Result sync(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"sync", "--timeout", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return admin(args);
    }
    std::string rows(const std::string& sheet) {
        Result r = admin({"rows", sheet});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string dir() const { return installation_.path().string(); }
    qelfixture::Installation& installation() { return installation_; }

private:
    static Ref<NSMutableDictionary> userRecord(const Person& p) {
        // The person's unique id becomes the record id, so user records have the same ids in every
        // installation. Role and group are equal for the three, so the clients differ by identity
        // and not by rights.
        return record({{"__recordId", p.uniqueId},
                       {"firstName", p.first},
                       {"lastName", p.last},
                       {"orgUnit", p.unit},
                       {"company", "Acme"},
                       {"role", "manager"},
                       {"groups", "group-admins"}});
    }

    Person me_;
    qelfixture::Installation installation_;
    Environment env_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "sent N, received M" of a sync.
std::pair<int, int> counts(const Result& r) {
    // If the output does not have the expected form, the numbers not read stay -1 and the
    // comparison in the test fails. "sent 2, received 0" gives {2, 0}.
    int sent = -1, received = -1;
    std::sscanf(r.out.c_str(), "sent %d, received %d", &sent, &received);
    return {sent, received};
}

class Installations : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so each one starts with an empty
    // relay on its own port. Clients are locals of the test body and are gone before the relay is
    // stopped and its directory removed.
    RelayProcess relay_;
};

// Two users change different fields of the same record before either has seen the other's change.
// Both changes must survive on both sides, which holds only if a delta carries the changed fields
// and not the whole record.
TEST_F(Installations, AChangeArrivesWithOnlyItsNamedFields) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port());
    std::string id = jan.set("contacts", {"name=Alice Smith", "notes=from Jan"});
    ASSERT_FALSE(id.empty());
    Result sent = jan.sync();
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(counts(sent), std::make_pair(2, 0)); // to Eva and to Ota
    Result got = eva.sync();
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(counts(got), std::make_pair(0, 1));
    std::string evaRows = eva.rows("contacts");
    EXPECT_TRUE(contains(evaRows, "Alice Smith")) << evaRows;
    EXPECT_TRUE(contains(evaRows, "\"*\"")) << evaRows; // arrived unseen

    // Eva changes the notes; meanwhile Jan changes only the name.
    eva.set("contacts", {"notes=Eva's notes"}, id);
    // Neither side has synced since Eva's change. Jan syncs first, so Eva's single sync afterwards
    // both takes his name and sends her notes.
    jan.set("contacts", {"name=Alice Brown"}, id);
    ASSERT_EQ(jan.sync().status, 0);
    ASSERT_EQ(eva.sync().status, 0);
    evaRows = eva.rows("contacts");
    // Jan's delta named only "name": Eva's notes stay hers.
    EXPECT_TRUE(contains(evaRows, "\"Alice Brown\",\"Eva's notes\"")) << evaRows;
    EXPECT_FALSE(contains(evaRows, "Alice Smith")) << evaRows;
    // And Eva's change of the notes reaches Jan with his name kept.
    Result back = jan.sync();
    // Nothing is sent here: Jan's own change went out in his previous sync, and applying Eva's
    // change to a contact queues no new one.
    EXPECT_EQ(counts(back), std::make_pair(0, 1));
    std::string janRows = jan.rows("contacts");
    EXPECT_TRUE(contains(janRows, "\"Alice Brown\",\"Eva's notes\"")) << janRows;
}

TEST_F(Installations, ADeletionArrives) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port());
    std::string id = jan.set("contacts", {"name=To Be Removed"});
    ASSERT_EQ(jan.sync().status, 0);
    ASSERT_EQ(eva.sync().status, 0);
    // The record must have arrived first; otherwise its absence at the end would prove nothing
    // about the deletion.
    ASSERT_TRUE(contains(eva.rows("contacts"), "To Be Removed"));
    Result removed = jan.admin({"remove", "contacts", id});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_EQ(jan.sync().status, 0);
    Result got = eva.sync();
    // The removal travels as a change of its own, so it counts as one received.
    EXPECT_EQ(counts(got), std::make_pair(0, 1));
    EXPECT_FALSE(contains(eva.rows("contacts"), "To Be Removed"));
}

TEST_F(Installations, AnOfflineUserReceivesAfterStarting) {
    // Eva's installation does not exist yet, but her user record is already in Jan's. That is
    // enough for his change to be queued for her, and the relay holds it until she fetches.
    Client jan(kJan, relay_.port());
    jan.set("contacts", {"name=While Eva Was Away"});
    ASSERT_EQ(jan.sync().status, 0);
    // Eva's installation starts only now, for the first time.
    Client eva(kEva, relay_.port());
    Result got = eva.sync();
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(counts(got), std::make_pair(0, 1));
    EXPECT_TRUE(contains(eva.rows("contacts"), "While Eva Was Away"));
}

TEST_F(Installations, AnUnreachableRelayKeepsTheQueue) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port());
    relay_.stop(SIGTERM);
    // Making a change needs no relay: set succeeds and leaves the deltas in the queue. Only sync
    // reports the failure, with status 1.
    jan.set("contacts", {"name=Queued While Down"});
    Result down = jan.sync();
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(contains(down.err, "cannot be reached")) << down.err;
    // One new contact makes two queued changes, one for Eva and one for Ota.
    EXPECT_TRUE(contains(down.err, "2 change(s) stay queued")) << down.err;
    relay_.start();
    Result up = jan.sync();
    ASSERT_EQ(up.status, 0) << up.err;
    // The same two changes go out now, so the failed attempt neither dropped nor doubled them.
    EXPECT_EQ(counts(up), std::make_pair(2, 0));
    ASSERT_EQ(eva.sync().status, 0);
    EXPECT_TRUE(contains(eva.rows("contacts"), "Queued While Down"));
}

TEST_F(Installations, ARelayRestartKeepsUnfetchedChanges) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port());
    jan.set("contacts", {"name=Survives Restart"});
    ASSERT_EQ(jan.sync().status, 0);
    // Status 0 means the relay ended by itself on the signal; a process killed by SIGTERM would
    // give 128 + 15 = 143 here.
    ASSERT_EQ(relay_.stop(SIGTERM), 0);
    relay_.start();
    // Neither Eva nor Ota has fetched, so both copies of the one change must come back from the
    // relay's store.
    EXPECT_TRUE(contains(relay_.log(), "2 delta(s) restored")) << relay_.log();
    ASSERT_EQ(eva.sync().status, 0);
    EXPECT_TRUE(contains(eva.rows("contacts"), "Survives Restart"));
}

TEST_F(Installations, AChangeForAnUnknownSheetIsParkedUntilTheConfigurationHasIt) {
    // One more sheet with a single string field. Jan has it from the start; the same text is put
    // into Eva's configuration later in the test, so both end up with the same definition.
    const std::string extra = " ((name extra) (field title as string) (restrict deposit (clerk)) "
                              "(restrict read (clerk)))\n";
    Client jan(kJan, relay_.port(), extra), eva(kEva, relay_.port());
    // The order matters: the change Eva cannot apply is queued ahead of the one she can, which
    // shows that it does not hold up those behind it.
    jan.set("extra", {"title=Only Jan has this sheet"});
    jan.set("contacts", {"name=Behind The Unknown"});
    ASSERT_EQ(jan.sync().status, 0);
    // The sheet it lacks is named in the log.
    Result got = eva.sync({"--verbose"});
    ASSERT_EQ(got.status, 0) << got.err;
    // The parked change counts as received too. It has been taken from the relay and from now on
    // waits in Eva's installation, which is why the sync after this one receives 0.
    EXPECT_EQ(counts(got), std::make_pair(0, 2));
    EXPECT_TRUE(contains(got.err, "could not find sheet 'extra'")) << got.err;
    EXPECT_TRUE(contains(got.err, "1 change(s) could not be applied and were parked")) << got.err;
    EXPECT_TRUE(contains(eva.rows("contacts"), "Behind The Unknown"));
    EXPECT_EQ(counts(eva.sync()), std::make_pair(0, 0)); // nothing left on the relay

    Result listed = eva.admin({"parked"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // A line of the list is separated by tabs and names the sender as user id, hyphen and unique
    // id, then the sheet and the action.
    EXPECT_TRUE(contains(listed.out, "\tJan Novak/Sales/Acme-u-jan\textra\tset\t")) << listed.out;

    // The configuration gains the sheet: the next sync applies what waited.
    std::string conf = readFile(eva.installation() / "conf/cro.qel");
    conf.insert(conf.rfind(')'), extra);
    eva.installation().writeConfiguration(conf);
    Result again = eva.sync();
    ASSERT_EQ(again.status, 0) << again.err;
    // No new delta is needed for this: the relay has nothing for Eva, and the sync applies the
    // parked change from her own directory.
    EXPECT_TRUE(contains(again.err, "1 parked change(s) applied")) << again.err;
    EXPECT_TRUE(contains(eva.rows("extra"), "Only Jan has this sheet"));
    // Once applied, the change must leave the parked list, or a later sync would apply it again.
    EXPECT_TRUE(eva.admin({"parked"}).out.empty());
}

// The relay may deliver a delta twice (a crash between its steps); the
// sender resending its queue stands for that here.
TEST_F(Installations, ADeltaDeliveredTwiceIsAppliedOnce) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port());
    std::string id = jan.set("contacts", {"name=Sent Once"});
    ASSERT_FALSE(id.empty());
    std::map<std::string, std::string> queue;
    // The queue is saved as raw files while it still holds the unsent deltas. A file may be
    // absent, so only those that exist are kept; the check below makes sure that something was
    // saved.
    for (const char* ext : {".qci", ".qcd", ".qcj"})
        if (std::filesystem::exists(jan.installation() / (std::string("_deltas_") + ext)))
            queue[ext] = readFile(jan.installation() / (std::string("_deltas_") + ext));
    ASSERT_FALSE(queue.empty());
    ASSERT_EQ(jan.sync().status, 0);
    ASSERT_EQ(counts(eva.sync()), std::make_pair(0, 1));
    // Eva's own value marks the record. If the repeated delta were applied again, it would put
    // "Sent Once" back over it.
    eva.set("contacts", {"name=Changed By Eva"}, id);

    // Jan's queue is set back to its state before his first sync. He has changed nothing since, so
    // no newer change is overwritten.
    for (auto& [ext, bytes] : queue)
        writeFile(jan.installation() / ("_deltas_" + ext), bytes);
    ASSERT_EQ(counts(jan.sync()).first, 2);
    Result repeat = eva.sync({"--verbose"});
    ASSERT_EQ(repeat.status, 0) << repeat.err;
    // Only the received number is compared, because the same sync also sends Eva's own change of
    // the name. The repeat is counted although it is not applied.
    EXPECT_EQ(counts(repeat).second, 1); // acknowledged
    EXPECT_TRUE(contains(repeat.err, "taken before")) << repeat.err;
    std::string rows = eva.rows("contacts");
    EXPECT_TRUE(contains(rows, "Changed By Eva")) << rows;
    EXPECT_FALSE(contains(rows, "Sent Once")) << rows;
}

TEST_F(Installations, PushSendsOneDeltaPerRecordOfEveryPrimarySheet) {
    Client jan(kJan, relay_.port());
    jan.set("contacts", {"name=First Contact"});
    jan.set("contacts", {"name=Second Contact"});
    ASSERT_EQ(jan.sync().status, 0); // the ordinary deltas are out of the way
    Client ota(kOta, relay_.port());
    // Without this sync the two ordinary changes would still wait on the relay, and Ota's last
    // sync would receive 14 instead of 12.
    ASSERT_EQ(ota.sync().status, 0); // takes the two ordinary changes
    Result pushed = jan.admin({"push", kOta.uniqueId, "--verbose"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // Primary sheets: 3 roles, 4 groups, 3 users, 2 contacts, no messages or forms.
    EXPECT_TRUE(contains(pushed.out, "12 change(s) queued for Ota Kral/IT/Acme-u-ota"))
        << pushed.out;
    EXPECT_TRUE(contains(pushed.err, "queued 12 of 12 records")) << pushed.err;
    // A push goes to the named user alone: 12 records make 12 deltas, where an ordinary change
    // makes one for each other user.
    EXPECT_EQ(counts(jan.sync()), std::make_pair(12, 0));
    EXPECT_EQ(counts(ota.sync()), std::make_pair(0, 12));
    // By user id too; to oneself is refused.
    EXPECT_EQ(jan.admin({"push", "Ota Kral/IT/Acme"}).status, 0);
    // Both refusals give 1, not the 2 of a usage error: the command line is well formed, but the
    // recipient is oneself or not a known user.
    EXPECT_EQ(jan.admin({"push", kJan.uniqueId}).status, 1);
    EXPECT_EQ(jan.admin({"push", "nobody"}).status, 1);
}

TEST_F(Installations, AClientKilledWhileSendingLosesNothing) {
    Client jan(kJan, relay_.port());
    jan.set("contacts", {"name=Kept One"});
    jan.set("contacts", {"name=Kept Two"});
    // The pushes lengthen the queue so that the kill has a chance to fall into the sending. With
    // 12 records each they add 36 deltas to the 4 of the two contacts.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(jan.admin({"push", kOta.uniqueId}).status, 0);
    // The sync is killed at some moment of its sending.
    char pattern[] = "/tmp/qel-e2e-kill-XXXXXX";
    std::string scratch = mkdtemp(pattern);
    {
        // admin() would wait for the end of the run, so the child is started directly and its
        // directory and environment are given by hand.
        Child sync(QEL_ADMIN_PROGRAM, {"sync", jan.dir()}, jan.dir(),
                   {{"QEL_RELAY_PORT", std::to_string(relay_.port())}, {"QEL_PASSWORD", "secret"}},
                   scratch + "/out", scratch + "/err");
        // This delay is not tied to the progress of the sync. The kill may come before, during or
        // after the sending, and the checks below must hold in each case.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        sync.end(SIGKILL);
    }
    std::filesystem::remove_all(scratch);
    // A lock the killed process left behind is taken over.
    Result again = jan.sync();
    ASSERT_EQ(again.status, 0) << again.err;
    Client ota(kOta, relay_.port());
    ASSERT_EQ(ota.sync().status, 0);
    // The contents are checked and not the counts, since how many deltas went out before the kill
    // is not known. The last sync then shows that the queue is empty.
    std::string rows = ota.rows("contacts");
    EXPECT_TRUE(contains(rows, "Kept One")) << rows;
    EXPECT_TRUE(contains(rows, "Kept Two")) << rows;
    EXPECT_EQ(counts(jan.sync()), std::make_pair(0, 0));
}

TEST_F(Installations, CommandLineMistakesAreUsageErrors) {
    Client jan(kJan, relay_.port());
    // Each case reaches the tool with the directory inserted after the command, so {"push"} lacks
    // only its recipient and the last one has a recipient too many.
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"sync", "--timeout", "soon"}}, {{"sync", "--timeout", "0"}}, {{"sync", "--timeout"}},
        {{"sync", "--forever"}},         {{"sync", "extra-operand"}},  {{"push"}},
        {{"push", "u-eva", "u-ota"}},
    };
    for (const Case& c : cases) {
        Result r = jan.admin(c.args);
        // Status 2 stands for a mistake in the command line, 1 for a well-formed command that
        // fails, as in the two runs after this loop.
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    // runProgram is called directly because admin() would pass the right password.
    Result wrongPassword =
        runProgram(QEL_ADMIN_PROGRAM, {"sync", jan.dir()}, jan.dir(), {{"QEL_PASSWORD", "wrong"}});
    EXPECT_EQ(wrongPassword.status, 1);
    // The tool is started in /tmp: with the missing directory as working directory, Child would
    // end with 126 before the tool ran at all.
    EXPECT_EQ(runProgram(QEL_ADMIN_PROGRAM, {"sync", "/nonexistent/qel"}, "/tmp",
                         {{"QEL_PASSWORD", "secret"}})
                  .status,
              1);
}

// Marks the message as read the way selecting it in the table does: the
// sheet's row hook, in this process, as the client's interface thread.
void selectMessage(Client& client, const std::string& id) {
    client.installation().enter();
    {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<Q3StartUp> startUp = Q3StartUp::alloc();
        // The fatal assertions end only this function, and the calling test goes on; its next
        // check of the message's state then fails as well.
        ASSERT_TRUE(startUp->findUserInfo());
        Q3Workspace* workspace = startUp->openWorkspace();
        ASSERT_TRUE(workspace);
        (void)workspace->prepareTransceiver();
        Q3Sheet* messages = workspace->sheetNamed("message");
        ASSERT_TRUE(messages);
        int row = -1;
        // The hook takes a row number and no id, so the record is looked up in the matrix's sorted
        // order and its index there is used as the row.
        NSMutableArray* records = messages->matrix()->allObjectsSorted();
        for (uint32_t i = 0; i < records->count(); ++i) {
            auto* r = as<NSDictionary>(records->objectAtIndex(i));
            auto* rid = as<NSString>(r->objectForStringKey("__recordId"));
            if (rid && rid->stdString() == id) row = static_cast<int>(i);
        }
        ASSERT_GE(row, 0);
        messages->didSelectRow(NSNumber::numberWithInt(row));
        // The end of this "client": its pairs are given up for the tool.
        ASSERT_TRUE(LXContainer::closeAll().ok());
    }
    client.installation().leave();
}

TEST_F(Installations, AMessageGoesSentDeliveredReadAndAThirdUserFollows) {
    Client jan(kJan, relay_.port()), eva(kEva, relay_.port()), ota(kOta, relay_.port());
    std::string id = jan.set("message", {"whom=u-eva", "message=Lunch?"});
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(contains(jan.rows("message"), "sent"));
    ASSERT_EQ(jan.sync().status, 0);

    // Eva's program receives it as delivered and sends the receipt.
    Result evaSync = eva.sync();
    ASSERT_EQ(evaSync.status, 0) << evaSync.err;
    // Taking the message changes its state, and that change goes to Jan and Ota within the same
    // sync: two sent, one received.
    EXPECT_EQ(counts(evaSync), std::make_pair(2, 1));
    EXPECT_TRUE(contains(eva.rows("message"), "delivered"));
    EXPECT_TRUE(contains(ota.rows("message"), "Lunch?") == false);

    ASSERT_EQ(jan.sync().status, 0);
    EXPECT_TRUE(contains(jan.rows("message"), "delivered")) << jan.rows("message");
    // Ota gets "sent", then Eva's "delivered"; he never changes it himself.
    Result otaSync = ota.sync();
    // Ota sends nothing because the message is not addressed to him: only Eva's program makes a
    // receipt.
    EXPECT_EQ(counts(otaSync), std::make_pair(0, 2));
    EXPECT_TRUE(contains(ota.rows("message"), "delivered"));

    selectMessage(eva, id);
    EXPECT_TRUE(contains(eva.rows("message"), "read"));
    // Selecting the row only queued the new state, once for Jan and once for Ota; this sync sends
    // both.
    EXPECT_EQ(counts(eva.sync()), std::make_pair(2, 0));
    ASSERT_EQ(jan.sync().status, 0);
    EXPECT_TRUE(contains(jan.rows("message"), "read")) << jan.rows("message");
    ASSERT_EQ(ota.sync().status, 0);
    EXPECT_TRUE(contains(ota.rows("message"), "read"));
}

} // namespace
