/*
 * Runs the exchange with a relay as a series of cycles: queued deltas are sent first, then waiting
 * ones are fetched, given to their pool's delegate and acknowledged. checkWithPort_host decides
 * once per cycle whether it is secure; a secure cycle keeps one connection for both halves, a
 * plain one connects anew whenever a step asks. lock_ is held for the whole cycle, but the cycle
 * takes queueMutex_ only around queue access, so other threads can post while the network is slow.
 * Each step writes its outcome into one CycleResult, which the run loop hands to the observer.
 */
#include "sync/LXTransceiver.h"

#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "store/LXStoreBatch.h"
#include "sync/LXDelta.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXOpenSSL.h"
#include "sync/LXPool.h"
#include "sync/LXRelay.h"
#include "sync/LXSocket.h"
#include "sync/LXTLSStream.h"
#include "sync/LXUser.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <sstream>
#include <thread>

QEL_DEFINE_CLASS(LXTransceiver, QEL_METHOD("runWithHost:", &LXTransceiver::runWithHost))

namespace {

// Returns null both when the socket cannot be made and when the relay cannot be reached. It leaves
// no reason behind; connectSecure adds one for its own callers, while a plain cycle only sees that
// no connection came.
Ref<LXSocket> connectToRelay(uint16_t port, NSString* host) {
    Ref<LXSocket> socket = LXSocket::socketWithEncryptionKey(Settings::relayKey());
    if (!socket || !socket->isValid()) return {};
    // A relay that stops answering must not hold the cycle for ever.
    socket->setTimeoutSeconds(Settings::ioTimeoutSeconds());
    if (!socket->connect_port(host, port)) return {};
    return socket;
}

// False means the dispatcher declined the work, so callers must take nothing as delivered.
bool dispatch(const std::function<void()>& work);

} // namespace

LXTransceiver::LXTransceiver() = default;
LXTransceiver::~LXTransceiver() = default;

LXTransceiver* LXTransceiver::defaultTransceiver() {
    // The leaked reference is never released, so the shared object outlives the destruction of
    // other statics at exit.
    static LXTransceiver* const shared = alloc()->init().leak();
    return shared;
}

Ref<LXTransceiver> LXTransceiver::init() {
    return initWithQueueName(NSSTR("_deltas_"));
}

Ref<LXTransceiver> LXTransceiver::initWithQueueName(NSString* name) {
    deltaRepository_ = LXDeltaRepository::alloc()->initWithName(name);
    pools_ = NSMutableDictionary::dictionaryWithCapacity(10);
    lock_ = NSLock::alloc();
    return Ref<LXTransceiver>(this);
}

// Pools are looked up by the name an incoming delta carries. A second pool of the same name
// replaces the first; a null or nameless one is ignored.
void LXTransceiver::registerPool(LXPool* pool) {
    if (pool && pool->poolName()) pools_->setObject_forKey(pool, pool->poolName());
}

LXPool* LXTransceiver::poolNamed(NSString* name) {
    return name ? as<LXPool>(pools_->objectForKey(name)) : nullptr;
}

// Must be set before a cycle: the run loop refuses to start without a user, and both ways of
// fetching read its id with no check of their own.
void LXTransceiver::setUser(LXUser* user) {
    user_ = user;
}

void LXTransceiver::setCredentials(const LXCredentials& credentials) {
    credentials_ = credentials;
    // A session of the certificate before is not this one's.
    tls_ = LXTLSContext();
    tlsHost_.clear();
}

// Splits text into a first word, the host with an optional port, and flags after it. "myhost:7000"
// gives host myhost and port 7000. "myhost:70000" and "myhost:7000x" fail the range or the end
// check, so the whole word stays the host and no port is set. Null or blank text leaves the host
// empty.
LXTransceiver::RelayAddress LXTransceiver::relayAddressOf(NSString* text) {
    RelayAddress address;
    std::istringstream words(text ? text->stdString() : std::string());
    std::string word;
    if (words >> word) {
        size_t colon = word.rfind(':');
        if (colon != std::string::npos) {
            char* end = nullptr;
            unsigned long port = std::strtoul(word.c_str() + colon + 1, &end, 10);
            if (colon + 1 < word.size() && *end == 0 && port >= 1 && port <= 65535) {
                address.port = static_cast<uint16_t>(port);
                word.resize(colon);
            }
        }
        address.host = word;
    }
    while (words >> word)
        if (word == kWrittenWord) address.written = true;
    return address;
}

