// LXRelay: the relay server. Stores every delta posted for an addressee in
// the container "_relay_" of its working directory and hands them, oldest
// first, to the addressee's fetch; a delta is deleted only after its
// addressee answered 1 for it.
//
// Post: int 1, string unique id, data (delta archive) -> int 1 once the
// delta is durably stored. Fetch: int 2, string unique id, string group ->
// int n, then per delta an object unit answered by an int (1 = processed).
// Anything else ends the connection without an answer.
//
// Bounded for peers nobody vouches for (LXRelayLimits, from the settings): a
// delta above the largest stored, or one that would pass what may wait for
// its addressee or in total, is refused with its answer (kRefused*, never 1)
// and never stored, not even in part; an addressee that is no unique id
// (isUniqueId) is refused and never kept; the index lists only addressees
// something waits for. Each unit must arrive within its deadline
// (LXRelayConnection); a connection past it is dropped.
//
// Serving: one thread accepts and serves every connection at once in a poll
// loop over non-blocking sockets, so slow or silent peers cost a connection
// slot each and hold nobody else. Storing and deleting happen on that thread
// between polls, in arrival order: the deltas of one addressee keep their
// storing order, and while one fetch of an addressee runs a second one for
// him waits for it. The posts and deletions of one round are made durable
// together with one sync (LXRelayRound); a post is answered only after.
//
// The secure protocol (setSecure before binding): the port speaks TLS 1.3,
// and a client must show a user's certificate of a pool served
// (LXTLSContext); the relay checks it and greets with int 1 before the
// answer to the first request (which the client may send at once); a
// refused client gets the TLS alert, or kRefusedCertificate instead of the
// greeting, and the connection ends. Then the client sends any number of
// the same requests, post and fetch, on one connection, each as in the
// written protocol but with data units not enciphered (TLS protects them),
// and closes when done. Only the client's own: a post is stored only when
// the delta's sender and addressee field agree with who posts (the
// certificate's unique id) and the addressee it names (kRefusedSender,
// kRefusedAddressee otherwise); a fetch (and so every acknowledgement in it)
// only for the certificate's unique id (kRefusedNotYours instead of the
// count, and the connection ends). The written protocol may be served at
// the same time on a port of its own (bindLegacyPort), on the same store.
//
// Posts in a window (command kPostInWindow, the secure protocol): int 4,
// then as a post. A client writes several before reading their answers;
// the relay goes on reading the next request while one is stored, and
// answers them in the order they came, each once durable. Such a post is
// stored only while none of the connection's earlier posts in a window was
// refused or left unstored: behind one it is refused (kRefusedBehind), so
// an addressee gets each sender's deltas in their order. A post the relay
// cannot store (its sync failed) is answered not at all, nor is anything
// behind it: the connection ends. A connection's posts read in one round
// are at most kRoundPosts; the rest wait for the next round.
//
// Fetch in one go (command kFetchInOneGo, both protocols): int 3, string
// unique id, string group -> int kFetchInOneGo (a relay that does not know
// the command closes instead), int n (at most kInOneGoDeltas of what
// waits), n object units at once -> int k: the first k of them are
// processed (durably, on the client's side) and are deleted. The client
// asks again while its last answer had all of them. So a receiver makes a
// whole batch durable once instead of once per delta.
//
// Owns its container, index and connections. One thread runs the serving
// loop; stop() may be called from any thread (a signal handler uses
// requestStopFromSignal()); waitingFor() and userCount() from any thread.
#pragma once

#include "foundation/NSObject.h"
#include "sync/LXRelayIndex.h"
#include "sync/LXRelayLimits.h"
#include "sync/LXRelayRound.h"
#include "sync/LXRevocationList.h"
#include "sync/LXTLSContext.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class LXContainer;
class LXRelayConnection;
class LXRelayRound;
class LXSocket;
class NSDate;
class NSLock;
class NSString;

