// The relay's secure protocol against members of a pool, strangers and old
// peers: each member is served only their own inbox, posts only as
// themselves, and many requests share one connection; the written protocol
// still serves old peers on its own port, from the same store.
#include "PoolCertificates.h"
#include "SyncTestSupport.h"

#include "foundation/NSDate.h"
#include "sync/LXCredentials.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTLSStream.h"
#include "sync/LXTransceiver.h"

#include <functional>
#include <thread>
#include <utility>

using namespace synctest;

namespace {

// Every test gets a fresh instance: its own directory, certificate authority and users, so no
// queue, relay store or session passes from one test to the next. Tests start the relay
// themselves, since its limits and ports differ between them.
class SecureRelayTest : public ::testing::Test {
protected:
    LXTLSContext relayContext() {
        Holder relay = acme_.relay("127.0.0.1");
        LXTLSContext context;
        EXPECT_TRUE(
            LXTLSContext::server(relay.certificate, relay.key, acme_.authorities(), &context).ok());
        return context;
    }
    // A member's transceiver on its own queue, delivering to the inbox.
    Ref<LXTransceiver> transceiver(LXUser* who, const Holder& holder,
                                   const std::vector<LXCertificate>& authorities,
                                   RecordingDelegate* inbox, const std::string& queue = "") {
        // The queue's path is built from the user's id and the suffix, for example "q1.5-1-drop0".
        // A test that makes several transceivers for one user must give each a different suffix,
        // or they share a queue and the counts no longer hold.
        Ref<LXTransceiver> t = LXTransceiver::alloc()->initWithQueueName(
            S(dir_ / ("q" + who->uniqueId()->stdString() + queue)));
        t->setUser(who);
        // The authorities come as a separate argument, so that a test can pair a valid member
        // certificate with trust in the wrong pool.
        t->setCredentials(LXCredentials(holder.certificate, holder.key, authorities));
        Ref<LXPool> pool = LXPool::poolWithName(S("TRBk9d"));
        pool->setDelegate(inbox);
        t->registerPool(pool);
        return t;
    }
    // Keeps order and duplicates, so comparing the result checks sequence and count as well as
    // content.
    static std::vector<std::string> labels(const std::vector<Ref<LXDelta>>& deltas) {
        std::vector<std::string> out;
        for (const auto& d : deltas)
            out.push_back(labelOf(d));
        return out;
    }

    TempDir dir_;
    // Must stay above janKey_ and evaKey_: members are initialised in the order of declaration,
    // and both keys are issued from this pool.
    TestPool acme_{"Acme"};
    Ref<LXUser> jan_ = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva_ = user("Eva Dvorak/IT/Acme-2.5-2");
    // Has no certificate here. The tests use this user as a sender that Jan claims to be and as an
    // inbox that he tries to reach.
    Ref<LXUser> admin_ = user("Demo Admin/Demo/Admin-0.1-0");
    // The id has to equal the end of the user's name, "1.5-1" in "Jan Novak/Sales/Acme-1.5-1",
    // because the relay compares a delta's sender with the certificate of the connection.
    Holder janKey_ = acme_.member("1.5-1");
    Holder evaKey_ = acme_.member("2.5-2");
};

} // namespace

TEST_F(SecureRelayTest, MembersExchangeDeltasInOrderOnOneResumedConnectionPerCycle) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    Ref<RecordingDelegate> janInbox = RecordingDelegate::alloc();
    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> jan = transceiver(jan_, janKey_, acme_.authorities(), janInbox);
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    // The deltas are made without an addressee, since post_to names Eva. They wait in Jan's queue
    // until checkWithPort_host carries them to the relay.
    for (const char* label : {"one", "two", "three"})
        ASSERT_TRUE(jan->post_to(delta(label, jan_, nullptr), eva_).ok());
    LXTransceiver::CycleResult sent = jan->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_TRUE(sent.secure);
    EXPECT_EQ(sent.sent, 3u) << sent.failure;
    EXPECT_EQ(jan->queuedCount(), 0u);
    LXTransceiver::CycleResult got = eva->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_EQ(got.received, 3u) << got.failure;
    EXPECT_EQ(labels(evaInbox->received()), (std::vector<std::string>{"one", "two", "three"}));
    // The next cycle resumes the session instead of a full handshake, and
    // finds nothing more: every one was acknowledged.
    LXTransceiver::CycleResult next = eva->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_TRUE(next.resumed);
    // An empty inbox proves something only if the fetch took place, so this is checked beside the
    // count of waiting deltas.
    EXPECT_TRUE(next.receiveReached);
    EXPECT_EQ(next.waiting, 0u);
}

