// The relay's bounds against a hostile client on loopback: deltas too large,
// full waiting lists, addressees that are no unique id, addressees that
// would stay in memory, peers that drip or keep silent, and many slow peers
// at once while ordinary clients are served. Deadlines are short limits of
// the relay under test; every wait of the tests is bounded.
#include "SyncTestSupport.h"

#include "sheets/Q3Matrix.h"
#include "sync/LXRelayLimits.h"
#include "sync/LXTransceiver.h"

#include <chrono>
#include <thread>

using namespace synctest;

namespace {

// Waits (at most the seconds) until the condition holds; whether it did.
template <typename Condition> bool eventually(Condition condition, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the relay closed the connection: its end arrives within the
// bounded wait.
bool closedByRelay(LXSocket* s) {
    uint8_t byte;
    return s->waitReadable(20000) && s->receiveAvailable(&byte, 1) < 0;
}

// A post of the delta to the addressee text as it stands, which the
// transceiver would never send; the relay's answer.
int32_t postTo(uint16_t port, const std::string& addressee, LXDelta* d) {
    Ref<LXSocket> s = connectRelay(port);
    if (!s) return -100;
    s->sendInt(1);
    s->sendString(S(addressee));
    s->sendObject(d);
    return s->readInt();
}

class RelayBoundsTest : public ::testing::Test {
protected:
    std::string store() const { return dir_ / "_relay_"; }
    static LXRelayLimits limits() { return LXRelayLimits::fromSettings(); }
    TempDir dir_;
    Ref<LXUser> jan_ = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva_ = user("Eva Dvorak/IT/Acme-2.5-2");
    Ref<LXUser> ota_ = user("Ota Kral/IT/Acme-3.5-3");
};

TEST_F(RelayBoundsTest, ADeltaTooLargeIsRefusedWithItsAnswerAndNeverStored) {
    LXRelayLimits small = limits();
    small.maxDeltaBytes = 2048;
    {
        RelayThread relay(store(), small);
        // Sent whole, as the transceiver does: the answer still arrives.
        EXPECT_EQ(post(relay.port(), delta(std::string(5000, 'x'), jan_, eva_)),
                  LXRelay::kRefusedTooLarge);
        // The announced length alone is refused; the bytes are not awaited.
        Ref<LXSocket> s = connectRelay(relay.port());
        s->sendInt(1);
        s->sendString(S("2.5-2"));
        s->sendInt(16 << 20);
        EXPECT_EQ(s->readInt(), LXRelay::kRefusedTooLarge);
        EXPECT_TRUE(closedByRelay(s));

        EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 0u);
        EXPECT_EQ(relay.relay()->userCount(), 0u);
        EXPECT_EQ(post(relay.port(), delta("small", jan_, eva_)), 1);
    }
    // On disk only the small one.
    testing::internal::CaptureStdout();
    RelayThread again(store());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("1 delta(s) restored"), std::string::npos) << log;
    EXPECT_EQ(fetchAll(again.port(), "2.5-2"), (std::vector<std::string>{"small"}));
}

TEST_F(RelayBoundsTest, TheTransceiverNamesTheRefusalAndKeepsTheDelta) {
    LXRelayLimits small = limits();
    small.maxDeltaBytes = 2048;
    RelayThread relay(store(), small);
    Ref<LXTransceiver> sender = LXTransceiver::alloc()->initWithQueueName(S(dir_ / "jan_deltas"));
    sender->setUser(jan_);
    ASSERT_TRUE(sender->post_to(delta(std::string(5000, 'x'), jan_, nullptr), eva_));
    testing::internal::CaptureStdout();
    LXTransceiver::CycleResult cycle = sender->checkWithPort_host(relay.port(), S("127.0.0.1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("relay refused the delta: the delta is larger than the relay stores"),
              std::string::npos)
        << log;
    EXPECT_EQ(cycle.sent, 0u);
    EXPECT_EQ(sender->queuedCount(), 1u);
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 0u);
}