class LXRelay : public NSObject {
    QEL_CLASS(LXRelay, NSObject)
public:
    // Connections the system queues before the loop accepts them: room for
    // a burst of clients while a round stores a delta.
    static constexpr int kBacklog = 128;
    // Answers to a post besides 1 (any answer but 1 means "not stored" to
    // every client): larger than the relay stores; the addressee's or the
    // relay's waiting deltas are full; the addressee is no unique id.
    static constexpr int32_t kRefusedTooLarge = -1;
    static constexpr int32_t kRefusedFull = -2;
    static constexpr int32_t kRefusedAddressee = -3;
    // The secure protocol's: the delta's sender is not the client; a fetch
    // for another user than the client.
    static constexpr int32_t kRefusedSender = -4;
    static constexpr int32_t kRefusedNotYours = -5;
    // Instead of the greeting: the certificate of a resumed session is no
    // longer valid.
    static constexpr int32_t kRefusedCertificate = -6;
    // Instead of the greeting: the user or certificate is revoked.
    static constexpr int32_t kRefusedRevoked = -7;
    // A post in a window behind one of the connection's that was refused
    // or not stored.
    static constexpr int32_t kRefusedBehind = -8;
    // The command of a post in a window.
    static constexpr int32_t kPostInWindow = 4;
    // A secure connection's posts read in one round; the rest wait for the
    // next, so one client can neither hold the round nor fill it alone.
    static constexpr size_t kRoundPosts = 64;
    // The command of a fetch in one go, and the relay's first answer to it.
    static constexpr int32_t kFetchInOneGo = 3;
    // The most deltas, and about the most bytes, one fetch in one go sends.
    static constexpr uint32_t kInOneGoDeltas = 1000;
    static constexpr uint64_t kInOneGoBytes = 16u << 20;
    // The greeting of the secure protocol once the client is known.
    static constexpr int32_t kWelcome = 1;
    // The longest unique id and group name read, bytes.
    static constexpr uint32_t kMaxUniqueIdBytes = 256;
    static constexpr uint32_t kMaxGroupBytes = 256;

    LXRelay();
    ~LXRelay() override;

    static Ref<LXRelay> relay();
    // Opens "_relay_" and restores its deltas into the index in storing
    // order, logging "%d delta(s) restored". A delta that cannot be loaded or
    // has no addressee is dropped from the container with a log line.
    Ref<LXRelay> init();
    Ref<LXRelay> initWithContainerName(NSString* name);
    static uint16_t defaultPort();

    // Words for a refusal answer to a post; nullptr for any other answer.
    static const char* refusalText(int32_t answer);
    // A unique id as the programs make them: 1 to kMaxUniqueIdBytes bytes of
    // UTF-8 without control characters. (The part of a user string after
    // its first "-": a record id like "1229869433.123456-117231", a test's
    // "u-jan", and the rest of a name that holds a dash.)
    static bool isUniqueId(std::string_view text);

    // Serving loops: on the default port (Settings::relayPort()), until the
    // date, or on the port. They return when the lifetime has passed after a
    // connection, when stop() was called, or at once with "socket not bound"
    // when the port cannot be bound.
    void run();
    void runUntilDate(NSDate* date);
    void runWithPort(uint16_t port);

    // Serves the secure protocol on the port bound next (set before
    // bindToPort); without it the port speaks the written protocol.
    void setSecure(const LXTLSContext& context);
    bool isSecure() const;
    // The list of revoked users and certificates (LXRevocationList) the
    // secure protocol refuses, read again when the file has changed since
    // (looked at for each secure connection); a missing file revokes
    // nobody, a damaged one keeps the list read before (with a log line).
    // Set before serving.
    void setRevocationFile(const std::string& path);
    // Binds and listens without serving yet (port 0 picks a free port);
    // false when the port cannot be bound. runWithPort binds when this was
    // not called.
    [[nodiscard]] bool bindToPort(uint16_t port);
    // A second port for the written protocol beside a secure one (port 0
    // picks a free one); false when it cannot be bound.
    [[nodiscard]] bool bindLegacyPort(uint16_t port);
    uint16_t legacyPort() const;
    // The port being listened on, 0 before bindToPort and after serving;
    // any thread.
    uint16_t port() const;
    // Serves connections until the lifetime passes or stop() is called;
    // after stop() the requests under way may finish (a short grace).
    void serve();
    // Ends the serving loop; safe from any thread.
    void stop();
    // Only sets a flag: for signal handlers. The loop notices it within its
    // poll interval.
    void requestStopFromSignal() { stopping_.store(true, std::memory_order_relaxed); }