TEST_F(SecureRelayTest, DeltasLargerThanTLSRecordsTravelWholeBothWays) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    Ref<LXSocket> jan = connectSecure(relay.port(), janKey_, acme_.authorities());
    ASSERT_TRUE(jan);
    std::vector<std::string> labels;
    // A TLS record carries at most 16384 bytes of plaintext, so these labels need at least 2, 64
    // and 5 records. Sender and receiver must each put the pieces together again.
    for (size_t size : {size_t{20000}, size_t{1} << 20, size_t{70000}}) {
        std::string label(size, 'a');
        // Sets the last byte apart from the run of 'a', so that a wrong tail shows in the
        // comparison, not just a wrong length.
        label.back() = 'z';
        labels.push_back(label);
        // postOn returns the relay's own answer, where 1 means stored. All three posts use one
        // connection, so a delta read short would also upset the next one.
        ASSERT_EQ(postOn(jan, "2.5-2", delta(label, jan_, eva_)), 1) << size;
    }
    Ref<LXSocket> eva = connectSecure(relay.port(), evaKey_, acme_.authorities());
    ASSERT_TRUE(eva);
    EXPECT_EQ(fetchOn(eva, "2.5-2"), labels);
}

TEST_F(SecureRelayTest, AMemberCannotPostAsAnotherNorFetchAnothersInbox) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    // A written-protocol post sent to the secure port gets no acceptance, which shows that the
    // second port has to be asked for explicitly.
    ASSERT_EQ(post(relay.port(), delta("x", jan_, eva_)), 0) << "no written protocol here";
    Ref<LXSocket> jan = connectSecure(relay.port(), janKey_, acme_.authorities());
    ASSERT_TRUE(jan);
    // Signed "the administrator" by Jan's connection; or routed to another
    // inbox than the delta names.
    EXPECT_EQ(postOn(jan, "2.5-2", delta("forged", admin_, eva_)), LXRelay::kRefusedSender);
    // The sender is genuine this time, so the refusal comes from the addressee check: the post is
    // routed to 0.1-0 while the delta names 2.5-2.
    EXPECT_EQ(postOn(jan, "0.1-0", delta("rerouted", jan_, eva_)), LXRelay::kRefusedAddressee);
    // The counts cannot be negative, so a sum of 0 means that neither inbox took anything.
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")) + relay.relay()->waitingFor(S("0.1-0")), 0u);
    // The same connection goes on: his own post is stored.
    EXPECT_EQ(postOn(jan, "2.5-2", delta("own", jan_, eva_)), 1);
    // Eva's inbox is hers: Jan's fetch of it is refused, and nothing leaves.
    int32_t announced = 0;
    // Comes after Jan's own post on purpose: Eva's inbox now holds a delta that a wrongly granted
    // fetch would hand over. fetchOn puts the relay's answer into announced, here a refusal code
    // instead of a count.
    EXPECT_TRUE(fetchOn(jan, "2.5-2", &announced).empty());
    EXPECT_EQ(announced, LXRelay::kRefusedNotYours);
    // The refused fetch must not take the delta out either; it still waits for Eva.
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 1u);
    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    (void)eva->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_EQ(labels(evaInbox->received()), (std::vector<std::string>{"own"}));
}

TEST_F(SecureRelayTest, APostTheRelayRefusesDoesNotKeepTheFetchFromComing) {
    LXRelayLimits limits = LXRelayLimits::fromSettings();
    // Low enough that the label of 10000 bytes further down is refused, while "small" passes.
    limits.maxDeltaBytes = 4096;
    RelayThread relay(dir_ / "_relay_", limits, relayContext());
    ASSERT_TRUE(relay.ok());
    Ref<RecordingDelegate> janInbox = RecordingDelegate::alloc();
    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> jan = transceiver(jan_, janKey_, acme_.authorities(), janInbox);
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    ASSERT_TRUE(jan->post_to(delta("small", jan_, nullptr), eva_).ok());
    // Has to happen before Eva's cycle, so that something waits for her when her own post is
    // refused.
    ASSERT_EQ(jan->checkWithPort_host(relay.port(), NSSTR("127.0.0.1")).sent, 1u);
    ASSERT_TRUE(eva->post_to(delta(std::string(10000, 'x'), eva_, nullptr), jan_).ok());
    LXTransceiver::CycleResult cycle = eva->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_EQ(cycle.sent, 0u);
    // A refused post is not dropped: it stays at the sender, while the same cycle still brings in
    // what waited for her.
    EXPECT_EQ(eva->queuedCount(), 1u);
    EXPECT_EQ(labels(evaInbox->received()), (std::vector<std::string>{"small"}));
}