void LXTransceiver::setCycleObserver(CycleObserver observer) {
    observer_ = std::move(observer);
}

// The keeper receives units that cannot be applied here. Its true means the unit is kept, and the
// relay is then told it was handled; without a keeper such units stay on the relay.
void LXTransceiver::setUndeliverable(Undeliverable keeper) {
    keeper_ = std::move(keeper);
}

Status LXTransceiver::post_to(LXDelta* delta, LXUser* user) {
    if (!delta) return Status::Error("no change to queue");
    std::lock_guard<std::recursive_mutex> queue(queueMutex_);
    delta->setAddressee(user);
    // Cleared so that an error left by some earlier call is not reported as this one's; if it is
    // still zero after a failure, the general wording is used.
    errno = 0;
    if (deltaRepository_->addDelta(delta)) return Status::OK();
    int cause = errno;
    return Status::Error(std::string("the outgoing queue cannot store the change: ") +
                         (cause ? std::strerror(cause) : "the store refused to write"));
}

// Queues several deltas under one hold of the queue. A null delta ends the call before anything is
// stored, and success needs the repository to report as many stored as were given.
Status LXTransceiver::postAll(const std::vector<Posting>& postings) {
    if (postings.empty()) return Status::OK();
    std::lock_guard<std::recursive_mutex> queue(queueMutex_);
    std::vector<LXContainer::Storing> storing;
    storing.reserve(postings.size());
    for (const Posting& posting : postings) {
        if (!posting.delta) return Status::Error("no change to queue");
        posting.delta->setAddressee(posting.user);
        storing.push_back({posting.delta.get(), posting.shared});
    }
    errno = 0;
    if (deltaRepository_->addDeltas(storing) == storing.size()) return Status::OK();
    int cause = errno;
    return Status::Error(std::string("the outgoing queue cannot store the change: ") +
                         (cause ? std::strerror(cause) : "the store refused to write"));
}

// Lets a caller keep the queue still across several calls. The mutex is recursive, so the holding
// thread can still post and count, while others, the sending cycle included, wait at their next
// queue access. The same thread must call releaseQueue, once for each hold.
void LXTransceiver::holdQueue() {
    queueMutex_.lock();
}

void LXTransceiver::releaseQueue() {
    queueMutex_.unlock();
}

uint32_t LXTransceiver::queuedCount() {
    std::lock_guard<std::recursive_mutex> queue(queueMutex_);
    return deltaRepository_->count();
}

void LXTransceiver::lock() {
    lock_->lock();
}

void LXTransceiver::unlock() {
    lock_->unlock();
}

void LXTransceiver::run() {
    runWithPort_host(LXRelay::defaultPort(), NSSTR("127.0.0.1"));
}

// The date is looked at only after a cycle, so one that has already passed still gives one cycle.
void LXTransceiver::runUntilDate(NSDate* date) {
    setLifetime(date);
    run();
}

void LXTransceiver::setLifetime(NSDate* date) {
    lifetime_ = date;
}

void LXTransceiver::runWithHost(NSString* host) {
    runWithPort_host(LXRelay::defaultPort(), host);
}

void LXTransceiver::runWithPort_host(uint16_t port, NSString* host) {
    if (!user_) {
        LogMessage("not user has been assigned to the transceiver");
        return;
    }
    while (!stopping_.load()) {
        {
            // A pool per cycle, so that a loop running for days does not pile up autoreleased
            // objects. The observer runs inside it, but after lock_ is released.
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            CycleResult result = checkWithPort_host(port, host);
            if (observer_) observer_(result);
        }
        if (lifetime_ && lifetime_->timeIntervalSinceNow() < 0) break;
        pause();
    }
}

