// LXTransceiver: the client side of the relay exchange, one per process.
//
// Local code queues deltas (post:to:); the run loop wakes every five
// seconds, posts each queued delta to the relay (oldest first, removed only
// once the relay answered 1), then fetches the deltas waiting for this user
// and hands each to its pool's delegate (processDelta:), answering 1 only
// when the delegate accepted it. A relay that fetches in one go sends what
// waits at once: the deltas are applied in one store batch (LXStoreBatch)
// and answered together once that is on disk, up to the first refused; the
// rest stay on the relay. The removals from the queue of one cycle's sent
// deltas are made durable together too (a crash before may send one again;
// the receiver knows it by its identity).
//
// Two protocols. With credentials (setCredentials: the user's certificate
// and key and the pool's authority) it speaks the secure one: one TLS 1.3
// connection per cycle carries every post and the fetch, the relay's
// certificate must chain to the pool's authority and name the relay's
// host, and the next cycle resumes the TLS session. There posts go in
// windows (LXRelay::kPostInWindow): up to kWindowPosts of the oldest are
// written at once, the next window before the answers to the one before
// are read (so the relay stores one while the next comes), and each delta
// leaves the queue only on its own answer 1. A refusal, or an answer that
// never comes, leaves it and every one behind it queued for the next cycle
// (the relay stores nothing behind a refused post of a window, so order is
// kept; one it stored whose answer was lost goes again, and the receiver
// knows it by its identity). A relay that ends the connection at the first
// post of a window without answering is taken for one that does not know
// windows: posts then go one by one for the rest of the process.
//
// Without credentials, or when the relay's text (transceiver.txt) says
// "written" after the host, the written protocol: one connection per
// delta, nothing authenticated. The text is "HOST[:PORT] [written]"; a port
// there takes the place of the one the run loop was given.
//
// Threads: post:to: may be called on any thread and takes only the short
// queue lock (around the "_deltas_" container); it never waits for a cycle
// or for the network. A cycle holds the cycle lock (lock/unlock) so cycles
// never overlap. Incoming deltas are applied where the process's dispatcher
// runs them: the client's carries them to the graphical thread while an
// event loop runs (the caller waits for the answer) and declines once the
// loop has ended, so they are refused (left on the relay); without one they
// are applied on the thread running the cycle. The dispatcher, pools, the
// user and the keeper of undeliverable deltas are set before the run loop
// starts.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"
#include "sync/LXCredentials.h"
#include "sync/LXTLSContext.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class LXDelta;
class LXDeltaRepository;
class LXPool;
class LXSocket;
class LXUser;
class NSData;
class NSDate;
class NSLock;
class NSMutableDictionary;
class NSString;

class LXTransceiver : public NSObject {
    QEL_CLASS(LXTransceiver, NSObject)
public:
    // Seconds between two cycles of the run loop.
    static constexpr double kPause = 5.0;
    // Posts written before their answers are read (the secure protocol): at
    // most so many, and no more once so many bytes went. Not more than the
    // relay reads of a connection in one round (LXRelay::kRoundPosts).
    static constexpr size_t kWindowPosts = 64;
    static constexpr size_t kWindowBytes = 1 << 20;
    // Windows written before the oldest one's answers are read.
    static constexpr size_t kWindowsUnanswered = 2;

    LXTransceiver();
    ~LXTransceiver() override;

    // The process's transceiver, made on first use (its queue is the
    // container "_deltas_" of the working directory at that moment).
    static LXTransceiver* defaultTransceiver();
    // A transceiver of its own on the queue container of that name (tests,
    // tools); init uses "_deltas_".
    Ref<LXTransceiver> init();
    Ref<LXTransceiver> initWithQueueName(NSString* name);

    // Registers the pool under its name; a later pool of that name replaces
    // the earlier one.
    void registerPool(LXPool* pool);
    LXPool* poolNamed(NSString* name);
    void setUser(LXUser* user);
    LXUser* user() const { return user_.get(); }
    // The secure protocol's credentials; set before the run loop starts.
    void setCredentials(const LXCredentials& credentials);
    const LXCredentials& credentials() const { return credentials_; }