TEST_F(SecureRelayTest, RevokedUsersAndCertificatesAreRefusedFromTheirNextConnection) {
    std::string list = dir_ / "revoked.txt";
    LXRelayLimits limits = LXRelayLimits::fromSettings();
    RelayThread relay(dir_ / "_relay_", limits, relayContext());
    ASSERT_TRUE(relay.ok());
    relay.relay()->setRevocationFile(list); // no file yet: nobody
    Ref<RecordingDelegate> janInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> jan = transceiver(jan_, janKey_, acme_.authorities(), janInbox);
    // Besides showing that Jan is served at first, this cycle gives his transceiver the session
    // that it resumes below.
    ASSERT_TRUE(jan->checkWithPort_host(relay.port(), NSSTR("127.0.0.1")).receiveReached);
    // Each call writes the whole list, so an entry left out of the next text is no longer revoked.
    // The relay runs on between the writes and has to notice the changed file by itself.
    auto write = [&list](const std::string& text) {
        storetest::writeFile(list, std::vector<uint8_t>(text.begin(), text.end()));
    };
    // Revoked by unique id: also his resumed session is refused.
    write("# left the company\n1.5-1\n");
    LXTransceiver::CycleResult cycle = jan->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    // A resumed session skips the certificate exchange of a full handshake, so a revocation check
    // made only there would let Jan in. Both this and the refusal must hold for the case to mean
    // anything.
    EXPECT_TRUE(cycle.resumed);
    EXPECT_FALSE(cycle.receiveReached);
    EXPECT_NE(cycle.failure.find("revoked"), std::string::npos) << cycle.failure;
    std::string failure;
    EXPECT_TRUE(connectSecure(relay.port(), evaKey_, acme_.authorities(), &failure)) << failure;
    // Revoked by serial: Eva's lost certificate, not her new one; Jan is back.
    write("serial:" + evaKey_.certificate.serial() + "\n");
    EXPECT_FALSE(connectSecure(relay.port(), evaKey_, acme_.authorities(), &failure));
    EXPECT_NE(failure.find("revoked"), std::string::npos) << failure;
    // Issues a second certificate for the same id with a serial of its own, which shows that a
    // serial entry shuts out one certificate and not the user.
    EXPECT_TRUE(connectSecure(relay.port(), acme_.member("2.5-2"), acme_.authorities()));
    EXPECT_TRUE(jan->checkWithPort_host(relay.port(), NSSTR("127.0.0.1")).receiveReached);
}

TEST_F(SecureRelayTest, StrangersAndExpiredCertificatesAreRefusedWithTheirCause) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    TestPool other("Other");
    struct Case {
        const char* what;
        Holder holder;
        // The authorities the member accepts for the relay's certificate, independent of who
        // issued the member's own.
        std::vector<LXCertificate> trusts;
        std::string cause;
    } cases[] = {
        // Trusting the relay's pool, but a member of another.
        {"another pool's member", other.member("1.5-1"), acme_.authorities(),
         "not of a pool it serves"},
        {"an expired member", acme_.member("1.5-1", 1, nowSeconds() - 3 * kDay),
         acme_.authorities(), "expired on"},
        {"trusting another pool", janKey_, other.authorities(),
         "the relay's certificate: not issued by this pool's authority"},
    };
    // In the first two cases the relay turns the member down. In the third the member's side turns
    // the relay down, although Jan's certificate is valid, so the cause speaks of the relay's
    // certificate.
    for (const Case& c : cases) {
        Ref<RecordingDelegate> inbox = RecordingDelegate::alloc();
        // All cases run as Jan, so the case's text serves as the queue suffix. With a shared
        // queue, the delta left over from the case before would spoil the count of 1 below.
        Ref<LXTransceiver> t = transceiver(jan_, c.holder, c.trusts, inbox, c.what);
        ASSERT_TRUE(t->post_to(delta("from a stranger", jan_, nullptr), eva_).ok());
        LXTransceiver::CycleResult cycle = t->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
        EXPECT_EQ(cycle.sent, 0u) << c.what;
        EXPECT_FALSE(cycle.receiveReached) << c.what;
        // Looks for a part of the message, because the full text goes on with details that vary,
        // such as the date after "expired on".
        EXPECT_NE(cycle.failure.find(c.cause), std::string::npos)
            << c.what << ": " << cycle.failure;
        EXPECT_EQ(t->queuedCount(), 1u) << c.what;
    }
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 0u);
}