void LXTransceiver::stop() {
    {
        // The flag changes under the mutex pause() waits with. Otherwise it could be set between
        // pause() testing it and going to sleep, and the wake would be lost for a whole pause.
        std::lock_guard<std::mutex> guard(pauseMutex_);
        stopping_.store(true);
    }
    pauseWake_.notify_all();
}

// Tries the cycle lock about every 10 ms and gives it straight back, so true means no cycle held
// it at that moment, not that none will start. At least one try is made: with 0.025 seconds they
// fall near 0, 10, 20 and 30 ms, and the last gives up.
bool LXTransceiver::waitUntilIdle(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (lock_->tryLock()) {
            lock_->unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void LXTransceiver::pause() {
    std::unique_lock<std::mutex> guard(pauseMutex_);
    pauseWake_.wait_for(guard, std::chrono::duration<double>(kPause),
                        [this] { return stopping_.load(); });
}

// One whole cycle under lock_, so two threads cannot run cycles on the same connection state.
// Sending comes before receiving, and a failure while sending does not by itself skip the fetch;
// receive() decides that.
LXTransceiver::CycleResult LXTransceiver::checkWithPort_host(uint16_t port, NSString* text) {
    CycleResult result;
    NSLockGuard cycle(lock_.get());
    RelayAddress address = relayAddressOf(text);
    // A port written in the text wins over the one passed in.
    if (address.port) port = address.port;
    Ref<NSString> host = NSString::stringWithStdString(address.host);
    // Settled once here, because sending, fetching and the greeting must all agree on the kind of
    // connection. Complete credentials choose the secure one unless the text carries the written
    // word.
    secureCycle_ = credentials_.isComplete() && !address.written;
    result.secure = secureCycle_;
    {
        // The queue forgets the cycle's sent deltas with one sync.
        LXStoreBatch removals;
        sendQueued(port, host, &result);
        Status durable = removals.end();
        if (!durable.ok()) LogWarning("sent deltas may go again: %s", durable.message().c_str());
    }
    receive(port, host, &result);
    dropConnection();
    return result;
}

// In a plain cycle every call opens a new connection, which the caller's reference keeps alive. In
// a secure cycle the open one is handed out again until it is dropped or no longer valid, which
// saves further handshakes.
Ref<LXSocket> LXTransceiver::connectionFor(uint16_t port, NSString* host, CycleResult* result) {
    if (!secureCycle_) return connectToRelay(port, host);
    if (secureConnection_ && secureConnection_->isValid()) return secureConnection_;
    secureConnection_ = connectSecure(port, host, result);
    return secureConnection_;
}

// Affects only the kept secure connection; with none open it does nothing, so callers need not
// check the kind of cycle.
void LXTransceiver::dropConnection() {
    if (secureConnection_) secureConnection_->close();
    secureConnection_ = nullptr;
}

Ref<LXSocket> LXTransceiver::connectSecure(uint16_t port, NSString* host, CycleResult* result) {
    // Refused before the network: the relay would say the same less clearly.
    const LXCertificate& mine = credentials_.certificate();
    if (mine.notAfter() < static_cast<int64_t>(time(nullptr))) {
        result->failure = "this user's certificate expired on " +
                          LXOpenSSL::dateText(mine.notAfter()) +
                          "; the administrator renews it with a new key (qel-admin key)";
        LogWarning("secure relay: %s", result->failure.c_str());
        return {};
    }
    if (user_ && credentials_.uniqueId() != user_->uniqueId()->stdString()) {
        result->failure = "the certificate names another user (" + credentials_.uniqueId() +
                          ") than this installation's";
        LogWarning("secure relay: %s", result->failure.c_str());
        return {};
    }
    std::string expected = host ? host->stdString() : std::string();
    if (expected.empty()) expected = "localhost";
    // The context is kept between cycles because it remembers the session that a later handshake
    // can resume. It is bound to the expected host, so another host needs a new one.
    if (tls_.isNull() || tlsHost_ != expected) {
        Status made = LXTLSContext::client(credentials_.certificate(), credentials_.key(),
                                           credentials_.authorities(), expected, &tls_);
        if (!made.ok()) {
            result->failure = made.message();
            LogWarning("secure relay: %s", result->failure.c_str());
            tls_ = LXTLSContext();
            return {};
        }
        tlsHost_ = expected;
    }
    Ref<LXSocket> socket = connectToRelay(port, host);
    if (!socket) {
        result->failure = "the relay does not answer";
        return {};
    }
    Status shaken = socket->startTLS(tls_);
    if (!shaken.ok()) {
        result->failure = shaken.message();
        LogWarning("secure relay refused: %s", result->failure.c_str());
        return {};
    }
    result->resumed = socket->tls()->resumed();
    // The first request goes at once; its answer comes after the greeting.
    greetingDue_ = true;
    return socket;
}

// Reads the relay's greeting once per secure connection, after the first request has been written
// and before its answer is read. Calling it later would take the greeting for an answer; calling
// it again does nothing. On refusal the reason is the relay's own code if known, else the TLS
// failure, else a plain close. The failure it stores also stops receive() from trying again in
// this cycle.
bool LXTransceiver::greeted(LXSocket* relay, CycleResult* result) {
    if (!secureCycle_ || !greetingDue_) return true;
    greetingDue_ = false;
    int32_t greeting = relay->readInt();
    if (greeting == LXRelay::kWelcome) return true;
    const char* refusal = LXRelay::refusalText(greeting);
    LXTLSStream* tls = relay->tls();
    result->failure = refusal ? std::string(refusal)
                      : tls && !tls->failure().empty()
                          ? tls->failure()
                          : std::string("the relay closed the connection");
    LogWarning("secure relay refused: %s", result->failure.c_str());
    dropConnection();
    return false;
}

// Sends in windows on a secure connection, otherwise one delta at a time until the queue is empty.
// A sent delta is removed only after the relay answers 1, so a broken connection leaves it queued
// for a later cycle.
void LXTransceiver::sendQueued(uint16_t port, NSString* host, CycleResult* result) {
    if (secureCycle_ && !postsOneByOne_) {
        sendWindows(port, host, result);
        // Windows not understood: the same cycle goes on one by one.
        if (!postsOneByOne_ || !result->failure.empty()) return;
    }
    int counter = 1;
    for (;;) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        uint32_t waiting = queuedCount();
        if (waiting == 0) return;
        LogDebug("checking deltas - to be sent: %d", static_cast<int>(waiting));
        Ref<LXSocket> relay = connectionFor(port, host, result);
        if (!relay) {
            result->sendReached = false;
            return;
        }
        LogDebug("sending delta %d", counter);
        Ref<LXDelta> delta;
        {
            // Held only for the lookup, not for the transfer that follows, so posting does not
            // wait for the relay.
            std::lock_guard<std::recursive_mutex> queue(queueMutex_);
            delta = deltaRepository_->firstDelta();
        }
        if (!delta) {
            LogMessage("nil");
            return;
        }
        Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(delta);
        if (!archive) {
            // It could never leave the queue; keeping it would block all others.
            LogWarning("delta cannot be archived; dropped: %s", delta->logDescription().c_str());
            std::lock_guard<std::recursive_mutex> queue(queueMutex_);
            if (!deltaRepository_->removeDelta(delta)) return;
            continue;
        }
        LXUser* to = delta->addressee();
        relay->sendInt(1);
        relay->sendString(to ? to->uniqueId() : nullptr);
        relay->sendData(archive);
        if (!greeted(relay, result)) {
            result->sendReached = false;
            return;
        }
        int32_t answer = relay->readInt();
        if (answer != 1) {
            const char* why = LXRelay::refusalText(answer);
            if (why) LogWarning("relay refused the delta: %s", why);
            LogMessage("reception not committed");
            // Some refusals end the relay's side: the fetch takes a new one.
            dropConnection();
            return;
        }
        bool removed;
        {
            std::lock_guard<std::recursive_mutex> queue(queueMutex_);
            removed = deltaRepository_->removeDelta(delta);
        }
        ++counter;
        ++result->sent;
        // Sending it again now would only repeat it: the next cycle tries.
        if (!removed) {
            LogWarning("sent delta could not be removed from the queue");
            return;
        }
    }
}

// Keeps several windows under way instead of waiting for each. If the limit were two: A and B are
// written, A's answers are read, C is written, then B's answers are read. Writing stops once the
// queue has nothing after the newest delta, and the call ends when no window is left unanswered.
void LXTransceiver::sendWindows(uint16_t port, NSString* host, CycleResult* result) {
    // The windows written and not yet answered, oldest first: the next one
    // leaves while the relay stores the one before.
    std::deque<std::vector<int32_t>> unanswered;
    int32_t newest = 0; // the newest delta written
    bool more = true;
    // Taken before connecting: true when this call will open the connection itself. Only then can
    // an end before the very first answer be read as a relay that does not understand windows.
    bool fresh = !secureConnection_ || !secureConnection_->isValid();
    Ref<LXSocket> relay;
    for (;;) {
        if (more && unanswered.size() < kWindowsUnanswered) {
            if (!relay) {
                relay = connectionFor(port, host, result);
                if (!relay) {
                    result->sendReached = false;
                    return;
                }
            }
            std::vector<int32_t> posted = writeWindow(relay, newest, &more);
            // A window can come back empty while more is still true, when none of its deltas could
            // be archived. Those are already out of the queue, so asking again after the same id
            // moves on.
            if (!posted.empty()) {
                newest = posted.back();
                unanswered.push_back(std::move(posted));
            }
            continue;
        }
        if (unanswered.empty()) return;
        // The greeting precedes the answers to the first window; for later windows this returns at
        // once.
        if (!greeted(relay, result)) {
            result->sendReached = false;
            return;
        }
        bool whole = readAnswers(relay, unanswered.front(), fresh, result);
        unanswered.pop_front();
        fresh = false;
        if (!whole) {
            // Nothing behind it is stored; some refusals end the relay's
            // side: the fetch takes a new connection.
            dropConnection();
            return;
        }
    }
}

// Writes one window and returns the ids sent, in order. The queue is not changed by sending, so
// the id in after is what keeps deltas still awaiting answers from being written twice.
std::vector<int32_t> LXTransceiver::writeWindow(LXSocket* relay, int32_t after, bool* more) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    std::vector<LXDeltaRepository::Queued> queued;
    {
        std::lock_guard<std::recursive_mutex> queue(queueMutex_);
        queued = deltaRepository_->firstDeltas(kWindowPosts, after);
    }
    std::vector<int32_t> posted;
    *more = !queued.empty();
    if (queued.empty()) return posted;
    LogDebug("checking deltas - to be sent: %d", static_cast<int>(queuedCount()));
    // All written in one transfer; the relay answers them in order.
    size_t bytes = 0;
    relay->holdUnits();
    for (const LXDeltaRepository::Queued& entry : queued) {
        // Tested before a delta is added, so a window may pass the limit by its last archive; a
        // large delta is thus not held back for its size. What is left over is read again for the
        // next window.
        if (bytes >= kWindowBytes) break;
        Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(entry.delta);
        if (!archive) {
            // It could never leave the queue; keeping it would block all others.
            LogWarning("delta cannot be archived; dropped: %s",
                       entry.delta->logDescription().c_str());
            std::lock_guard<std::recursive_mutex> queue(queueMutex_);
            // If the delta cannot be removed, sending ends here; asking again would find the same
            // one and never get past it.
            if (!deltaRepository_->removeQueued(entry.id)) {
                *more = false;
                break;
            }
            continue;
        }
        LXUser* to = entry.delta->addressee();
        bytes += archive->length();
        // The order must match the order of writing, since readAnswers pairs answers with ids by
        // position.
        posted.push_back(entry.id);
        relay->sendInt(LXRelay::kPostInWindow);
        relay->sendString(to ? to->uniqueId() : nullptr);
        relay->sendData(archive);
    }
    // A failed write shows in the answers: they do not come.
    (void)relay->sendHeld();
    return posted;
}