TEST_F(RelayBoundsTest, FullWaitingListsRefuseAPostWholeAndStoreNothingOfIt) {
    // Every delta of a case has the same size: labels of one length, one
    // addressee string length.
    Ref<LXUser> ida = user("Ida Dvorak/IT/Acme-4.5-4");
    uint64_t one = NSArchiver::archivedDataWithRootObject(delta("d0", jan_, eva_))->length();
    ASSERT_EQ(one, NSArchiver::archivedDataWithRootObject(delta("d0", jan_, ida))->length());
    struct Case {
        const char* what;
        void (*limit)(LXRelayLimits*, uint64_t one);
        bool othersToo; // the limit is the relay's, not the addressee's
    } cases[] = {
        {"deltas per addressee", [](LXRelayLimits* l, uint64_t) { l->userDeltas = 2; }, false},
        {"bytes per addressee", [](LXRelayLimits* l, uint64_t n) { l->userBytes = 2 * n + n / 2; },
         false},
        {"deltas in total", [](LXRelayLimits* l, uint64_t) { l->totalDeltas = 2; }, true},
        {"bytes in total", [](LXRelayLimits* l, uint64_t n) { l->totalBytes = 2 * n + n / 2; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LXRelayLimits bounded = limits();
        c.limit(&bounded, one);
        RelayThread relay(dir / "_relay_", bounded);
        ASSERT_EQ(post(relay.port(), delta("d0", jan_, eva_)), 1);
        ASSERT_EQ(post(relay.port(), delta("d1", jan_, eva_)), 1);
        EXPECT_EQ(post(relay.port(), delta("d2", jan_, eva_)), LXRelay::kRefusedFull);
        EXPECT_EQ(post(relay.port(), delta("i0", jan_, ida)),
                  c.othersToo ? LXRelay::kRefusedFull : 1);
        EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 2u);
        // What waits is whole; once fetched there is room again.
        EXPECT_EQ(fetchAll(relay.port(), "2.5-2"), (std::vector<std::string>{"d0", "d1"}));
        EXPECT_EQ(post(relay.port(), delta("d3", jan_, eva_)), 1);
        EXPECT_EQ(fetchAll(relay.port(), "2.5-2"), (std::vector<std::string>{"d3"}));
    }
}

TEST_F(RelayBoundsTest, AnAddresseeThatIsNoUniqueIdIsRefusedAndNeverKept) {
    RelayThread relay(store());
    struct Case {
        std::string addressee;
        int32_t answer;
    } refused[] = {
        {"", LXRelay::kRefusedAddressee},
        {"a\nb", LXRelay::kRefusedAddressee},
        {"tab\there", LXRelay::kRefusedAddressee},
        {"\x7F", LXRelay::kRefusedAddressee},
        {"\xC3\x28", LXRelay::kRefusedAddressee},              // no UTF-8
        {"\xED\xA0\x80", LXRelay::kRefusedAddressee},          // a surrogate
        {std::string(LXRelay::kMaxUniqueIdBytes + 1, 'a'), 0}, // not even read
        {std::string(1 << 20, 'a'), 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.addressee.substr(0, 16));
        EXPECT_EQ(postTo(relay.port(), c.addressee, delta("bad", jan_, eva_)), c.answer);
        EXPECT_TRUE(fetchAll(relay.port(), c.addressee).empty());
    }
    EXPECT_EQ(relay.relay()->userCount(), 0u);

    // What the programs make is accepted: record ids, the tests' and the
    // demo's ids, and the tail of a user string whose name holds a dash.
    std::vector<std::string> accepted = {Q3Matrix::uniqueId()->stdString(),
                                         "u-jan",
                                         "2.5-2",
                                         "sender",
                                         "Paul Sartre/Sales/Acme-1229869433.5-3",
                                         "Dvo\xC5\x99\xC3\xA1k-7",
                                         std::string(LXRelay::kMaxUniqueIdBytes, '9')};
    for (const std::string& id : accepted) {
        SCOPED_TRACE(id);
        EXPECT_EQ(postTo(relay.port(), id, delta("fine", jan_, eva_)), 1);
        EXPECT_EQ(fetchAll(relay.port(), id), (std::vector<std::string>{"fine"}));
    }
}

TEST_F(RelayBoundsTest, AddresseesLeaveNothingBehindInMemory) {
    RelayThread relay(store());
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(fetchAll(relay.port(), "never-" + std::to_string(i)).empty());
    EXPECT_EQ(relay.relay()->userCount(), 0u);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(postTo(relay.port(), "u-" + std::to_string(i), delta("x", jan_, eva_)), 1);
    EXPECT_EQ(relay.relay()->userCount(), 40u);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(fetchAll(relay.port(), "u-" + std::to_string(i)).size(), 1u);
    // Once the relay has read the last answer.
    EXPECT_TRUE(eventually([&] { return relay.relay()->userCount() == 0; }));
}

TEST_F(RelayBoundsTest, PeersThatDripOrKeepSilentAreDroppedAtTheirDeadline) {
    LXRelayLimits quick = limits();
    quick.unitMilliseconds = 2000;
    RelayThread relay(store(), quick);
    Ref<LXSocket> silent = connectRelay(relay.port());
    ASSERT_TRUE(silent);

    // A real post, a byte every 200 ms: each read gets something, no unit
    // arrives whole in time.
    std::vector<uint8_t> bytes = postBytes(delta("dripped", jan_, ota_));
    std::atomic<size_t> sent{0};
    std::atomic<bool> dropped{false};
    std::thread dripper([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<LXSocket> s = connectRelay(relay.port());
        for (size_t i = 0; s && i < bytes.size() && !dropped; ++i) {
            uint8_t byte;
            if (s->waitReadable(200)) {
                dropped = s->receiveAvailable(&byte, 1) < 0;
                break;
            }
            if (!s->sendBytes_length(&bytes[i], 1)) break;
            ++sent;
        }
        if (s && !dropped) dropped = closedByRelay(s);
    });
    ASSERT_TRUE(eventually([&] { return sent >= 3; }));
    // Meanwhile others are served at once.
    EXPECT_EQ(post(relay.port(), delta("normal", jan_, eva_)), 1);
    EXPECT_EQ(fetchAll(relay.port(), "2.5-2"), (std::vector<std::string>{"normal"}));
    EXPECT_FALSE(dropped.load());
    dripper.join();

    EXPECT_TRUE(dropped.load());
    EXPECT_LT(sent.load(), bytes.size());
    EXPECT_TRUE(closedByRelay(silent));
    EXPECT_TRUE(fetchAll(relay.port(), "3.5-3").empty());
    EXPECT_EQ(relay.relay()->userCount(), 0u);
}

TEST_F(RelayBoundsTest, AHundredSlowPeersDoNotKeepASyncWaiting) {
    RelayThread relay(store()); // the installation's deadline: they stay
    std::vector<Ref<LXSocket>> slow;
    for (int i = 0; i < 100; ++i) {
        Ref<LXSocket> s = connectRelay(relay.port());
        ASSERT_TRUE(s) << i;
        uint8_t half[2] = {1, 0}; // half a command, then nothing
        ASSERT_TRUE(s->sendBytes_length(half, 2));
        slow.push_back(s);
    }
    ASSERT_TRUE(eventually([&] { return relay.relay()->connectionCount() >= 100; }));

    Ref<RecordingDelegate> inbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> sender = LXTransceiver::alloc()->initWithQueueName(S(dir_ / "jan_deltas"));
    sender->setUser(jan_);
    Ref<LXTransceiver> receiver = LXTransceiver::alloc()->initWithQueueName(S(dir_ / "eva_deltas"));
    receiver->setUser(eva_);
    Ref<LXPool> pool = LXPool::poolWithName(S("TRBk9d"));
    pool->setDelegate(inbox);
    receiver->registerPool(pool);
    ASSERT_TRUE(sender->post_to(delta("through", jan_, nullptr), eva_));
    EXPECT_EQ(sender->checkWithPort_host(relay.port(), S("127.0.0.1")).sent, 1u);
    EXPECT_EQ(receiver->checkWithPort_host(relay.port(), S("127.0.0.1")).received, 1u);
    ASSERT_EQ(inbox->received().size(), 1u);
    EXPECT_EQ(labelOf(inbox->received()[0]), "through");
    // They were held all along.
    EXPECT_GE(relay.relay()->connectionCount(), 100u);
}

TEST_F(RelayBoundsTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
    LXRelayLimits few = limits();
    few.connections = 3;
    few.unitMilliseconds = 1000;
    RelayThread relay(store(), few);
    std::vector<Ref<LXSocket>> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(connectRelay(relay.port()));
    ASSERT_TRUE(eventually([&] { return relay.relay()->connectionCount() == 3; }));
    // Served once the silent ones are dropped.
    EXPECT_EQ(post(relay.port(), delta("later", jan_, eva_)), 1);
    for (const Ref<LXSocket>& s : silent)
        EXPECT_TRUE(closedByRelay(s));
    EXPECT_EQ(fetchAll(relay.port(), "2.5-2"), (std::vector<std::string>{"later"}));
}

TEST_F(RelayBoundsTest, ASecondFetchForTheSameAddresseeWaitsForTheFirst) {
    RelayThread relay(store());
    for (const char* label : {"one", "two", "three"})
        ASSERT_EQ(post(relay.port(), delta(label, jan_, eva_)), 1);
    auto request = [&] {
        Ref<LXSocket> s = connectRelay(relay.port());
        s->sendInt(2);
        s->sendString(S("2.5-2"));
        s->sendString(S("dummy_group"));
        return s;
    };
    Ref<LXSocket> first = request();
    ASSERT_EQ(first->readInt(), 3);
    ASSERT_EQ(labelOf(as<LXDelta>(first->readObject().get())), "one");
    Ref<LXSocket> second = request(); // while "one" is unanswered
    first->sendInt(1);
    ASSERT_EQ(labelOf(as<LXDelta>(first->readObject().get())), "two");
    first->sendInt(1);
    first->close(); // before "three"
    // The second starts after the first: only what is left, once.
    EXPECT_EQ(second->readInt(), 1);
    EXPECT_EQ(labelOf(as<LXDelta>(second->readObject().get())), "three");
    second->sendInt(1);
    second->close();
    EXPECT_TRUE(fetchAll(relay.port(), "2.5-2").empty());
}

TEST_F(RelayBoundsTest, TheLogNamesThePoolWithoutItsKey) {
    RelayThread relay(store());
    testing::internal::CaptureStdout();
    ASSERT_EQ(post(relay.port(), delta("seen", jan_, eva_)), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("delta enqueued: workspace pool: Jan Novak/Sales/Acme-1.5-1 -> Eva "
                       "Dvorak/IT/Acme-2.5-2 (NSMutableDictionary), total users: 1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(Settings::fileKey()->stdString()), std::string::npos) << log;
}

} // namespace