TEST_F(SecureRelayTest, TheRunLoopTellsItsObserverWhyTheRelayRefusedIt) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    Ref<RecordingDelegate> inbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> jan = transceiver(jan_, acme_.member("1.5-1", 1, nowSeconds() - 3 * kDay),
                                         acme_.authorities(), inbox);
    std::vector<std::string> told;
    jan->setCycleObserver(
        [&told](const LXTransceiver::CycleResult& cycle) { told.push_back(cycle.failure); });
    // The end of the lifetime already lies a second back when the loop starts, so it returns after
    // its first cycle instead of holding up the test, and the observer is called once.
    jan->setLifetime(NSDate::date()->addTimeInterval(-1)); // one cycle
    jan->runWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("this user's certificate expired on"), std::string::npos) << told[0];
}

TEST_F(SecureRelayTest, TheWrittenProtocolServesOldPeersBesideItFromTheSameStore) {
    // The last argument opens the written protocol on a second port, which legacyPort() returns.
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext(), true);
    ASSERT_TRUE(relay.ok());
    // An old peer posts on the written port; Eva, a member, fetches it
    // securely; her answer goes back the written way to the old peer.
    ASSERT_EQ(post(relay.legacyPort(), delta("old", jan_, eva_)), 1);
    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    // Queued before the cycle, so that one cycle both posts the reply and fetches "old".
    ASSERT_TRUE(eva->post_to(delta("reply", eva_, nullptr), jan_).ok());
    LXTransceiver::CycleResult cycle = eva->checkWithPort_host(relay.port(), NSSTR("127.0.0.1"));
    EXPECT_EQ(labels(evaInbox->received()), (std::vector<std::string>{"old"}));
    EXPECT_EQ(cycle.sent, 1u);
    EXPECT_EQ(fetchAll(relay.legacyPort(), "1.5-1"), (std::vector<std::string>{"reply"}));
    // A member speaking TLS to the written port is told what went wrong.
    ASSERT_TRUE(eva->post_to(delta("plain", eva_, nullptr), jan_).ok());
    cycle = eva->checkWithPort_host(relay.legacyPort(), NSSTR("127.0.0.1"));
    // The failed attempt leaves "plain" in Eva's queue; the cycle after it sends that same delta
    // without a new post.
    EXPECT_EQ(cycle.sent, 0u);
    EXPECT_NE(cycle.failure.find("secure protocol"), std::string::npos) << cycle.failure;
    // "written" after the host: the member speaks the written protocol.
    cycle = eva->checkWithPort_host(relay.legacyPort(), NSSTR("127.0.0.1 written"));
    EXPECT_FALSE(cycle.secure);
    EXPECT_EQ(cycle.sent, 1u);
    // "reply" does not come again, since the earlier fetch already took it out of the store that
    // both ports share.
    EXPECT_EQ(fetchAll(relay.legacyPort(), "1.5-1"), (std::vector<std::string>{"plain"}));
}