// Takes one answer per id and removes exactly the deltas answered with 1. For ids 4, 5 and 6 with
// answers 1, refusal, refusal, 4 leaves the queue, 5 and 6 stay, only the first refusal is logged,
// and the result is false. Reading goes on after a refusal because the remaining answers still
// follow; it stops only at 0.
bool LXTransceiver::readAnswers(LXSocket* relay, const std::vector<int32_t>& posted, bool first,
                                CycleResult* result) {
    bool whole = true;
    for (size_t i = 0; i < posted.size(); ++i) {
        int32_t answer = relay->readInt();
        if (answer == 1) {
            bool removed;
            {
                std::lock_guard<std::recursive_mutex> queue(queueMutex_);
                removed = deltaRepository_->removeQueued(posted[i]);
            }
            ++result->sent;
            // Sending it again now would only repeat it: the next cycle tries.
            if (!removed) {
                LogWarning("sent delta could not be removed from the queue");
                whole = false;
            }
            continue;
        }
        if (whole) {
            if (const char* why = LXRelay::refusalText(answer))
                LogWarning("relay refused the delta: %s", why);
            LogMessage("reception not committed");
        }
        whole = false;
        if (answer == 0) {
            // The connection ended: no answer comes for the rest either.
            if (first && i == 0) {
                LogMessage("the relay takes posts one by one");
                postsOneByOne_ = true;
            }
            break;
        }
    }
    return whole;
}

