// The transceiver's cycle against a real relay on loopback: queued deltas
// go out oldest first, incoming ones reach the pool's delegate, refusals and
// unknown pools leave them on the relay, and posting never waits for a cycle.
#include "SyncTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSUnarchiver.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXTransceiver.h"
#include "ui/QtGuiThread.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <future>

using namespace synctest;

namespace {

// Jan posts and Eva receives, each with an inbox of their own, so a delta that reached the wrong
// delegate would show.
class TransceiverTest : public ::testing::Test {
protected:
    // The cycle's chatter is what these tests read. Deltas are applied
    // through the toolkit's graphical thread, as the client has them.
    void SetUp() override {
        SetLogThreshold(LogLevel::debug);
        // The dispatcher is static and applies to every transceiver, so a test that needs another
        // one has to set it after this.
        LXTransceiver::setDispatcher(&QtGuiThread::now);
    }
    void TearDown() override {
        // Both settings outlive the fixture and are put back, or they would leak into the tests
        // that follow in the same process.
        LXTransceiver::setDispatcher(nullptr);
        SetLogThreshold(LogLevel::info);
    }
    // A transceiver acting for who, on its own queue, with the pool
    // "TRBk9d" delivered to delegate.
    Ref<LXTransceiver> transceiver(LXUser* who, const std::string& queue,
                                   RecordingDelegate* delegate) {
        // Queues live in the test's own directory, so no posts are left over from another test.
        // Without a delegate no pool is registered, which is how the tests get a receiver that
        // does not know the pool.
        Ref<LXTransceiver> t = LXTransceiver::alloc()->initWithQueueName(S(dir_ / queue));
        t->setUser(who);
        if (delegate) {
            // The name has to match the one delta() uses, or the deltas count as belonging to an
            // unregistered pool.
            Ref<LXPool> pool = LXPool::poolWithName(S("TRBk9d"));
            pool->setDelegate(delegate);
            t->registerPool(pool);
        }
        return t;
    }
    static std::vector<std::string> labels(const std::vector<Ref<LXDelta>>& deltas) {
        std::vector<std::string> out;
        for (const auto& d : deltas)
            out.push_back(labelOf(d));
        return out;
    }
    TempDir dir_;
    Ref<LXUser> jan_ = user("Jan Novak/Sales/Acme-1.5-1");
    // The tail of this text, "2.5-2", is the unique id under which the relay counts what waits for
    // her.
    Ref<LXUser> eva_ = user("Eva Dvorak/IT/Acme-2.5-2");
    Ref<RecordingDelegate> janInbox_ = RecordingDelegate::alloc();
    Ref<RecordingDelegate> evaInbox_ = RecordingDelegate::alloc();
};

TEST_F(TransceiverTest, QueueFilledWhileTheRelayIsDownGoesOutInOneCycle) {
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    // The deltas are built without an addressee; post_to supplies it, as the last check on the
    // received delta shows.
    for (const char* label : {"one", "two", "three"})
        ASSERT_TRUE(sender->post_to(delta(label, jan_, nullptr), eva_));

    // Nobody listens on this port yet.
    Ref<LXSocket> probe = LXSocket::socket();
    // Binding and closing finds a port that nobody listens on. It is kept, because the relay is
    // started on the same number afterwards.
    ASSERT_TRUE(probe->bindToPort(0));
    uint16_t port = probe->localPort();
    probe->close();
    LXTransceiver::CycleResult down = sender->checkWithPort_host(port, S("127.0.0.1"));
    // Sending and receiving report separately whether they reached the relay. Here neither does,
    // and the queue must keep all three.
    EXPECT_FALSE(down.sendReached);
    EXPECT_FALSE(down.receiveReached);
    EXPECT_EQ(sender->queuedCount(), 3u);

    Ref<LXRelay> relay = LXRelay::alloc()->initWithContainerName(S(dir_ / "_relay_"));
    ASSERT_TRUE(relay->bindToPort(port));
    // serve() holds its thread until the relay is stopped, so it gets one of its own, with an
    // autorelease pool for that thread.
    std::thread serving([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        relay->serve();
    });
    testing::internal::CaptureStdout();
    LXTransceiver::CycleResult up = sender->checkWithPort_host(port, S("127.0.0.1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(up.sent, 3u);
    EXPECT_EQ(sender->queuedCount(), 0u);
    // The growing positions in the log show the order of sending: the oldest delta first.
    size_t one = log.find("sending delta 1"), two = log.find("sending delta 2"),
           three = log.find("sending delta 3");
    EXPECT_NE(one, std::string::npos) << log;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_NE(log.find("checking deltas - to be sent: 3"), std::string::npos);

    // The receiver has its own queue and shares nothing with the sender but the relay, so what it
    // gets has travelled over the wire.
    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    LXTransceiver::CycleResult got = receiver->checkWithPort_host(port, S("127.0.0.1"));
    EXPECT_EQ(got.received, 3u);
    EXPECT_EQ(labels(evaInbox_->received()), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(evaInbox_->received()[0]->addressee()->isEqual(eva_));
    // The stop has to come before the join, which would otherwise wait for a serve() that goes on.
    relay->stop();
    serving.join();
}

TEST_F(TransceiverTest, RefusedDeltaComesBackAndBlocksThoseBehindIt) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    for (const char* label : {"a", "b"})
        ASSERT_TRUE(sender->post_to(delta(label, jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    // The delegate records each delta before it answers, so a refused one still appears in its
    // list.
    evaInbox_->setAnswer(false);
    testing::internal::CaptureStdout();
    LXTransceiver::CycleResult refused = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused.refused);
    EXPECT_NE(log.find("delegate has refused to process delta"), std::string::npos);
    EXPECT_NE(log.find("should get 2 delta(s)"), std::string::npos);
    // The relay had announced two deltas, but the first refusal ends the fetch. "b" is not offered
    // out of turn, and both stay on the relay.
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 2u);

    evaInbox_->setAnswer(true);
    receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    // "a" appears twice, once refused and once accepted in the next cycle, and "b" only after it.
    EXPECT_EQ(labels(evaInbox_->received()), (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(TransceiverTest, UnknownPoolStaysOnTheRelayUntilRegistered) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(sender->post_to(delta("a", jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    // A null delegate leaves the pool unregistered. No keeper is set either, so the delta cannot
    // be put aside and has to stay on the relay.
    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", nullptr);
    testing::internal::CaptureStdout();
    receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("pool not registered: workspace pool"), std::string::npos) << log;
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 1u);

    Ref<LXPool> pool = LXPool::poolWithName(S("TRBk9d"));
    pool->setDelegate(evaInbox_);
    // Registering the pool on the same transceiver is enough; the next cycle fetches the delta
    // that was left.
    receiver->registerPool(pool);
    EXPECT_EQ(receiver->checkWithPort_host(relay.port(), S("127.0.0.1")).received, 1u);
}

// With a keeper, what no pool can take is kept aside and acknowledged: the
// deltas behind it arrive in the same cycle.
struct Kept {
    // The three lists grow together, one entry for each call, so the same index describes the same
    // delta.
    std::vector<std::string> reasons;
    std::vector<std::string> raw;
    std::vector<bool> decoded;
    // The returned function writes into this object, which therefore has to outlive every cycle
    // that may call it. Its result tells the transceiver whether the delta was kept: with true it
    // is acknowledged and the fetch goes on, with false it stays on the relay.
    LXTransceiver::Undeliverable keeper(bool keeps) {
        return [this, keeps](NSData* bytes, LXDelta* d, const std::string& reason) {
            reasons.push_back(reason);
            // The bytes are copied because the checks run after the cycle that supplied them.
            raw.push_back(bytes ? std::string(bytes->view()) : std::string());
            // d is null when the bytes did not decode, and set when only the pool was unknown.
            decoded.push_back(d != nullptr);
            return keeps;
        };
    }
};

TEST_F(TransceiverTest, ADeltaOfAnUnknownPoolIsKeptAsideAndThoseBehindItArrive) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    Ref<LXDelta> stranger = delta("stranger", jan_, nullptr);
    Ref<LXDelta> foreign = LXDelta::deltaWithPool_sender_contents(
        LXPool::poolWithName(S("Elsewhere")), jan_, stranger->contents());
    // Posted first, so that the delta of the unknown pool stands in front of the good one and
    // would block it if it were not put aside.
    ASSERT_TRUE(sender->post_to(foreign, eva_));
    ASSERT_TRUE(sender->post_to(delta("behind", jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    Kept kept;
    receiver->setUndeliverable(kept.keeper(true));
    LXTransceiver::CycleResult r = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    // A delta put aside has its own count: it is neither received nor does it mark the cycle as
    // refused.
    EXPECT_EQ(r.keptAside, 1u);
    EXPECT_EQ(r.received, 1u);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(labels(evaInbox_->received()), (std::vector<std::string>{"behind"}));
    ASSERT_EQ(kept.reasons.size(), 1u);
    EXPECT_EQ(kept.reasons[0], "pool not registered: Elsewhere");
    // The bytes as they came: they decode to the delta again.
    Ref<NSObject> back = NSUnarchiver::unarchiveObjectWithData(
        NSData::dataWithBytes_length(kept.raw[0].data(), kept.raw[0].size()));
    ASSERT_TRUE(as<LXDelta>(back.get()));
    EXPECT_EQ(as<LXDelta>(back.get())->pool()->poolName()->stdString(), "Elsewhere");
    // Both were acknowledged: the next fetch finds nothing.
    EXPECT_EQ(receiver->checkWithPort_host(relay.port(), S("127.0.0.1")).waiting, 0u);
    // The keeper was not called again, so the kept delta did not come a second time.
    EXPECT_EQ(kept.reasons.size(), 1u);
}

TEST_F(TransceiverTest, AnUndecodableDeltaIsKeptAsideUnlessTheKeeperCannot) {
    for (bool keeps : {true, false}) {
        // The fake relay has the relay key, so the data it sends deciphers properly at the client
        // and only the content is wrong.
        Ref<LXSocket> server = LXSocket::socketWithEncryptionKey(Settings::relayKey());
        ASSERT_TRUE(server->bindToPort(0));
        ASSERT_TRUE(server->listen(4));
        // Collects what the client answers to each delta: 1 acknowledges it, 0 leaves it. Only the
        // fake's thread writes here, and the test reads it after the join.
        std::vector<int32_t> answers;
        std::thread fake([&] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            // The fetch (nothing is queued), from a relay that fetches one by
            // one: it closes on a fetch in one go.
            Ref<LXSocket> c;
            // The client opens with another kind of request and falls back when the connection is
            // closed. The loop turns such requests away until one starts with 2, the fetch that
            // takes an answer after each delta.
            for (;;) {
                // Closed before the next is awaited, so the client hears it
                // at once rather than at its timeout.
                if (c) c->close();
                c = server->accept();
                if (!c) return;
                c->setTimeoutSeconds(5);
                if (c->readInt() == 2) break;
            }
            (void)c->readString();
            (void)c->readString();
            // Two deltas are announced, the broken one first, so the second shows whether the
            // client gets past it.
            c->sendInt(2);
            const char junk[] = "no archive at all";
            // The size leaves out the array's closing zero, so 17 bytes are sent and the kept
            // bytes compare equal to the plain text.
            c->sendData(NSData::dataWithBytes_length(junk, sizeof junk - 1));
            answers.push_back(c->readInt());
            // After an answer other than 1 the client ends its fetch, so the second delta is not
            // sent.
            if (answers.back() != 1) return;
            c->sendObject(delta("after", jan_, eva_));
            answers.push_back(c->readInt());
        });
        Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
        Kept kept;
        receiver->setUndeliverable(kept.keeper(keeps));
        LXTransceiver::CycleResult r =
            receiver->checkWithPort_host(server->localPort(), S("127.0.0.1"));
        // The join comes before the checks because the thread fills answers.
        fake.join();
        ASSERT_EQ(kept.reasons.size(), 1u);
        EXPECT_EQ(kept.reasons[0], "the delta does not decode");
        EXPECT_EQ(kept.raw[0], "no archive at all");
        EXPECT_FALSE(kept.decoded[0]);
        if (keeps) {
            EXPECT_EQ(answers, (std::vector<int32_t>{1, 1}));
            EXPECT_EQ(r.keptAside, 1u);
            EXPECT_EQ(r.received, 1u);
        } else {
            // Not kept: it stays on the relay, unacknowledged, as before.
            EXPECT_EQ(answers, (std::vector<int32_t>{0}));
            EXPECT_EQ(r.keptAside, 0u);
            EXPECT_EQ(r.received, 0u);
        }
    }
    // The inbox serves both rounds. "after" arrived once, in the round with a willing keeper, and
    // the broken delta never reached the delegate.
    EXPECT_EQ(labels(evaInbox_->received()), (std::vector<std::string>{"after"}));
}

TEST_F(TransceiverTest, PostingDuringACycleDoesNotWaitForIt) {
    Ref<LXTransceiver> t = transceiver(jan_, "jan_deltas", janInbox_);
    // The lock stays held until the post has finished; a post that needed it could not become
    // ready.
    t->lock(); // as a running cycle holds it
    // launch::async forces a thread of its own. A deferred call would run only at get(), and the
    // wait below would report it as deferred.
    auto posted = std::async(std::launch::async, [&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        return t->post_to(delta("a", jan_, nullptr), eva_);
    });
    // Ten seconds is only the limit for a failing run; wait_for returns as soon as the post is
    // done.
    EXPECT_EQ(posted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(posted.get());
    t->unlock();
    EXPECT_EQ(t->queuedCount(), 1u);
}

TEST_F(TransceiverTest, RunLoopWithoutUserDoesNotStart) {
    Ref<LXTransceiver> t = LXTransceiver::alloc()->initWithQueueName(S(dir_ / "q"));
    testing::internal::CaptureStdout();
    // Without a user the loop returns at once, so port 1 is not expected to answer. Reaching the
    // next line is part of the test.
    t->runWithPort_host(1, S("127.0.0.1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("not user has been assigned to the transceiver"), std::string::npos);
}

TEST_F(TransceiverTest, RunLoopWithAPastLifetimeRunsOneCycle) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(sender->post_to(delta("a", jan_, nullptr), eva_));
    // The lifetime ended a second ago, yet the delta still goes out: the loop runs a cycle before
    // the expired lifetime ends it.
    sender->setLifetime(NSDate::date()->addTimeInterval(-1));
    auto started = std::chrono::steady_clock::now();
    sender->runWithPort_host(relay.port(), S("127.0.0.1"));
    // One cycle, then it ends instead of pausing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(sender->queuedCount(), 0u);
    // The delta left the queue and waits on the relay, so the single cycle was a complete one.
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 1u);
}

TEST_F(TransceiverTest, WaitUntilIdleWaitsForTheRunningCycle) {
    Ref<LXTransceiver> t = transceiver(jan_, "jan_deltas", janInbox_);
    // With nobody holding the cycle lock, a wait of zero seconds succeeds at once.
    EXPECT_TRUE(t->waitUntilIdle(0));
    std::atomic<bool> release{false};
    // The lock is held in another thread, as the wait has to be for a cycle that is not the
    // caller's own.
    std::thread cycle([&] { // holds the cycle lock as a running cycle does
        t->lock();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        t->unlock();
    });
    // Gives the thread time to take the lock; before that the transceiver would still look idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait gives up after a tenth of a second, while the lock is still held.
    EXPECT_FALSE(t->waitUntilIdle(0.1));
    release = true;
    // The thread looks at release every 5 ms, so this returns soon after it was set, far below the
    // ten seconds allowed.
    EXPECT_TRUE(t->waitUntilIdle(10));
    cycle.join();
}

TEST_F(TransceiverTest, StopEndsTheLoopDuringItsPause) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> t = transceiver(jan_, "jan_deltas", janInbox_);
    auto started = std::chrono::steady_clock::now();
    std::thread running([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        t->runWithPort_host(relay.port(), S("127.0.0.1"));
    });
    // Leaves time for the first cycle to finish, so that the stop meets the loop in its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t->stop();
    running.join();
    // The loop has to end by being woken, not by sitting out its pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// A relay that answers nonsense: the cycle ends, nothing is lost from the
// queue, nothing reaches the delegate.
TEST_F(TransceiverTest, AHostileRelayNeitherCrashesTheCycleNorEmptiesTheQueue) {
    Ref<LXTransceiver> t = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(t->post_to(delta("keep", jan_, nullptr), eva_));
    // Each row goes out on both connections, so its first four bytes are read once as the answer
    // to the post and once as the count of the fetch. {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F} thus
    // announces three deltas, the first of 2147483632 bytes. The last row accepts the post, then
    // announces one delta of nine bytes and delivers two.
    const std::vector<std::vector<uint8_t>> answers = {
        {},                                               // closes at once
        {0, 0, 0, 0},                                     // post refused; fetch: nothing
        {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}, // huge counts
        {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F},             // a delta of 2 GiB announced
        {2, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4},             // a delta that is no archive
        {1, 0, 0, 0, 9, 0, 0, 0, 'L', 'X'},               // cut short
    };
    for (const auto& answer : answers) {
        Ref<LXSocket> server = LXSocket::socket();
        ASSERT_TRUE(server->bindToPort(0));
        ASSERT_TRUE(server->listen(4));
        std::thread fake([&] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            for (int i = 0; i < 2; ++i) { // the post's connection, then the fetch's
                Ref<LXSocket> c = server->accept();
                if (!c) return;
                c->setTimeoutSeconds(5);
                (void)c->readInt();
                (void)c->readString();
                // The bytes go out exactly as listed, with no length put in front, so each row
                // controls what the client reads.
                if (!answer.empty()) (void)c->sendBytes_length(answer.data(), answer.size());
            }
            // A connection after those (a fetch one by one) is refused at once.
            server->close();
        });
        LXTransceiver::CycleResult r = t->checkWithPort_host(server->localPort(), S("127.0.0.1"));
        fake.join();
        // Only an answer of 1 counts as sent: a row must start with 1 and a zero byte, which the
        // last one alone does.
        EXPECT_EQ(r.sent, answer.size() >= 4 && answer[0] == 1 && !answer[1] ? 1u : 0u);
        EXPECT_EQ(r.received, 0u);
        if (r.sent) {
            // The accepted delta has rightly left the queue. Another takes its place, so the check
            // below can expect one for every row.
            ASSERT_TRUE(t->post_to(delta("keep", jan_, nullptr), eva_));
        }
        EXPECT_EQ(t->queuedCount(), 1u);
    }
    EXPECT_TRUE(janInbox_->received().empty());
}

// With an event loop running, the delegate runs on the loop's thread and
// the cycle waits for its answer.
TEST_F(TransceiverTest, IncomingDeltasAreAppliedOnTheEventLoopThread) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(sender->post_to(delta("a", jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "sync_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    LXTransceiver::CycleResult result;
    std::thread cycle;
    // The timer fires only once exec() is running, so the flag is set when the loop really can
    // take calls, and the cycle starts after that.
    QTimer::singleShot(0, [&] {
        QtGuiThread::setLoopRunning(true);
        cycle = std::thread([&] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            result = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
            // The cycle's thread must not end the loop directly; the queued call runs quit on the
            // application's own thread.
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
    });
    QTimer::singleShot(20000, [] { QCoreApplication::quit(); }); // bounded
    app.exec();
    // The flag is static and would otherwise still claim a running loop in later tests.
    QtGuiThread::setLoopRunning(false);
    // The join comes before the checks, since the cycle's thread writes result.
    cycle.join();
    EXPECT_EQ(result.received, 1u);
    ASSERT_EQ(evaInbox_->threads().size(), 1u);
    // This is the thread that ran exec(), not the one that ran the cycle.
    EXPECT_EQ(evaInbox_->threads()[0], std::this_thread::get_id());
}

// After the application's loop has ended (the client is closing) a fetched
// delta is not applied from the transceiver thread: it stays on the relay.
TEST_F(TransceiverTest, DeltasWaitOnTheRelayOnceTheEventLoopHasEnded) {
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(sender->post_to(delta("a", jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    int argc = 1;
    char name[] = "sync_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The application exists but its loop does not run, as when a client is closing. The
    // dispatcher from SetUp is still in place, so the cycle has to hand the delta over and finds
    // nobody to take it.
    QtGuiThread::setLoopRunning(false);
    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    LXTransceiver::CycleResult result;
    testing::internal::CaptureStdout();
    std::thread cycle([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        result = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    });
    cycle.join();
    std::string log = testing::internal::GetCapturedStdout();
    // The cycle reports this like a refusal by the delegate, though the delegate was never called.
    EXPECT_TRUE(result.refused);
    EXPECT_TRUE(evaInbox_->received().empty());
    EXPECT_EQ(relay.relay()->waitingFor(S("2.5-2")), 1u);
    EXPECT_NE(log.find("event loop not running: delta left on the relay"), std::string::npos)
        << log;
}

// A program of the wire alone sets no dispatcher: the thread running the
// cycle applies what it fetches, even beside a Qt application.
TEST_F(TransceiverTest, WithoutADispatcherTheCycleThreadAppliesIncomingDeltas) {
    // Takes back the dispatcher that SetUp installed. Otherwise the setting is that of the test
    // before, so the different outcome comes from the dispatcher alone.
    LXTransceiver::setDispatcher(nullptr);
    RelayThread relay(dir_ / "_relay_");
    Ref<LXTransceiver> sender = transceiver(jan_, "jan_deltas", janInbox_);
    ASSERT_TRUE(sender->post_to(delta("a", jan_, nullptr), eva_));
    sender->checkWithPort_host(relay.port(), S("127.0.0.1"));

    int argc = 1;
    char name[] = "sync_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtGuiThread::setLoopRunning(false);
    Ref<LXTransceiver> receiver = transceiver(eva_, "eva_deltas", evaInbox_);
    LXTransceiver::CycleResult result;
    std::thread::id cycleThread;
    std::thread cycle([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        // Noted inside the thread, because a std::thread no longer gives its id once it has been
        // joined.
        cycleThread = std::this_thread::get_id();
        result = receiver->checkWithPort_host(relay.port(), S("127.0.0.1"));
    });
    cycle.join();
    EXPECT_EQ(result.received, 1u);
    EXPECT_FALSE(result.refused);
    ASSERT_EQ(evaInbox_->threads().size(), 1u);
    // The delegate ran on the cycle's own thread, although a Qt application existed on another.
    EXPECT_EQ(evaInbox_->threads()[0], cycleThread);
}

} // namespace