namespace {

// A loopback proxy in front of the relay that keeps every byte it passes,
// both ways, for the connections it takes until it goes away.
class RecordingProxy {
public:
    // Port 0 lets the system choose a free port. The thread starts in the body, not in the
    // initialiser list, because run() uses stop_, mutex_ and bytes_, which are declared after
    // thread_ and so are initialised later.
    explicit RecordingProxy(uint16_t relayPort) : relayPort_(relayPort) {
        listener_ = LXSocket::socket();
        EXPECT_TRUE(listener_->bindToPort(0) && listener_->listen(4));
        EXPECT_TRUE(listener_->setNonBlocking());
        thread_ = std::thread([this] { run(); });
    }
    ~RecordingProxy() {
        // The flag has to be set before the join, or run() would loop forever. The join has to
        // finish before the members go, since the thread uses them to the end.
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_->localPort(); }
    std::string bytes() {
        // Returns a copy made under the lock, as the proxy's thread may still be appending.
        std::lock_guard<std::mutex> guard(mutex_);
        return bytes_;
    }

private:
    void run() {
        std::vector<std::pair<Ref<LXSocket>, Ref<LXSocket>>> pairs;
        while (!stop_) {
            // The listener is non-blocking, so a round without a new client goes straight on to
            // the open pairs. One thread serves every connection this way.
            if (Ref<LXSocket> client = listener_->accept()) {
                Ref<LXSocket> relay = LXSocket::socket();
                if (relay->connect_port(NSSTR("127.0.0.1"), relayPort_)) {
                    (void)client->setNonBlocking();
                    (void)relay->setNonBlocking();
                    pairs.emplace_back(client, relay);
                }
            }
            for (auto& [a, b] : pairs) {
                pass(a, b);
                pass(b, a);
            }
            // Nothing in the loop blocks, so without this pause it would keep a processor busy
            // while the connections are idle.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void pass(LXSocket* from, LXSocket* to) {
        char buffer[16 * 1024];
        int64_t n = from->receiveAvailable(buffer, sizeof buffer);
        // Covers a direction with no bytes at the moment as well as one that has ended; either way
        // there is nothing to record or pass on.
        if (n <= 0) return;
        {
            // Recorded before it is sent on, so whatever a peer has received is already in bytes_.
            // The lock is released before the sending, which may take several tries.
            std::lock_guard<std::mutex> guard(mutex_);
            bytes_.append(buffer, static_cast<size_t>(n));
        }
        // The socket may take just a part: of 16384 bytes it might accept 10000, and the next turn
        // offers the other 6384. A result of 0 tries the same bytes again, a negative one gives
        // them up.
        for (int64_t sent = 0; sent < n;) {
            int64_t m = to->sendAvailable(buffer + sent, static_cast<size_t>(n - sent));
            if (m < 0) return;
            sent += m;
        }
    }

    uint16_t relayPort_;
    Ref<LXSocket> listener_;
    std::thread thread_;
    // Atomic because the destructor sets it on the test's thread while run() reads it on the
    // proxy's.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string bytes_;
};

} // namespace

TEST_F(SecureRelayTest, TheWireBetweenMembersAndTheRelayHoldsNoPlaintext) {
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    RecordingProxy proxy(relay.port());
    Ref<RecordingDelegate> janInbox = RecordingDelegate::alloc();
    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> jan = transceiver(jan_, janKey_, acme_.authorities(), janInbox);
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    const std::string secret = "Invoice 4711 for Dvorak";
    ASSERT_TRUE(jan->post_to(delta(secret, jan_, nullptr), eva_).ok());
    EXPECT_EQ(jan->checkWithPort_host(proxy.port(), NSSTR("127.0.0.1")).sent, 1u);
    (void)eva->checkWithPort_host(proxy.port(), NSSTR("127.0.0.1"));
    // Must hold before the search below counts: if nothing had passed the proxy, the recording
    // would hold no plaintext for the wrong reason.
    ASSERT_EQ(labels(evaInbox->received()), (std::vector<std::string>{secret}));
    std::string wire = proxy.bytes();
    EXPECT_GT(wire.size(), secret.size());
    // Looks for the content, a single word of it, the addressee's id and the sender's name, so
    // that routing data in the clear fails the test too.
    for (const std::string& plain :
         {secret, std::string("Dvorak"), std::string("2.5-2"), std::string("Jan Novak")})
        EXPECT_EQ(wire.find(plain), std::string::npos) << plain << " on the wire";
}

TEST(RelayAddress, TheRelaysTextNamesHostPortAndProtocol) {
    struct Case {
        const char* text;
        std::string host;
        // 0 stands for a text that gives no usable port. In "host:99999" the number is beyond
        // 65535, so the whole text stays the host and nothing is cut down to a wrong port.
        uint16_t port;
        bool written;
    } cases[] = {
        {"relay.example.org", "relay.example.org", 0, false},
        {"  10.0.0.5:9443 \n", "10.0.0.5", 9443, false},
        {"127.0.0.1 written\n", "127.0.0.1", 0, true},
        {"host:99999", "host:99999", 0, false},
        {"", "", 0, false},
    };
    for (const Case& c : cases) {
        LXTransceiver::RelayAddress a = LXTransceiver::relayAddressOf(S(c.text));
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.written, c.written) << c.text;
    }
}