// Tries the fetch in one go, and goes one by one in the same cycle when the relay turns out not to
// know it. That finding is kept in oneByOne_, so later cycles skip the attempt.
void LXTransceiver::receive(uint16_t port, NSString* host, CycleResult* result) {
    // A failed secure connection is not tried twice in one cycle.
    if (secureCycle_ && !result->failure.empty()) return;
    if (!oneByOne_ && receiveInOneGo(port, host, result)) return;
    receiveOneByOne(port, host, result);
}

// Fetches group after group until the relay reports none waiting. False means only that the relay
// does not know this request and the other way should be tried; connection failures and refusals
// return true, as there is nothing more to try.
bool LXTransceiver::receiveInOneGo(uint16_t port, NSString* host, CycleResult* result) {
    for (;;) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<LXSocket> relay = connectionFor(port, host, result);
        if (!relay) return true;
        result->receiveReached = true;
        relay->sendInt(LXRelay::kFetchInOneGo);
        relay->sendString(user_->uniqueId());
        relay->sendString(NSSTR("dummy_group"));
        if (!greeted(relay, result)) {
            result->receiveReached = false;
            return true;
        }
        int32_t marker = relay->readInt();
        // The relay repeats the request's number before the count. Anything else is a refusal, if
        // negative and known, or a sign that the request was not understood.
        if (marker != LXRelay::kFetchInOneGo) {
            dropConnection();
            if (const char* why = marker < 0 ? LXRelay::refusalText(marker) : nullptr) {
                result->failure = why;
                LogWarning("relay refused the fetch: %s", why);
                return true;
            }
            LogMessage("the relay fetches one by one");
            oneByOne_ = true;
            return false;
        }
        int32_t n = relay->readInt();
        LogDebug("should get %d delta(s)", n);
        if (n <= 0) return true;
        // Added up, since each turn of the loop reports its own group: groups of 50 and 20 give
        // 70.
        result->waiting += static_cast<uint32_t>(n);
        std::vector<Ref<NSData>> units;
        units.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            // When the transfer breaks, the units already complete are still applied; the count
            // then falls short of n and the connection is dropped.
            Ref<NSData> unit = relay->readData();
            if (!unit) {
                LogMessage("could not receive delta");
                break;
            }
            units.push_back(unit);
        }
        // The relay gets a single number, so it must stand for an unbroken run from the first
        // unit. Of five units with the third refused, 2 is sent and the last three stay there.
        uint32_t processed = applyInOneGo(units, result);
        // Whatever was not processed stays on the relay for the next cycle.
        if (!relay->sendInt(static_cast<int32_t>(processed)) ||
            processed < static_cast<uint32_t>(n)) {
            dropConnection();
            return true;
        }
    }
}

