// LXRelay: the relay server. Stores every delta posted for an addressee in
// the container "_relay_" of its working directory and hands them, oldest
// first, to the addressee's fetch; a delta is deleted only after its
// addressee answered 1 for it. Serves one connection at a time.
//
// Post: int 1, string unique id, data (delta archive) -> int 1 once the
// delta is durably stored. Fetch: int 2, string unique id, string group ->
// int n, then per delta an object unit answered by an int (1 = processed).
// Anything else, or a unit that does not arrive in time, ends the connection
// without an answer; the next client is served normally.
//
// Owns its container, index and lock. One thread runs the serving loop;
// stop() may be called from any thread (a signal handler uses
// requestStopFromSignal()).
#pragma once

#include "foundation/NSObject.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class LXContainer;
class LXSocket;
class NSDate;
class NSLock;
class NSString;

class LXRelay : public NSObject {
    QEL_CLASS(LXRelay, NSObject)
public:
    static constexpr int kBacklog = 10;

    LXRelay();
    ~LXRelay() override;

    static Ref<LXRelay> relay();
    // Opens "_relay_" and restores its deltas into the index in storing
    // order, logging "%d delta(s) restored". A delta that cannot be loaded or
    // has no addressee is dropped from the container with a log line.
    Ref<LXRelay> init();
    Ref<LXRelay> initWithContainerName(NSString* name);
    static uint16_t defaultPort();

    // Serving loops: on the default port (Settings::relayPort()), until the
    // date, or on the port. They return when the lifetime has passed after a
    // connection, when stop() was called, or at once with "socket not bound"
    // when the port cannot be bound.
    void run();
    void runUntilDate(NSDate* date);
    void runWithPort(uint16_t port);

    // Binds and listens without serving yet (port 0 picks a free port);
    // false when the port cannot be bound. runWithPort binds when this was
    // not called.
    [[nodiscard]] bool bindToPort(uint16_t port);
    // The port being listened on, 0 before bindToPort and after serving;
    // any thread.
    uint16_t port() const;
    // Serves connections until the lifetime passes or stop() is called.
    void serve();
    // Ends the serving loop; safe from any thread.
    void stop();
    // Only sets a flag: for signal handlers. The loop notices it within its
    // poll interval.
    void requestStopFromSignal() { stopping_.store(true, std::memory_order_relaxed); }

    // Read and write timeout of each client connection, seconds
    // (Settings::ioTimeoutSeconds() unless changed).
    void setIoTimeoutSeconds(int seconds) { ioTimeout_ = seconds; }

    // Serve one post or one fetch on an accepted connection whose command
    // was read.
    void processIncoming(LXSocket* connection);
    void processOutgoing(LXSocket* connection);

    // Deltas waiting for the unique id; unique ids in the index.
    uint32_t waitingFor(NSString* uniqueId);
    uint32_t userCount() const { return static_cast<uint32_t>(index_.size()); }

private:
    void restore();
    // Waits for the next connection or a stop request; nothing on either.
    Ref<LXSocket> acceptNext();
    void serveConnection(LXSocket* connection);
    void dropEntry(int32_t identifier);

    Ref<LXContainer> container_;
    // Unique id -> ids of its waiting deltas, oldest first.
    std::unordered_map<std::string, std::deque<int32_t>> index_;
    Ref<NSDate> lifetime_;
    Ref<NSLock> lock_;
    Ref<LXSocket> server_;          // the serving thread's
    std::atomic<uint16_t> port_{0}; // server_'s port, for any thread
    int ioTimeout_ = 0;
    std::atomic<bool> stopping_{false};
};