namespace {

// The labels still queued at the sender, oldest first.
std::vector<std::string> queuedLabels(LXTransceiver* t) {
    std::vector<std::string> out;
    // Looks at the queue without taking anything out, so a test can call this between cycles. 1000
    // is well above the five deltas these tests queue.
    for (const LXDeltaRepository::Queued& q : t->deltaRepository()->firstDeltas(1000))
        out.push_back(labelOf(q.delta));
    return out;
}

// A relay of a test's making on 127.0.0.1: each connection in turn, after
// the TLS handshake and the greeting, is handed to the next script; the
// port closes after the last one.
class ScriptedRelay {
public:
    using Script = std::function<void(LXSocket*)>;
    ScriptedRelay(const LXTLSContext& context, std::vector<Script> scripts)
        : server_(LXSocket::socket()) {
        // Binding and listening happen before the thread starts, so a client may connect as soon
        // as the constructor returns, even if the thread has not yet reached accept.
        ok_ = server_->bindToAddress_port(S("127.0.0.1"), 0) && server_->listen(4);
        // Stored before the thread exists, so port() needs neither a lock nor the socket, which
        // the thread closes later.
        port_ = server_->localPort();
        if (!ok_) return;
        // The context is copied and the scripts are moved into the thread, so the caller's
        // arguments may go. The captured this stays valid because the destructor joins.
        thread_ = std::thread([this, context, scripts = std::move(scripts)] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            for (const Script& script : scripts) {
                // Limits the wait: if the client makes fewer connections than there are scripts,
                // the thread ends and the destructor's join does not hang.
                if (!server_->waitReadable(10000)) break;
                Ref<LXSocket> c = server_->accept();
                if (!c) break;
                c->setTimeoutSeconds(10);
                if (!c->startTLS(context).ok()) break;
                c->sendInt(LXRelay::kWelcome);
                script(c.get());
                // Closing when the script returns is part of the scenario: a script drops the
                // connection mid-window simply by returning early.
                c->close();
            }
            server_->close();
        });
    }
    ~ScriptedRelay() {
        // No thread is started when binding failed, hence the test for joinable. After the join,
        // whatever the scripts wrote can be read without a lock.
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    Ref<LXSocket> server_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// One post as a script reads it: its command and its delta's label.
std::pair<int32_t, std::string> readPost(LXSocket* c) {
    // The three reads follow the order on the wire: command, addressee, delta. The addressee is
    // read just to get to the delta behind it.
    int32_t command = c->readInt();
    Ref<NSString> to = c->readString();
    Ref<NSObject> d = c->readObject();
    return {command, labelOf(as<LXDelta>(d.get()))};
}

} // namespace

// A window's posts go before any answer is read. What the relay refuses,
// and everything behind it, stays queued in order and is not stored on the
// relay, whether the relay goes on (a forged sender) or ends the connection
// (a delta over its limit); once the relay takes it, the rest follows in
// order.
TEST_F(SecureRelayTest, AWindowWithARefusalInTheMiddleKeepsItAndWhatFollowsQueuedInOrder) {
    struct Case {
        const char* what;
        std::string third; // the refused one's label
        bool forged;
        // With 2, "one" and "two" fill Eva's inbox and "three" is refused for lack of room, a
        // refusal that passes once she has fetched.
        uint32_t userDeltas; // what may wait for Eva (0: the settings)
        bool takenLater;     // a later cycle delivers it
    };
    const std::string large(10000, 'x');
    for (const Case& c :
         {Case{"forged sender", "bad", true, 0, false}, Case{"too large", large, false, 0, false},
          Case{"addressee full", "three", false, 2, true}}) {
        SCOPED_TRACE(c.what);
        // Gives each case a relay with an empty store, since the deltas waiting there are counted.
        TempDir dir;
        LXRelayLimits limits = LXRelayLimits::fromSettings();
        limits.maxDeltaBytes = 4096;
        if (c.userDeltas) limits.userDeltas = c.userDeltas;
        RelayThread relay(dir / "_relay_", limits, relayContext());
        ASSERT_TRUE(relay.ok());
        Ref<RecordingDelegate> janInbox = RecordingDelegate::alloc();
        Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
        // Yields "-0f", "-0" and "-2" for the three cases, because their queues lie side by side
        // in the fixture's directory.
        std::string queue = std::string("-") + std::to_string(c.userDeltas) + (c.forged ? "f" : "");
        Ref<LXTransceiver> jan = transceiver(jan_, janKey_, acme_.authorities(), janInbox, queue);
        Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox, queue);
        for (const std::string& label : {std::string("one"), std::string("two"), c.third,
                                         std::string("four"), std::string("five")})
            ASSERT_TRUE(
                jan->post_to(delta(label, c.forged && label == c.third ? admin_ : jan_, nullptr),
                             eva_)
                    .ok());

        LXTransceiver::CycleResult sent = jan->checkWithPort_host(relay.port(), S("127.0.0.1"));
        EXPECT_TRUE(sent.secure);
        EXPECT_EQ(sent.sent, 2u) << sent.failure;
        EXPECT_EQ(queuedLabels(jan), (std::vector<std::string>{c.third, "four", "five"}));
        // "four" and "five" would have been acceptable by themselves. Storing them would put them
        // ahead of the refused one when it is sent again.
        EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 2u) << "nothing stored behind it";
        (void)eva->checkWithPort_host(relay.port(), S("127.0.0.1"));
        // This fetch also empties Eva's inbox, which makes the room that the last case needs in
        // Jan's next cycle.
        EXPECT_EQ(labels(evaInbox->received()), (std::vector<std::string>{"one", "two"}));