// Applies the units in order in one dispatched piece of work and returns how many, from the first
// on, are dealt with. It stops at the first that is neither accepted nor kept aside, so no later
// delta is applied ahead of it.
uint32_t LXTransceiver::applyInOneGo(const std::vector<Ref<NSData>>& units,
                                     CycleResult* result) {
    uint32_t processed = 0, received = 0, keptAside = 0;
    bool refused = false;
    // Captures the counters by reference, so the dispatcher has to finish the work before it
    // returns.
    auto apply = [&] {
        LXStoreBatch batch;
        for (const Ref<NSData>& unit : units) {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(unit);
            auto* delta = as<LXDelta>(object.get());
            if (!delta) {
                LogMessage("could not receive delta");
                // Asked directly, as this already runs where the dispatcher put it; keepAside
                // would dispatch a second time.
                if (!askKeeper(unit, nullptr, "the delta does not decode")) break;
                ++keptAside;
                ++processed;
                continue;
            }
            NSString* poolName = delta->pool() ? delta->pool()->poolName() : nullptr;
            LXPool* local = poolNamed(poolName);
            if (!local) {
                std::string name = LXPool::logNameOf(poolName);
                LogMessage("pool not registered: %s", name.c_str());
                if (!askKeeper(unit, delta, "pool not registered: " + name)) {
                    refused = true;
                    break;
                }
                ++keptAside;
                ++processed;
                continue;
            }
            if (!askDelegate(local->delegate(), delta)) {
                LogMessage("delegate has refused to process delta");
                refused = true;
                break;
            }
            ++received;
            ++processed;
        }
        // Ended before the count is returned, because that count is what tells the relay which
        // deltas were dealt with.
        Status durable = batch.end();
        if (!durable.ok()) {
            // Applied in memory but not on disk: the relay keeps them all.
            LogWarning("incoming deltas not stored: %s", durable.message().c_str());
            processed = received = keptAside = 0;
            refused = true;
        }
    };
    if (!dispatch(apply)) {
        LogMessage("event loop not running: delta left on the relay");
        result->refused = true;
        return 0;
    }
    result->received += received;
    result->keptAside += keptAside;
    if (refused) result->refused = true;
    return processed;
}