    // The relay's text (transceiver.txt) read: the host, a port (0: none
    // named) and whether it asks for the written protocol.
    static constexpr const char* kWrittenWord = "written";
    struct RelayAddress {
        std::string host;
        uint16_t port = 0;
        bool written = false;
    };
    static RelayAddress relayAddressOf(NSString* text);

    // Takes an incoming unit no pool can process: its bytes as received
    // (deciphered), the delta when they decoded, the reason in words. True
    // once it has kept them durably: the relay may then forget the delta and
    // the ones behind it come. Asked where deltas are applied.
    using Undeliverable =
        std::function<bool(NSData* raw, LXDelta* delta, const std::string& reason)>;
    // Without a keeper such a unit stays on the relay and ends the cycle's
    // receiving.
    void setUndeliverable(Undeliverable keeper);

    // Runs work where incoming deltas may be applied and answers true once it
    // has run; false, with nothing done, when it cannot run now. One per
    // process, set by the layer that owns the threads (the workspace over
    // the toolkit); the default runs the work at once.
    using Dispatcher = std::function<bool(const std::function<void()>& work)>;
    static void setDispatcher(Dispatcher dispatcher);

    // Sets the delta's addressee and stores it in the queue, durably; returns
    // at once. Fails (one log line), with the cause, when the queue could
    // not store it.
    [[nodiscard]] Status post_to(LXDelta* delta, LXUser* user);
    // post_to of each delta in order, under one hold of the queue lock; the
    // parts a delta shares with the next ones (one change's record for its
    // addressees) are archived once. Within a store batch the deltas are
    // archived side by side and written at once. The first failure stops
    // the rest, with its cause.
    struct Posting {
        Ref<LXDelta> delta;
        Ref<LXUser> user;
        std::vector<NSObject*> shared; // retained by the delta's contents
    };
    [[nodiscard]] Status postAll(const std::vector<Posting>& postings);
    // Deltas waiting to be sent.
    uint32_t queuedCount();
    // Holds the short queue lock until releaseQueue: meanwhile nothing
    // queued is taken for sending (a cycle waits), while the holding
    // thread's own posts go on. For a batch of stores that must be on disk
    // before any of its deltas leaves; the holder must not wait for a cycle.
    void holdQueue();
    void releaseQueue();

    // The cycle lock.
    void lock();
    void unlock();

    // Run loops: against "127.0.0.1", against host, or against host and
    // port; each cycle inside its own autorelease pool, 5 s apart. Without a
    // user logs "not user has been assigned to the transceiver" and returns.
    // Without a lifetime they end only when stop() is called.
    void run();
    void runUntilDate(NSDate* date);
    // The date after which the run loop ends once its cycle is over;
    // nothing runs for ever.
    void setLifetime(NSDate* date);
    void runWithHost(NSString* host);
    void runWithPort_host(uint16_t port, NSString* host);
    // Told what each cycle of the run loop did, on the transceiver's thread
    // (set before the loop starts): how the program shows the user that the
    // relay refused it (CycleResult::failure).
    struct CycleResult;
    using CycleObserver = std::function<void(const CycleResult&)>;
    void setCycleObserver(CycleObserver observer);
    // Ends a running loop after its current cycle (also wakes its pause).
    void stop();
    // Waits up to the seconds until no cycle runs; true when none does (a
    // closing program calls it after stop(), once its event loop has ended,
    // so a cycle waiting for the graphical thread has had its answer).
    [[nodiscard]] bool waitUntilIdle(double seconds);

    // What one cycle did, for tools that report it.
    struct CycleResult {
        uint32_t sent = 0;           // deltas the relay acknowledged
        uint32_t received = 0;       // deltas processed and acknowledged
        uint32_t waiting = 0;        // what the relay announced for this user
        bool sendReached = true;     // every send connection could be opened
        bool receiveReached = false; // the fetch connection was opened
        bool refused = false;        // the delegate refused a delta or a pool was unknown
        uint32_t keptAside = 0;      // undecodable or of an unknown pool, kept by the keeper
        bool secure = false;         // the secure protocol was spoken
        bool resumed = false;        // its TLS session was resumed
        // Why the relay could not be reached or refused us, in words.
        std::string failure;
    };
    // One cycle against host and port.
    CycleResult checkWithPort_host(uint16_t port, NSString* host);