        // The next cycle starts again with the refused one.
        LXTransceiver::CycleResult again = jan->checkWithPort_host(relay.port(), S("127.0.0.1"));
        (void)eva->checkWithPort_host(relay.port(), S("127.0.0.1"));
        // The inbox keeps what came in both cycles, so a second delivery of "one" or "two" would
        // show here as well.
        std::vector<std::string> got = labels(evaInbox->received());
        if (c.takenLater) {
            // Room for two more: the third and the fourth, the fifth waits.
            EXPECT_EQ(again.sent, 2u);
            EXPECT_EQ(queuedLabels(jan), (std::vector<std::string>{"five"}));
            EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));
        } else {
            EXPECT_EQ(again.sent, 0u);
            EXPECT_EQ(queuedLabels(jan), (std::vector<std::string>{c.third, "four", "five"}));
            EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
        }
    }
}

// The relay's answers stop in the middle of a window: what was answered 1
// leaves the queue, the rest stays in order and goes with the next cycle.
// A relay that does not know windows (it ends the connection at the first
// one's post) gets the same cycle's posts one by one.
TEST_F(SecureRelayTest, AConnectionDroppedMidWindowLeavesTheUnansweredQueuedForTheNextCycle) {
    const std::vector<std::string> five = {"one", "two", "three", "four", "five"};
    struct Case {
        const char* what;
        std::vector<ScriptedRelay::Script> scripts;
        uint32_t sent;
        // Each entry is the command's number followed by the label: "4one" is a post in a window,
        // "1one" a single post. The bare "4" is the command at which the relay without windows
        // hangs up.
        std::vector<std::string> seen; // commands and labels as the relay read them
    };
    // The scripts fill these from the relay's thread through pointers and references, so they are
    // declared outside the cases and outlive every run.
    std::vector<std::string> windowed, oneByOne;
    // Builds a script that reads all its posts before it answers any. A sender that waited for an
    // answer after each post would get stuck here, so the script also proves that the window is
    // sent ahead.
    auto reads = [](std::vector<std::string>* seen, int posts, int answered) {
        return [seen, posts, answered](LXSocket* c) {
            for (int i = 0; i < posts; ++i) {
                auto [command, label] = readPost(c);
                seen->push_back(std::to_string(command) + label);
            }
            for (int i = 0; i < answered; ++i)
                c->sendInt(1);
        };
    };
    std::vector<Case> cases;
    cases.push_back({"two answered of five",
                     {reads(&windowed, 5, 2)},
                     2,
                     {"4one", "4two", "4three", "4four", "4five"}});
    cases.push_back({"windows unknown",
                     {[&](LXSocket* c) { oneByOne.push_back(std::to_string(c->readInt())); },
                      [&](LXSocket* c) {
                          // Answers each post before reading the next, as the fallback expects.
                          // This is the second connection of the same cycle.
                          for (int i = 0; i < 5; ++i) {
                              auto [command, label] = readPost(c);
                              oneByOne.push_back(std::to_string(command) + label);
                              c->sendInt(1);
                          }
                      }},
                     5,
                     {"4", "1one", "1two", "1three", "1four", "1five"}});
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        Ref<RecordingDelegate> inbox = RecordingDelegate::alloc();
        Ref<LXTransceiver> jan =
            transceiver(jan_, janKey_, acme_.authorities(), inbox, "-drop" + std::to_string(k));
        for (const std::string& label : five)
            ASSERT_TRUE(jan->post_to(delta(label, jan_, nullptr), eva_).ok());
        // Declared outside the block so that it survives the scripted relay. The block's end joins
        // the relay's thread, and only then are the recorded posts compared.
        LXTransceiver::CycleResult cycle;
        {
            ScriptedRelay relay(relayContext(), c.scripts);
            ASSERT_TRUE(relay.ok());
            cycle = jan->checkWithPort_host(relay.port(), S("127.0.0.1"));
        }
        EXPECT_EQ(cycle.sent, c.sent);
        EXPECT_EQ(k == 0 ? windowed : oneByOne, c.seen);
        // With 2 answered, "three", "four" and "five" are left; with 5, nothing is, and the later
        // cycle must then send 0.
        std::vector<std::string> left(five.begin() + c.sent, five.end());
        EXPECT_EQ(queuedLabels(jan), left);

        // The next cycle, against a relay that answers, sends the rest.
        TempDir dir;
        RelayThread relay(dir / "_relay_", LXRelayLimits::fromSettings(), relayContext());
        ASSERT_TRUE(relay.ok());
        EXPECT_EQ(jan->checkWithPort_host(relay.port(), S("127.0.0.1")).sent, left.size());
        EXPECT_EQ(jan->queuedCount(), 0u);
        Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
        Ref<LXTransceiver> eva =
            transceiver(eva_, evaKey_, acme_.authorities(), evaInbox, "-drop" + std::to_string(k));
        (void)eva->checkWithPort_host(relay.port(), S("127.0.0.1"));
        // The real relay starts with an empty store, so Eva gets exactly what Jan still had
        // queued; an answered delta sent twice would appear here.
        EXPECT_EQ(labels(evaInbox->received()), left);
    }
}

