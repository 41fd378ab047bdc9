// The relay against real clients on a free loopback port: the exchange,
// order, restarts, lifetimes, and peers that send garbage or nothing.
#include "SyncTestSupport.h"

#include "foundation/NSDate.h"
#include "foundation/NSMutableData.h"
#include "store/LXContainer.h"

#include <chrono>
#include <fstream>

using namespace synctest;

namespace {

// Each test gets its own fixture object and so its own directory, while every relay a test opens
// on store() works on the same stored deltas; the restart test depends on that. The tail of a user
// string is the unique id that a fetch asks for: what is posted to eva_ is fetched with "2.5-2".
class RelayTest : public ::testing::Test {
protected:
    std::string store() const { return dir_ / "_relay_"; }
    TempDir dir_;
    Ref<LXUser> jan_ = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva_ = user("Eva Dvorak/IT/Acme-2.5-2");
    Ref<LXUser> ota_ = user("Ota Kral/IT/Acme-3.5-3");
};

TEST_F(RelayTest, PostThenFetchDeliversOnceInPostingOrder) {
    RelayThread relay(store());
    ASSERT_TRUE(relay.ok());
    for (const char* label : {"one", "two", "three"})
        ASSERT_EQ(post(relay.port(), delta(label, jan_, eva_)), 1);
    ASSERT_EQ(post(relay.port(), delta("other", jan_, ota_)), 1);
    int32_t announced = -1;
    // The count the relay sends ahead of the deltas lands in announced; Ota's delta must not be
    // part of it.
    EXPECT_EQ(fetchAll(relay.port(), "2.5-2", &announced),
              (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(announced, 3);
    // The first fetch acknowledged all three, so the relay has removed them and announces 0.
    EXPECT_TRUE(fetchAll(relay.port(), "2.5-2", &announced).empty());
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(fetchAll(relay.port(), "3.5-3"), (std::vector<std::string>{"other"}));
}

TEST_F(RelayTest, FetchForAnUnknownIdReportsZeroAndAddsNoUser) {
    RelayThread relay(store());
    int32_t announced = -1;
    EXPECT_TRUE(fetchAll(relay.port(), "never-seen", &announced).empty());
    EXPECT_EQ(announced, 0);
    // The relay is stopped before the count is read, so that no connection still being finished
    // can affect it.
    relay.stop();
    EXPECT_EQ(relay.relay()->userCount(), 0u);
}

TEST_F(RelayTest, AClientThatStopsAcknowledgingKeepsTheRest) {
    RelayThread relay(store());
    for (const char* label : {"one", "two", "three"})
        ASSERT_EQ(post(relay.port(), delta(label, jan_, eva_)), 1);
    testing::internal::CaptureStdout();
    {
        Ref<LXSocket> s = connectRelay(relay.port());
        // The fetch by hand: command 2, the unique id, a group name. The relay answers with the
        // count, then sends one delta at a time and waits for a 1 after each.
        s->sendInt(2);
        s->sendString(S("2.5-2"));
        s->sendString(S("dummy_group"));
        ASSERT_EQ(s->readInt(), 3);
        ASSERT_TRUE(s->readObject());
        // This 1 lets go of "one" only. "two" is then read but never acknowledged, so "two" and
        // "three" stay and the next fetch announces 2.
        s->sendInt(1);
        ASSERT_TRUE(s->readObject());
    } // closes without answering the second
    int32_t announced = -1;
    // A fetch for an addressee waits until the one before it has ended, so the relay is done with
    // the abandoned connection before the log is taken.
    std::vector<std::string> rest = fetchAll(relay.port(), "2.5-2", &announced);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("reception not committed"), std::string::npos);
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(rest, (std::vector<std::string>{"two", "three"}));
}

// Odd numbers go to Eva and even ones to Ota, six each. Ota's are fetched before the restart, so
// six remain. Twelve labels also tell storing order from text order, where d11 would come before
// d3.
TEST_F(RelayTest, RestartRestoresUnfetchedDeltasInStoringOrder) {
    {
        RelayThread relay(store());
        // Interleaved addressees, so that one user's ids are not contiguous.
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(post(relay.port(), delta("d" + std::to_string(i), jan_, i % 2 ? eva_ : ota_)),
                      1);
        ASSERT_EQ(fetchAll(relay.port(), "3.5-3").size(), 6u);
    }
    // The capture must begin before the relay is constructed, because the restore line is expected
    // in the log as soon as the constructor returns.
    testing::internal::CaptureStdout();
    RelayThread relay(store());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("6 delta(s) restored"), std::string::npos) << log;
    EXPECT_EQ(fetchAll(relay.port(), "2.5-2"),
              (std::vector<std::string>{"d1", "d3", "d5", "d7", "d9", "d11"}));
}

TEST_F(RelayTest, AListedDeltaThatCannotBeLoadedIsDropped) {
    RelayThread relay(store());
    ASSERT_EQ(post(relay.port(), delta("lost", jan_, eva_)), 1);
    ASSERT_EQ(post(relay.port(), delta("kept", jan_, eva_)), 1);
    // The entries reach the data file when the relay's journal is folded.
    ASSERT_TRUE(LXContainer::containerWithName(S(store()))->foldJournal());
    {
        // Opening for both reading and writing keeps the file's content; for writing alone it
        // would be emptied. The 16 junk bytes thus replace only its start, which spoils "lost",
        // stored first, and leaves "kept" readable.
        std::fstream data(store() + ".qcd", std::ios::in | std::ios::out | std::ios::binary);
        std::string junk(16, '\x5A');
        data.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    testing::internal::CaptureStdout();
    std::vector<std::string> got = fetchAll(relay.port(), "2.5-2");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("delta 1 cannot be loaded; dropped"), std::string::npos) << log;
    EXPECT_EQ(got, (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(fetchAll(relay.port(), "2.5-2").empty());
}

// The relay runs here without RelayThread, since the test needs to see runUntilDate return. A date
// one second in the past does not end it at once: it still waits for one connection, serves it and
// then returns.
TEST_F(RelayTest, LifetimeInThePastServesExactlyOneConnection) {
    Ref<LXRelay> relay = LXRelay::alloc()->initWithContainerName(S(store()));
    // Port 0 lets the system choose a free port, so the number can be read only after the bind.
    ASSERT_TRUE(relay->bindToPort(0));
    uint16_t port = relay->port();
    std::atomic<bool> ended{false};
    std::thread serving([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        relay->runUntilDate(NSDate::date()->addTimeInterval(-1));
        ended = true;
    });
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(post(port, delta("only", jan_, eva_)), 1);
    serving.join();
    EXPECT_TRUE(ended.load());
    // Read after the join, when the serving thread no longer touches the relay.
    EXPECT_EQ(relay->waitingFor(S("2.5-2")), 1u);
}

TEST_F(RelayTest, BadPeersNeitherCrashNorStallIt) {
    RelayThread relay(store(), /*ioTimeout=*/1);
    uint16_t port = relay.port();
    // The relay ends the connection with the answer (0: without one).
    auto raw = [port](const std::vector<uint8_t>& bytes, int32_t answer) {
        Ref<LXSocket> s = LXSocket::socket();
        s->setTimeoutSeconds(10);
        ASSERT_TRUE(s->connect_port(S("127.0.0.1"), port));
        if (!bytes.empty()) {
            ASSERT_TRUE(s->sendBytes_length(bytes.data(), bytes.size()));
        }
        // The client keeps its side open while it waits. A request that stops halfway, such as {1,
        // 0}, is therefore ended by the relay's one second timeout and not by an end of input.
        EXPECT_EQ(s->readInt(), answer);
    };
    // Integers are four bytes, lowest first; a string is its length, its bytes and a zero byte. In
    // "truncated data", command 1 is followed by the string "x" and a length of 100 with only 3
    // bytes behind it. F0 FF FF 7F is 2147483632, and four FF bytes are -1. Cases that name no
    // answer expect 0.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t answer = 0;
    } cases[] = {
        {"unknown command", {9, 0, 0, 0}},
        {"garbage", {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}},
        {"huge string length", {1, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F}},
        {"negative string length", {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"huge data length",
         {1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0xF0, 0xFF, 0xFF, 0x7F},
         LXRelay::kRefusedTooLarge},
        {"truncated data", {1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 100, 0, 0, 0, 1, 2, 3}},
        {"data that is no archive", {1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 4, 0, 0, 0, 1, 2, 3, 4}},
        {"string without its zero byte", {1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 'd'}},
        {"nothing at all", {}},
        {"half a command", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = std::chrono::steady_clock::now();
        // A failed ASSERT inside the lambda leaves only the lambda; the checks below still run for
        // that case.
        raw(c.bytes, c.answer);
        // Served normally right after, and nothing was stored.
        ASSERT_EQ(post(port, delta("fine", jan_, eva_)), 1);
        EXPECT_EQ(fetchAll(port, "2.5-2"), (std::vector<std::string>{"fine"}));
        // Eight seconds is less than the client's own timeout of ten, so a relay that never closes
        // the connection fails here even if the read gives 0.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    }
}

// Framing and archive are in order here, unlike in the garbage cases; only the type of the decoded
// object can make the relay refuse it.
TEST_F(RelayTest, APostOfSomethingElseThanADeltaIsNotAnswered) {
    RelayThread relay(store());
    Ref<LXSocket> s = connectRelay(relay.port());
    s->sendInt(1);
    s->sendString(S("2.5-2"));
    s->sendObject(S("just a string"));
    EXPECT_EQ(s->readInt(), 0);
    EXPECT_TRUE(fetchAll(relay.port(), "2.5-2").empty());
}

TEST_F(RelayTest, APortInUseEndsTheRelayWithTheLogLine) {
    RelayThread first(store());
    // The second relay has a container of its own, so the port is all the two compete for.
    Ref<LXRelay> second = LXRelay::alloc()->initWithContainerName(S(dir_ / "_second_"));
    testing::internal::CaptureStdout();
    // Runs on the test's own thread: if the failed bind did not make it return, the test would
    // hang.
    second->runWithPort(first.port());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("socket not bound"), std::string::npos) << log;
}

} // namespace