// Fetches with an answer after each delta: a 1 goes out once it is accepted or kept aside, and
// only then is the next one read. Any delta that is neither ends the fetch, leaving it and those
// behind it on the relay.
void LXTransceiver::receiveOneByOne(uint16_t port, NSString* host, CycleResult* result) {
    Ref<LXSocket> relay = connectionFor(port, host, result);
    if (!relay) return;
    result->receiveReached = true;
    relay->sendInt(2);
    relay->sendString(user_->uniqueId());
    relay->sendString(NSSTR("dummy_group"));
    if (!greeted(relay, result)) {
        result->receiveReached = false;
        return;
    }
    int32_t n = relay->readInt();
    LogDebug("should get %d delta(s)", n);
    if (const char* why = n < 0 ? LXRelay::refusalText(n) : nullptr) {
        result->failure = why;
        LogWarning("relay refused the fetch: %s", why);
    }
    result->waiting = n > 0 ? static_cast<uint32_t>(n) : 0;
    // Whatever ends the loop early leaves the relay awaiting an answer.
    struct Unfinished {
        LXTransceiver* self;
        bool done = false;
        // Closing the kept connection matters in a secure cycle, where a later request would
        // otherwise arrive while the relay still awaits this answer.
        ~Unfinished() {
            if (!done) self->dropConnection();
        }
    } unfinished{this};
    for (int32_t i = 0; i < n; ++i) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<NSData> unit = relay->readData();
        if (!unit) {
            LogMessage("could not receive delta");
            return;
        }
        Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(unit);
        auto* delta = as<LXDelta>(object.get());
        if (!delta) {
            LogMessage("could not receive delta");
            // Left on the relay it would come first in every cycle, for ever.
            if (!keepAside(unit, nullptr, "the delta does not decode")) return;
            if (!relay->sendInt(1)) return;
            ++result->keptAside;
            continue;
        }
        NSString* poolName = delta->pool() ? delta->pool()->poolName() : nullptr;
        LXPool* local = poolNamed(poolName);
        if (!local) {
            std::string name = LXPool::logNameOf(poolName);
            LogMessage("pool not registered: %s", name.c_str());
            if (!keepAside(unit, delta, "pool not registered: " + name)) {
                result->refused = true;
                return;
            }
            if (!relay->sendInt(1)) return;
            ++result->keptAside;
            continue;
        }
        if (!deliver(local->delegate(), delta)) {
            LogMessage("delegate has refused to process delta");
            result->refused = true;
            return;
        }
        // Sent only after the delegate accepted. If it cannot be sent, the delta has been applied
        // but is not counted, and the relay may offer it again.
        if (!relay->sendInt(1)) return;
        ++result->received;
    }
    unfinished.done = true;
}