// Two members post windows to the same addressee at once, more than a
// relay round reads of a connection: the addressee gets every delta once,
// each sender's in its order.
TEST_F(SecureRelayTest, WindowsOfConcurrentSendersKeepEachSendersOrderOnTheRelay) {
    constexpr int kEach = 150;
    RelayThread relay(dir_ / "_relay_", LXRelayLimits::fromSettings(), relayContext());
    ASSERT_TRUE(relay.ok());
    Ref<LXUser> ota = user("Ota Hlavac/Sales/Acme-3.5-3");
    Holder otaKey = acme_.member("3.5-3");
    // Nobody posts to the two senders, so they can share one delegate although their cycles run at
    // the same time.
    Ref<RecordingDelegate> unused = RecordingDelegate::alloc();
    std::vector<Ref<LXTransceiver>> senders = {
        transceiver(jan_, janKey_, acme_.authorities(), unused),
        transceiver(ota, otaKey, acme_.authorities(), unused)};
    for (size_t s = 0; s < senders.size(); ++s)
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(senders[s]
                            ->post_to(delta(std::to_string(s) + ":" + std::to_string(i),
                                            s == 0 ? jan_.get() : ota.get(), nullptr),
                                      eva_)
                            .ok());
    // Sized before the threads start. Each thread writes its own element, so no lock is needed,
    // and the values are read after the joins.
    std::vector<uint32_t> sent(senders.size());
    std::vector<std::thread> cycles;
    for (size_t s = 0; s < senders.size(); ++s)
        cycles.emplace_back([&, s] {
            // Each thread needs an autorelease pool of its own, as the test's pool does not serve
            // other threads.
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            sent[s] = senders[s]->checkWithPort_host(relay.port(), S("127.0.0.1")).sent;
        });
    for (std::thread& t : cycles)
        t.join();
    EXPECT_EQ(sent, (std::vector<uint32_t>{kEach, kEach}));

    Ref<RecordingDelegate> evaInbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> eva = transceiver(eva_, evaKey_, acme_.authorities(), evaInbox);
    (void)eva->checkWithPort_host(relay.port(), S("127.0.0.1"));
    std::vector<std::string> got = labels(evaInbox->received());
    // Together with the check below, 300 deltas mean that each arrived once: both senders' numbers
    // must run from 0 without a gap or repeat.
    ASSERT_EQ(got.size(), size_t{2 * kEach});
    std::vector<int> next(senders.size(), 0);
    for (const std::string& label : got) {
        // A label such as "1:42" gives sender 1 and number 42. How the two senders' deltas
        // interleave is left open; only the order within each is checked.
        size_t s = std::stoul(label.substr(0, label.find(':')));
        int i = std::stoi(label.substr(label.find(':') + 1));
        ASSERT_LT(s, next.size());
        EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
        // Goes on from the number that came, not from the expected one, so a single gap is
        // reported once: after 4 and 6, the next one expected is 7.
        next[s] = i + 1;
    }
}
