// Posts that reach the relay together are stored together: all or none
// answered 1, in arrival order per addressee; a receiver applies a fetch in
// one go and acknowledges only what it durably processed.
#include "SyncTestSupport.h"

#include "fixtures/WriteFailure.h"
#include "sync/LXTransceiver.h"

#include <map>
#include <set>

using namespace synctest;

namespace {

class GroupCommitTest : public ::testing::Test {
protected:
    std::string store() const { return dir_ / "_relay_"; }
    TempDir dir_;
    Ref<LXUser> jan_ = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva_ = user("Eva Dvorak/IT/Acme-2.5-2");
};

// Clients that sent their whole post before the relay serves its first
// round: that round reads them all and stores them as one group.
TEST_F(GroupCommitTest, APostGroupIsAnsweredOnlyOnceDurableAndNeverWhenTheSyncFails) {
    const std::vector<std::string> labels = {"g0", "g1", "g2", "g3", "g4", "g5"};
    for (bool writesFail : {true, false}) {
        SCOPED_TRACE(writesFail ? "writes fail" : "writes succeed");
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        Ref<LXRelay> relay = LXRelay::alloc()->initWithContainerName(S(store()));
        ASSERT_TRUE(relay->bindToPort(0));
        std::vector<Ref<LXSocket>> clients;
        for (const std::string& label : labels) {
            Ref<LXSocket> s = connectRelay(relay->port());
            ASSERT_TRUE(s);
            Ref<LXDelta> d = delta(label, jan_, eva_);
            s->sendInt(1);
            s->sendString(d->addressee()->uniqueId());
            s->sendObject(d);
            clients.push_back(s);
        }
        std::vector<int32_t> answers;
        {
            std::optional<qelfixture::WriteFailure> failure;
            if (writesFail) failure.emplace();
            std::thread serving([&] {
                Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
                relay->serve();
            });
            for (const Ref<LXSocket>& s : clients) {
                answers.push_back(s->readInt());
                s->close();
            }
            relay->stop();
            serving.join();
        }
        relay = nullptr; // closes its container
        // What a restarted relay finds is what was acknowledged.
        RelayThread restarted(store());
        ASSERT_TRUE(restarted.ok());
        std::vector<std::string> fetched = fetchAll(restarted.port(), "2.5-2");
        if (writesFail) {
            EXPECT_EQ(answers, std::vector<int32_t>(labels.size(), 0));
            EXPECT_TRUE(fetched.empty());
        } else {
            EXPECT_EQ(answers, std::vector<int32_t>(labels.size(), 1));
            EXPECT_EQ(fetched, labels); // in arrival order
        }
    }
}

TEST_F(GroupCommitTest, ConcurrentPostersKeepTheirOrderPerAddressee) {
    RelayThread relay(store());
    ASSERT_TRUE(relay.ok());
    constexpr int kPosters = 6, kEach = 15;
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            Ref<LXUser> from = user("Poster/" + std::to_string(p) + "-9." + std::to_string(p));
            for (int i = 0; i < kEach; ++i) {
                Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
                std::string label = std::to_string(p) + ":" + std::to_string(i);
                if (post(relay.port(), delta(label, from, eva_)) == 1) ++acknowledged;
            }
        });
    for (std::thread& t : posters)
        t.join();
    ASSERT_EQ(acknowledged.load(), kPosters * kEach);
    std::vector<std::string> fetched = fetchAll(relay.port(), "2.5-2");
    ASSERT_EQ(fetched.size(), static_cast<size_t>(kPosters * kEach));
    std::map<int, int> next; // per poster, the number expected next
    for (const std::string& label : fetched) {
        int p = std::stoi(label.substr(0, label.find(':')));
        int i = std::stoi(label.substr(label.find(':') + 1));
        EXPECT_EQ(i, next[p]) << "poster " << p << " out of order";
        next[p] = i + 1;
    }
}

// What the relay announces for Eva, acknowledging nothing.
int32_t waiting(uint16_t port) {
    Ref<LXSocket> s = connectRelay(port);
    if (!s) return -1;
    s->sendInt(2);
    s->sendString(S("2.5-2"));
    s->sendString(NSSTR("dummy_group"));
    return s->readInt();
}

TEST_F(GroupCommitTest, AReceiverThatStopsInsideAFetchLeavesTheRestOnTheRelay) {
    RelayThread relay(store());
    ASSERT_TRUE(relay.ok());
    for (const char* label : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(post(relay.port(), delta(label, jan_, eva_)), 1);
    Ref<RecordingDelegate> inbox = RecordingDelegate::alloc();
    Ref<LXTransceiver> receiver =
        LXTransceiver::alloc()->initWithQueueName(S(dir_ / "eva_deltas"));
    receiver->setUser(eva_);
    Ref<LXPool> pool = LXPool::poolWithName(S("TRBk9d"));
    pool->setDelegate(inbox);
    receiver->registerPool(pool);

    inbox->refuseLabel("c");
    LXTransceiver::CycleResult first = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    EXPECT_TRUE(first.refused);
    EXPECT_EQ(first.received, 2u);
    // Processed and durable: gone; the refused one and those behind it wait.
    // (A second fetch for her waits for the first to be answered.)
    EXPECT_EQ(waiting(relay.port()), 3);

    inbox->refuseLabel("");
    LXTransceiver::CycleResult second =
        receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    EXPECT_EQ(second.received, 3u);
    EXPECT_EQ(waiting(relay.port()), 0);
    std::vector<std::string> seen;
    for (const Ref<LXDelta>& d : inbox->received())
        seen.push_back(labelOf(d));
    // "c" was offered twice and accepted once; nothing else came again.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "c", "d", "e"}));
}

} // namespace