namespace {

// Guards the dispatcher below, which can be set by one thread while a cycle on another is about to
// use it.
std::mutex dispatcherMutex;

// Call only with dispatcherMutex held, as it hands out a reference to the shared object itself.
LXTransceiver::Dispatcher& processDispatcher() {
    static LXTransceiver::Dispatcher dispatcher;
    return dispatcher;
}

// The process's dispatcher, or running at once without one.
bool dispatch(const std::function<void()>& work) {
    LXTransceiver::Dispatcher dispatcher;
    {
        std::lock_guard<std::mutex> hold(dispatcherMutex);
        // Copied so that the mutex is free while the work runs; work that called setDispatcher
        // would otherwise block on it.
        dispatcher = processDispatcher();
    }
    if (!dispatcher) {
        work();
        return true;
    }
    return dispatcher(work);
}

} // namespace

void LXTransceiver::setDispatcher(Dispatcher dispatcher) {
    std::lock_guard<std::mutex> hold(dispatcherMutex);
    processDispatcher() = std::move(dispatcher);
}

// Calls the delegate on the current thread, so it belongs inside dispatched work. Only a number
// that is true counts as acceptance; no delegate, no such method or another kind of answer is a
// refusal, which leaves the delta on the relay.
bool LXTransceiver::askDelegate(NSObject* delegate, LXDelta* delta) {
    static const SEL processDelta = Selector::named("processDelta:");
    if (!delegate || !delegate->respondsToSelector(processDelta)) return false;
    Ref<NSObject> answer = delegate->performSelector_withObject(processDelta, delta);
    auto* number = as<NSNumber>(answer.get());
    return number && number->boolValue();
}

bool LXTransceiver::askKeeper(NSData* raw, LXDelta* delta, const std::string& reason) {
    return keeper_ && keeper_(raw, delta, reason);
}

// The one-by-one way to askDelegate: checks that the delegate can answer before troubling the
// dispatcher, then waits for the reply. The reply is written to a local variable, so the work must
// not outlive the call.
bool LXTransceiver::deliver(NSObject* delegate, LXDelta* delta) {
    static const SEL processDelta = Selector::named("processDelta:");
    if (!delegate || !delegate->respondsToSelector(processDelta)) return false;
    bool accepted = false;
    auto ask = [delegate, delta, &accepted] { accepted = askDelegate(delegate, delta); };
    // Sheets, tables and alerts are touched only where the dispatcher runs
    // the work. When it declines (the application's loop has ended, the
    // program is closing) the delta stays on the relay rather than racing
    // with the teardown.
    if (!dispatch(ask)) {
        LogMessage("event loop not running: delta left on the relay");
        return false;
    }
    return accepted;
}

// Does for the keeper what deliver does for a delegate. False, whether from the keeper, its
// absence or a declined dispatch, means the unit must not be acknowledged.
bool LXTransceiver::keepAside(NSData* raw, LXDelta* delta, const std::string& reason) {
    if (!keeper_) return false;
    bool kept = false;
    auto ask = [this, raw, delta, &reason, &kept] { kept = keeper_(raw, delta, reason); };
    if (!dispatch(ask)) {
        LogMessage("event loop not running: delta left on the relay");
        return false;
    }
    return kept;
}