    LXDeltaRepository* deltaRepository() const { return deltaRepository_.get(); }
    NSDate* lifetime() const { return lifetime_.get(); }

private:
    // The connection for the next request: a new one of the written
    // protocol, or the cycle's secure one (opened on first use); nothing
    // (the cause in result) when the relay cannot be reached.
    Ref<LXSocket> connectionFor(uint16_t port, NSString* host, CycleResult* result);
    Ref<LXSocket> connectSecure(uint16_t port, NSString* host, CycleResult* result);
    // A request left unfinished: the secure connection cannot go on.
    void dropConnection();
    // Reads the relay's greeting before the first answer of a secure
    // connection; false (the cause in result, the connection dropped) when
    // the relay refused us.
    bool greeted(LXSocket* relay, CycleResult* result);
    void sendQueued(uint16_t port, NSString* host, CycleResult* result);
    // The secure protocol: writes windows of the oldest queued deltas, up
    // to kWindowsUnanswered ahead of their answers, and reads the answers in
    // order until the queue is empty or one is not 1.
    void sendWindows(uint16_t port, NSString* host, CycleResult* result);
    // Writes the oldest queued deltas after the id (up to kWindowPosts and
    // about kWindowBytes) in one transfer; their ids. more: false once
    // nothing more waits.
    std::vector<int32_t> writeWindow(LXSocket* relay, int32_t after, bool* more);
    // Reads a window's answers, each 1 removing its delta; true when all
    // were 1. A connection that ends at the first answer of the first window
    // (first) is a relay that posts one by one.
    bool readAnswers(LXSocket* relay, const std::vector<int32_t>& posted, bool first,
                     CycleResult* result);
    void receive(uint16_t port, NSString* host, CycleResult* result);
    // Fetches in one go (LXRelay::kFetchInOneGo) while the relay has more;
    // false when the relay does not know the command (then one by one).
    bool receiveInOneGo(uint16_t port, NSString* host, CycleResult* result);
    void receiveOneByOne(uint16_t port, NSString* host, CycleResult* result);
    // Applies the units of one fetch in one store batch where deltas are
    // applied, up to the first refused; how many of them, from the first,
    // are durably processed or kept aside (0 when the batch failed).
    uint32_t applyInOneGo(const std::vector<Ref<NSData>>& units, CycleResult* result);
    // The delegate's and the keeper's answers, asked on the calling thread.
    static bool askDelegate(NSObject* delegate, LXDelta* delta);
    bool askKeeper(NSData* raw, LXDelta* delta, const std::string& reason);
    // The delegate's answer, asked through the dispatcher.
    bool deliver(NSObject* delegate, LXDelta* delta);
    // The keeper's answer, asked the same way; false without a keeper.
    bool keepAside(NSData* raw, LXDelta* delta, const std::string& reason);
    void pause();

    Ref<LXDeltaRepository> deltaRepository_;
    Ref<NSMutableDictionary> pools_;
    Ref<LXUser> user_;
    LXCredentials credentials_;
    // Whether this cycle speaks the secure protocol, its connection, and the
    // TLS context kept across cycles (for resumption) with its host.
    bool secureCycle_ = false;
    bool greetingDue_ = false;
    Ref<LXSocket> secureConnection_;
    LXTLSContext tls_;
    std::string tlsHost_;
    Undeliverable keeper_;
    // The relay closed on a fetch in one go: it fetches one by one.
    bool oneByOne_ = false;
    // The relay closed on a window's first post: it takes posts one by one.
    bool postsOneByOne_ = false;
    CycleObserver observer_;
    Ref<NSLock> lock_;                // the cycle lock
    std::recursive_mutex queueMutex_; // the short queue lock
    Ref<NSDate> lifetime_;
    std::atomic<bool> stopping_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
};