    // The bounds it serves within (LXRelayLimits::fromSettings() unless
    // changed); set before serving.
    const LXRelayLimits& limits() const { return limits_; }
    void setLimits(const LXRelayLimits& limits) { limits_ = limits; }
    // The unit deadline alone, seconds.
    void setIoTimeoutSeconds(int seconds) { limits_.unitMilliseconds = int64_t{seconds} * 1000; }

    // Deltas waiting for the unique id; unique ids in the index; the
    // connections being served. Any thread.
    uint32_t waitingFor(NSString* uniqueId);
    uint32_t userCount();
    uint32_t connectionCount() const { return connectionCount_.load(); }

private:
    void restore();
    void dropEntry(int32_t identifier);
    // One round of the loop: waits for the sockets, then moves what is
    // ready and, when accept is true, takes new connections. False when the
    // loop cannot go on.
    bool serveRound(bool accept);
    // After a stop: requests under way finish (within a short grace),
    // connections that have not begun one are closed.
    void finishRequests();
    void acceptWaiting(LXSocket* listener, bool secure, int64_t now);
    // A secure connection's client, from its certificate: welcomed, or
    // refused and closed.
    void authenticate(LXRelayConnection* connection, int64_t now);
    // Reads the revocation file again when it changed.
    void refreshRevocations();
    // After a request: the secure protocol awaits the next one, the
    // written protocol ends the connection.
    void requestDone(LXRelayConnection* connection, int64_t now);
    // Moves the connection's bytes and serves every part that arrived.
    void pump(LXRelayConnection* connection, int64_t now);
    void advance(LXRelayConnection* connection, int64_t now);
    void advancePost(LXRelayConnection* connection, int64_t now);
    void advanceFetch(LXRelayConnection* connection, int64_t now);
    // The text of a string unit's part; false (and the request ended) when
    // the announced length is out of bounds.
    bool expectText(LXRelayConnection* connection, uint32_t limit, int64_t now);
    static std::string textOf(LXRelayConnection* connection);
    void refusePost(LXRelayConnection* connection, int32_t answer, uint64_t unread, int64_t now);
    void storePost(LXRelayConnection* connection, int64_t now);
    // The round's posts made durable together, then each answered.
    void commitRound(LXRelayRound* round, int64_t now);
    // A post in a window answered in the place it kept on its connection.
    void answerInWindow(LXRelayRound::Result& result, int64_t now);
    void startFetch(LXRelayConnection* connection, int64_t now);
    void sendNextDelta(LXRelayConnection* connection, int64_t now);
    void answered(LXRelayConnection* connection, int64_t now);
    void sendInOneGo(LXRelayConnection* connection, int64_t now);
    void answeredInOneGo(LXRelayConnection* connection, int64_t now);
    // Lets the next fetch waiting for the same addressee start.
    void releaseFetch(LXRelayConnection* connection, int64_t now);
    // A closed connection leaves the list.
    void ended(LXRelayConnection* connection, int64_t now);
    void closeAll();

    Ref<LXContainer> container_;
    LXRelayIndex index_;
    LXRelayLimits limits_;
    Ref<NSDate> lifetime_;
    // Held while a round changes the index; waitingFor and userCount take it.
    Ref<NSLock> lock_;
    Ref<LXSocket> server_;          // the serving thread's
    std::atomic<uint16_t> port_{0}; // server_'s port, for any thread
    LXTLSContext secure_;           // server_ speaks TLS when set
    Ref<LXSocket> legacyServer_;    // the written protocol beside it
    std::atomic<uint16_t> legacyPort_{0};
    std::string revokedPath_;
    LXRevocationList revoked_;
    std::string revokedStamp_; // the file's change time and size read last
    std::vector<Ref<LXRelayConnection>> connections_;
    // The round being served: its posts and deletions are made durable
    // together at its end (group commit).
    LXRelayRound* round_ = nullptr;
    std::atomic<uint32_t> connectionCount_{0};
    // Addressees whose fetch is running.
    std::unordered_set<std::string> fetching_;
    // Accepting failed (no descriptors left): not before this time again.
    int64_t acceptPausedUntil_ = 0;
    bool lifetimeOver_ = false;
    std::atomic<bool> stopping_{false};
};
