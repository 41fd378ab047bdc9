/*
 * Serves a store-and-forward relay: clients post deltas for an addressee, and these stay in a
 * container on disk until the addressee fetches and acknowledges them. One loop polls the
 * listeners and connections; each round pumps the ready ones through a per-connection phase
 * machine, gathers their posts in an LXRelayRound and commits them together, and a post is
 * reported as stored only after that commit. index_ holds a queue per user over the container,
 * filled by restore() at start; the loop changes it under lock_, so that other threads can ask for
 * counts. Binding and TLS settings come before run().
 */
#include "sync/LXRelay.h"

#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXOpenSSL.h"
#include "sync/LXPool.h"
#include "sync/LXRelayConnection.h"
#include "sync/LXRelayFiles.h"
#include "sync/LXRelayRound.h"
#include "sync/LXSocket.h"
#include "sync/LXTLSStream.h"
#include "sync/LXUser.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>

QEL_DEFINE_CLASS(LXRelay)

namespace {

using Phase = LXRelayConnection::Phase;

// How often a waiting loop looks at a stop request.
constexpr int kPollMilliseconds = 200;
// How long a stop lets the requests under way finish.
constexpr int64_t kStopGraceMilliseconds = 2000;
// How long accepting rests when the process has no descriptors left.
constexpr int kAcceptPauseMilliseconds = 200;

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF) without control characters.
bool isCleanUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // The lead byte gives the length and the first bits. C3 A9 gives n = 2 and cp = 3, then 3
        // << 6 | 0x29 = 0xE9. A continuation byte, or F8 and above, cannot lead and is refused.
        if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused and not read past.
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = cp << 6 | (next & 0x3F);
        }
        // Indexed by n, which is 2 to 4 here. C0 80 decodes to 0, below 0x80, and is refused as
        // overlong; ED A0 80 gives 0xD800, a surrogate. The range 0x80 to 0x9F holds further
        // control characters, such as C2 85.
        static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp < 0xA0))
            return false;
        i += n;
    }
    return true;
}

} // namespace

LXRelay::LXRelay() = default;
LXRelay::~LXRelay() = default;

Ref<LXRelay> LXRelay::relay() {
    return alloc()->init();
}

uint16_t LXRelay::defaultPort() {
    return Settings::relayPort();
}

// Gives null for an answer that is none of these refusals, so a caller must check before printing
// it. The log calls in the relay pass just the listed codes.
const char* LXRelay::refusalText(int32_t answer) {
    switch (answer) {
    case kRefusedTooLarge:
        return "the delta is larger than the relay stores";
    case kRefusedFull:
        return "too much is waiting for the addressee or on the relay";
    case kRefusedAddressee:
        return "the addressee is no unique id, or not the delta's";
    case kRefusedSender:
        return "the delta's sender is not the user whose certificate posts it";
    case kRefusedNotYours:
        return "only the certificate's own deltas may be fetched";
    case kRefusedCertificate:
        return "the relay refused this user's certificate (expired, or no more of the pool)";
    case kRefusedRevoked:
        return "the relay refused this user's certificate: it is revoked";
    case kRefusedBehind:
        return "a post before it on the connection was not stored";
    default:
        return nullptr;
    }
}

// The limit counts bytes, not characters. The phases that read an addressee put the same bound on
// its announced length, so a longer one is turned away before its text is read.
bool LXRelay::isUniqueId(std::string_view text) {
    return !text.empty() && text.size() <= kMaxUniqueIdBytes && isCleanUtf8(text);
}

Ref<LXRelay> LXRelay::init() {
    return initWithContainerName(NSSTR("_relay_"));
}

// The container must be set before restore(), which reads it and fills index_. restore() takes no
// lock, as nobody else holds the relay yet.
Ref<LXRelay> LXRelay::initWithContainerName(NSString* name) {
    lock_ = NSLock::alloc();
    limits_ = LXRelayLimits::fromSettings();
    container_ = LXContainer::containerWithName(name);
    restore();
    return Ref<LXRelay>(this);
}

void LXRelay::restore() {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    int restored = 0;
    // Ascending ids are storing order: an older change of a record must not
    // arrive after a newer one. What was acknowledged is kept, also beyond
    // today's limits; only new posts are refused until it drains.
    for (int32_t id : LXDeltaRepository::deltaIds(container_)) {
        // An entry that cannot be loaded, or whose class is not LXDelta, leaves delta null and is
        // dropped like one without a usable addressee.
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        auto* delta = as<LXDelta>(object.get());
        LXUser* to = delta ? delta->addressee() : nullptr;
        if (!to || !isUniqueId(to->uniqueId()->view())) {
            LogMessage("delta %d cannot be restored; dropped", id);
            dropEntry(id);
            continue;
        }
        // Archived again just to learn its size, which the index needs for its byte limits; the
        // archive itself is thrown away.
        Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(delta);
        index_.append(to->uniqueId()->stdString(), {id, archive ? archive->length() : 0});
        ++restored;
    }
    LogMessage("%d delta(s) restored", restored);
}

// Removes by id, for entries that may not load as an object; the normal path after a fetch hands
// the loaded object to delete_ instead. A failure is logged and the caller goes on.
void LXRelay::dropEntry(int32_t identifier) {
    if (!LXDeltaRepository::removeEntry(container_, identifier))
        LogMessage("delta %d could not be removed from the store", identifier);
}

// May be called from another thread. The lock is held by the serving loop for all of a round
// except the poll, so this can wait for a commit to finish. A null id counts as nothing waiting.
uint32_t LXRelay::waitingFor(NSString* uniqueId) {
    if (!uniqueId) return 0;
    NSLockGuard guard(lock_.get());
    return index_.waitingFor(uniqueId->stdString());
}

uint32_t LXRelay::userCount() {
    NSLockGuard guard(lock_.get());
    return index_.userCount();
}

void LXRelay::run() {
    runWithPort(defaultPort());
}

// The date is looked at in ended(), when a connection goes away. The loop therefore stops after
// the first connection to end past the date, not at the date itself.
void LXRelay::runUntilDate(NSDate* date) {
    lifetime_ = date;
    run();
}

// Must come before bindToPort(), which decides by isSecure() whether its listener takes the relay
// key. It takes no lock either, so it does not belong beside a running loop.
void LXRelay::setSecure(const LXTLSContext& context) {
    secure_ = context;
}

bool LXRelay::isSecure() const {
    return !secure_.isNull();
}

// Clearing the stamp forces a read, since no computed stamp is empty. Call it before serving: it
// writes without the lock what authenticate() uses in the loop.
void LXRelay::setRevocationFile(const std::string& path) {
    revokedPath_ = path;
    revokedStamp_.clear();
    refreshRevocations();
}

// Called for every secure connection that finishes its handshake, so a changed file takes effect
// without a restart. The stamp keeps that cheap: the list is read again only when the file's time
// or size differs.
void LXRelay::refreshRevocations() {
    if (revokedPath_.empty()) return;
    struct stat info {};
    // A file changed at second 1700000000 and 5 ns with 120 bytes gives "1700000000.5/120". A file
    // that cannot be examined gives "none", so its disappearance counts as a change too.
    std::string stamp = ::stat(revokedPath_.c_str(), &info) != 0
                            ? std::string("none")
                            : std::to_string(info.st_mtim.tv_sec) + "." +
                                  std::to_string(info.st_mtim.tv_nsec) + "/" +
                                  std::to_string(info.st_size);
    if (stamp == revokedStamp_) return;
    LXRevocationList list;
    Status read = LXRelayFiles::loadRevoked(revokedPath_, &list);
    // The old list stays in force, and the old stamp too, so the next call tries the read again.
    if (!read.ok()) {
        LogMessage("revocations not read again: %s", read.message().c_str());
        return;
    }
    revokedStamp_ = stamp;
    revoked_ = std::move(list);
}

namespace {
// A listening socket on the port; nothing (after "socket not bound") when it
// cannot be bound. Written-protocol connections take the relay key.
Ref<LXSocket> listening(uint16_t port, bool keyed) {
    Ref<LXSocket> server =
        keyed ? LXSocket::socketWithEncryptionKey(Settings::relayKey()) : LXSocket::socket();
    // Non-blocking matters: acceptWaiting() accepts until nothing is left, and a blocking listener
    // would halt the whole loop at that point.
    if (!server || !server->bindToPort(port) || !server->listen(LXRelay::kBacklog) ||
        !server->setNonBlocking()) {
        LogMessage("socket not bound");
        return {};
    }
    return server;
}
} // namespace

bool LXRelay::bindToPort(uint16_t port) {
    Ref<LXSocket> server = listening(port, !isSecure());
    if (!server) return false;
    // Assigned only once the new listener works, so a failed bind leaves an earlier one in place.
    // The port is asked of the socket, as binding port 0 lets the system choose.
    server_ = server;
    port_.store(server->localPort());
    return true;
}

// Takes the relay key whatever isSecure() says, and its connections are accepted without TLS.
// run() does not bind it, so it has to be called first if this protocol is to be served beside the
// secure one.
bool LXRelay::bindLegacyPort(uint16_t port) {
    Ref<LXSocket> server = listening(port, true);
    if (!server) return false;
    legacyServer_ = server;
    legacyPort_.store(server->localPort());
    return true;
}

uint16_t LXRelay::port() const {
    return port_.load();
}

uint16_t LXRelay::legacyPort() const {
    return legacyPort_.load();
}

void LXRelay::runWithPort(uint16_t port) {
    // A listener bound earlier is used as it is, and the port given here is then ignored. Without
    // one, a failed bind returns without serving.
    if (!server_ && !bindToPort(port)) return;
    serve();
}

// Just sets a flag, so it can come from another thread. The loop sees it between rounds, after at
// most one poll wait of kPollMilliseconds plus the work of the round.
void LXRelay::stop() {
    stopping_.store(true);
}

// ---- the serving loop ----

void LXRelay::serve() {
    if (!server_) return;
    LogMessage("listening on port %d%s", port(), isSecure() ? " (secure protocol)" : "");
    if (legacyServer_) LogMessage("listening on port %d (written protocol)", legacyPort());
    // lifetimeOver_ starts afresh with each run, but stopping_ is not reset here: a stop() that
    // came before serving ends the loop before its first round.
    lifetimeOver_ = false;
    while (!stopping_.load(std::memory_order_relaxed) && !lifetimeOver_) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        if (!serveRound(true)) break;
    }
    // Only a requested stop gives requests time to finish; the end of the lifetime or a failed
    // poll goes straight to closing.
    if (stopping_.load(std::memory_order_relaxed)) finishRequests();
    closeAll();
    port_.store(0);
    server_ = nullptr;
    legacyPort_.store(0);
    legacyServer_ = nullptr;
}

void LXRelay::finishRequests() {
    // Connections without a request yet have nothing to lose.
    {
        NSLockGuard guard(lock_.get());
        for (const Ref<LXRelayConnection>& c : connections_)
            if (c->request().phase == Phase::Command) c->close();
    }
    int64_t until = LXRelayConnection::now() + kStopGraceMilliseconds;
    while (!connections_.empty() && LXRelayConnection::now() < until) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        if (!serveRound(false)) break;
    }
}

// Returns false only when poll fails for a reason other than a signal. With accept false it goes
// on serving the connections there are but takes no new ones, which is how a stop drains.
bool LXRelay::serveRound(bool accept) {
    int64_t now = LXRelayConnection::now();
    std::vector<pollfd> entries;
    std::vector<LXRelayConnection*> polled;
    entries.reserve(connections_.size() + 2);
    // At the connection limit, or while accepting rests, the listeners are left out of the poll.
    // Otherwise a waiting client would make each poll return at once and the loop would spin.
    bool accepting =
        accept && connections_.size() < limits_.connections && now >= acceptPausedUntil_;
    // poll ignores a negative descriptor and reports no events for it, so both slots can stay in
    // place. Connections then start at index 2: polled[i] and buffered[i] belong to entries[i +
    // kListeners].
    entries.push_back({accepting ? server_->descriptor() : -1, POLLIN, 0});
    entries.push_back({accepting && legacyServer_ ? legacyServer_->descriptor() : -1, POLLIN, 0});
    constexpr size_t kListeners = 2;
    int wait = kPollMilliseconds;
    std::vector<bool> buffered;
    for (const Ref<LXRelayConnection>& c : connections_) {
        short events = c->events();
        if (!events) continue; // parked: waits for the relay, not the peer
        entries.push_back({c->descriptor(), events, 0});
        polled.push_back(c.get());
        // Deciphered bytes wait inside TLS, where poll does not see them;
        // so does a whole request left for this round by the last.
        buffered.push_back(c->hasBuffered() || c->hasPart());
        if (buffered.back()) wait = 0;
        // With a deadline 50 ms ahead the wait becomes 51, so that it has passed when poll
        // returns; one already over gives 0. The upper bound keeps a shorter wait chosen for
        // another connection.
        if (c->deadline())
            wait = static_cast<int>(std::clamp<int64_t>(c->deadline() - now + 1, 0, wait));
    }
    int ready = ::poll(entries.data(), entries.size(), wait);
    // A wait broken off by a signal still goes through the round, so buffered connections and
    // deadlines are served.
    if (ready < 0 && errno != EINTR) {
        LogMessage("poll() failed: %d", errno);
        return false;
    }

    // Taken only after the poll, so callers asking for counts are not held up while the loop
    // sleeps. The time is read again because the poll may have used up most of kPollMilliseconds.
    NSLockGuard guard(lock_.get());
    now = LXRelayConnection::now();
    LXRelayRound round(container_, &index_, limits_);
    // Posts read from here on join this round through storePost(), including those of connections
    // accepted further down.
    round_ = &round;
    for (size_t i = 0; i < polled.size(); ++i) {
        LXRelayConnection* c = polled[i];
        if ((entries[i + kListeners].revents || buffered[i]) && c->isOpen()) pump(c, now);
    }
    for (const Ref<LXRelayConnection>& c : connections_) {
        if (c->isOpen() && c->pastDeadline(now)) {
            LogMessage("connection dropped at its deadline");
            c->close();
        }
    }
    // Closed ones leave; a fetch they held lets the next one start.
    std::vector<Ref<LXRelayConnection>> closed;
    // The closed ones are moved out first and handled afterwards, because ended() walks
    // connections_ to find a parked fetch and must not do so while the list is being rearranged.
    // The references in closed keep them alive until then.
    std::erase_if(connections_, [&](const Ref<LXRelayConnection>& c) {
        if (c->isOpen()) return false;
        closed.push_back(c);
        return true;
    });
    for (const Ref<LXRelayConnection>& c : closed)
        ended(c, now);
    if (entries[0].revents) acceptWaiting(server_, isSecure(), now);
    if (entries[1].revents) acceptWaiting(legacyServer_, false, now);
    // Cleared before the commit, as the round takes no more posts from here and is a local object
    // that dies with this call.
    round_ = nullptr;
    commitRound(&round, now);
    connectionCount_.store(static_cast<uint32_t>(connections_.size()));
    return true;
}

void LXRelay::commitRound(LXRelayRound* round, int64_t now) {
    // From here each post has an outcome, in which its client is told it was stored, is refused,
    // or hears nothing and keeps its delta.
    std::vector<LXRelayRound::Result> results = round->commit();
    // Each connection's answers leave together once all are known.
    std::vector<LXRelayConnection*> answered;
    for (LXRelayRound::Result& result : results) {
        LXRelayConnection* connection = result.post.connection.get();
        // A connection with several posts in a window appears in several results, but is to be
        // transferred once.
        if (std::find(answered.begin(), answered.end(), connection) == answered.end())
            answered.push_back(connection);
        if (result.post.inWindow) {
            answerInWindow(result, now);
            continue;
        }
        // Outside a window a connection has one post at most in a round: storePost() makes it
        // expect nothing until it is answered here.
        switch (result.outcome) {
        case LXRelayRound::Outcome::Stored:
            LogMessage("delta enqueued: %s, total users: %u",
                       result.post.delta->logDescription().c_str(), index_.userCount());
            // Only now is the delta on disk: the client may forget it.
            connection->queueInt(1, now);
            requestDone(connection, now);
            break;
        case LXRelayRound::Outcome::Full:
            LogMessage("post of %u bytes refused: %s", result.post.bytes,
                       refusalText(kRefusedFull));
            // The delta was read in full, so a secure connection can go on with its next request.
            // The written protocol carries one request per connection and ends after the answer,
            // with 0 bytes left to discard.
            if (connection->isSecure()) {
                connection->queueInt(kRefusedFull, now);
                requestDone(connection, now);
            } else {
                refusePost(connection, kRefusedFull, 0, now);
            }
            break;
        case LXRelayRound::Outcome::NotStored:
        case LXRelayRound::Outcome::Behind: // only in a window
            // No answer: the client keeps its delta.
            connection->request().phase = Phase::Ending;
            connection->end(now);
            break;
        }
    }
    // Out now (an ended one closes), not after the next poll.
    for (LXRelayConnection* connection : answered)
        connection->transfer();
}

// Fills the places that storePost() kept for the answers, so they follow the order of the posts.
// If three posts end as Stored, Full and Behind, the client reads 1, kRefusedFull and
// kRefusedBehind.
void LXRelay::answerInWindow(LXRelayRound::Result& result, int64_t now) {
    LXRelayConnection* connection = result.post.connection.get();
    // Its place went with the rest when one before it was not stored.
    if (connection->keptCount() == 0) return;
    switch (result.outcome) {
    case LXRelayRound::Outcome::Stored:
        LogMessage("delta enqueued: %s, total users: %u",
                   result.post.delta->logDescription().c_str(), index_.userCount());
        connection->fillInt(result.post.answerPlace, 1);
        return;
    case LXRelayRound::Outcome::Full:
        LogMessage("post of %u bytes refused: %s", result.post.bytes, refusalText(kRefusedFull));
        // The mark outlasts this round: storePost() looks at windowBroken() and refuses posts of
        // the window that are read later.
        connection->breakWindow();
        connection->fillInt(result.post.answerPlace, kRefusedFull);
        return;
    case LXRelayRound::Outcome::Behind:
        connection->breakWindow();
        connection->fillInt(result.post.answerPlace, kRefusedBehind);
        return;
    case LXRelayRound::Outcome::NotStored:
        // Neither it nor what came after is answered: the client keeps them.
        connection->dropKept();
        connection->breakWindow();
        connection->request().phase = Phase::Ending;
        connection->end(now);
        return;
    }
}

void LXRelay::acceptWaiting(LXSocket* listener, bool secure, int64_t now) {
    while (connections_.size() < limits_.connections) {
        // Reset so that a value left by an earlier call is not taken for this one's. EAGAIN just
        // means that nobody else is waiting.
        errno = 0;
        Ref<LXSocket> socket = listener->accept();
        if (!socket) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                LogMessage("accept() failed: %d", errno);
                // For instance when descriptors run out: the client stays in the queue, and
                // without the rest poll would report the listener again at once. ECONNABORTED
                // concerns one client alone and causes no rest.
                acceptPausedUntil_ = now + kAcceptPauseMilliseconds;
            }
            return;
        }
        if (secure && !socket->attachTLS(secure_)) {
            LogMessage("secure connection refused: %s",
                       socket->tls() ? socket->tls()->failure().c_str() : "no TLS");
            // The socket is let go with its reference, and the next client in the queue gets its
            // turn.
            continue;
        }
        Ref<LXRelayConnection> connection =
            LXRelayConnection::alloc()->initWithSocket_unitMilliseconds_now(
                socket, limits_.unitMilliseconds, now);
        connections_.push_back(connection);
        // The command often came with the connection.
        pump(connection, now);
    }
}

// Moves bytes, then handles every complete part that has arrived, transferring after each so that
// answers leave and the next part can fill. It stops as soon as transfer() says the connection is
// no longer open.
void LXRelay::pump(LXRelayConnection* connection, int64_t now) {
    bool open = connection->transfer();
    // Asked before the check on open, so that the reason is logged even when the failed handshake
    // has closed the connection.
    std::string refused = connection->takeHandshakeFailure();
    if (!refused.empty()) LogMessage("secure connection refused: %s", refused.c_str());
    if (!open) return;
    // Comes before any part is handled, as the first command may arrive together with the end of
    // the handshake and advance() ends a secure connection whose peer is not set yet.
    if (connection->takeEstablished()) {
        authenticate(connection, now);
        if (!connection->transfer()) return;
    }
    while (connection->hasPart()) {
        // Bounds what one connection adds to a round. The part left over makes the next round poll
        // with no wait, by which time the commit has settled the kept answers.
        if (connection->keptCount() >= kRoundPosts) return; // the next round's
        advance(connection, now);
        if (!connection->transfer()) return;
    }
}

// Runs after the connection has left connections_. releaseFetch() does nothing if the fetch was
// already released, so it can be called for every phase.
void LXRelay::ended(LXRelayConnection* connection, int64_t now) {
    // A fetch that ends without the answer leaves the delta waiting.
    Phase phase = connection->request().phase;
    if (phase == Phase::FetchAnswer || phase == Phase::FetchBatchAnswer)
        LogMessage("reception not committed");
    releaseFetch(connection, now);
    if (lifetime_ && lifetime_->timeIntervalSinceNow() < 0) lifetimeOver_ = true;
}

// Empties fetching_ as a whole and not through releaseFetch(), which would start parked fetches on
// connections that are about to go.
void LXRelay::closeAll() {
    NSLockGuard guard(lock_.get());
    for (const Ref<LXRelayConnection>& c : connections_)
        c->close();
    connections_.clear();
    fetching_.clear();
    connectionCount_.store(0);
}

// ---- the exchange ----

void LXRelay::authenticate(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    LXCertificate certificate = connection->tls()->peerCertificate();
    std::string id = certificate.uniqueId();
    // The handshake verified the certificate when the session began; a
    // resumed session's must still be within its validity now.
    Status valid;
    auto now1970 = static_cast<int64_t>(time(nullptr));
    if (connection->tls()->resumed() && now1970 > certificate.notAfter())
        valid = Status::Error("expired on " + LXOpenSSL::dateText(certificate.notAfter()));
    refreshRevocations();
    // Checked even when the session has already been found expired, so the client of a revoked
    // certificate gets kRefusedRevoked and not the general refusal.
    bool revoked = revoked_.revokes(certificate);
    if (revoked) valid = Status::Error("revoked");
    if (valid.ok() && !isUniqueId(id)) valid = Status::Error("the certificate names no user");
    if (!valid.ok()) {
        LogMessage("secure connection refused: the user's certificate: %s",
                   valid.message().c_str());
        request.phase = Phase::Ending;
        connection->queueInt(revoked ? kRefusedRevoked : kRefusedCertificate, now);
        connection->endAfterDiscarding(LXRelayConnection::kRefusedDiscard, now);
        return;
    }
    // A non-empty peer is what marks the connection as welcomed; isUniqueId() above has made sure
    // that it is not empty.
    request.peer = id;
    LogDebug("secure connection of %s%s", id.c_str(),
             connection->tls()->resumed() ? " (resumed)" : "");
    connection->queueInt(kWelcome, now);
}

// Ends a written-protocol connection after its single request, but readies a secure one for the
// next command. It replaces the whole request, so whatever still needs uniqueId or the fetching
// flag, such as releaseFetch(), must run before it.
void LXRelay::requestDone(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    if (!connection->isSecure()) {
        request.phase = Phase::Ending;
        connection->end(now);
        return;
    }
    // The peer belongs to the connection, not to the request. Lost here, the next command would
    // look like one from a connection never welcomed and end it.
    std::string peer = std::move(request.peer);
    request = LXRelayConnection::Request();
    request.peer = std::move(peer);
    connection->expect(4, true, now);
}

void LXRelay::advance(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    if (request.phase != Phase::Command) {
        // The post's phases come first in Phase.
        if (request.phase <= Phase::PostDelta)
            advancePost(connection, now);
        else
            advanceFetch(connection, now);
        return;
    }
    int32_t command = connection->partInt();
    if (connection->isSecure() && request.peer.empty()) { // not welcomed
        connection->end(now);
        return;
    }
    LogMessage("new connection accepted - %d", command);
    // Posting in a window needs the secure protocol, since the connection has to outlive a single
    // request. Fetching in one go is allowed on both. An unknown command ends the connection
    // without an answer.
    if (command == 1 || (command == kPostInWindow && connection->isSecure())) {
        request.inWindow = command == kPostInWindow;
        request.phase = Phase::PostAddresseeLength;
        connection->expect(4, true, now);
    } else if (command == 2 || command == kFetchInOneGo) {
        request.inOneGo = command == kFetchInOneGo;
        request.phase = Phase::FetchAddresseeLength;
        connection->expect(4, true, now);
    } else {
        connection->end(now);
    }
}

// Turns an announced length into the next read: 5 asks for 6 bytes, 0 for just the zero byte. A
// negative length or one above the limit ends the connection, and the caller must then leave the
// phase alone.
bool LXRelay::expectText(LXRelayConnection* connection, uint32_t limit, int64_t now) {
    int32_t n = connection->partInt();
    if (n < 0 || static_cast<uint32_t>(n) > limit) {
        connection->end(now);
        return false;
    }
    connection->request().textLength = static_cast<uint32_t>(n);
    // The text and its zero byte.
    connection->expect(static_cast<uint32_t>(n) + 1, false, now);
    return true;
}

// With a textLength of 5, the bytes "ab", zero, "cd", zero give "ab". An empty result is possible;
// isUniqueId() refuses it where an id is needed.
std::string LXRelay::textOf(LXRelayConnection* connection) {
    // At most the announced bytes, cut at a zero byte inside them.
    const std::vector<uint8_t>& part = connection->part();
    std::string text(reinterpret_cast<const char*>(part.data()),
                     std::min<size_t>(connection->request().textLength, part.size()));
    size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    return text;
}

void LXRelay::advancePost(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    switch (request.phase) {
    case Phase::PostAddresseeLength:
        // A longer one is no unique id and not worth reading.
        if (expectText(connection, kMaxUniqueIdBytes, now))
            request.phase = Phase::PostAddressee;
        else
            LogMessage("post refused: the addressee is no unique id");
        return;
    case Phase::PostAddressee:
        request.uniqueId = textOf(connection);
        if (!isUniqueId(request.uniqueId)) {
            request.uniqueId.clear();
            LogMessage("post refused: the addressee is no unique id");
            // The length of the delta is not known yet at this point, so everything that still
            // comes is discarded.
            refusePost(connection, kRefusedAddressee, UINT64_MAX, now);
            return;
        }
        request.phase = Phase::PostDeltaLength;
        connection->expect(4, true, now);
        return;
    case Phase::PostDeltaLength: {
        int32_t n = connection->partInt();
        if (n <= 0) { // no delta: no answer, the client keeps it
            connection->end(now);
            return;
        }
        // Asked with the announced length, before any of the delta is read, so one that has no
        // room is not taken into memory. The n bytes the client may already be sending are then
        // discarded.
        LXRelayIndex::Admission admission =
            index_.admits(request.uniqueId, static_cast<uint32_t>(n), limits_);
        if (admission != LXRelayIndex::Admission::Admitted) {
            LogMessage("post of %d bytes refused: %s", n,
                       refusalText(admission == LXRelayIndex::Admission::TooLarge ? kRefusedTooLarge
                                                                                  : kRefusedFull));
            refusePost(connection,
                       admission == LXRelayIndex::Admission::TooLarge ? kRefusedTooLarge
                                                                      : kRefusedFull,
                       static_cast<uint32_t>(n), now);
            return;
        }
        request.phase = Phase::PostDelta;
        connection->expect(static_cast<uint32_t>(n), false, now);
        return;
    }
    case Phase::PostDelta:
        storePost(connection, now);
        return;
    default:
        connection->end(now);
    }
}

// Answers and then ends the connection, unlike the refusals in storePost() that keep a secure one
// open: here the client may still be sending bytes that are no longer read as requests.
void LXRelay::refusePost(LXRelayConnection* connection, int32_t answer, uint64_t unread,
                         int64_t now) {
    connection->queueInt(answer, now);
    // More posts of the window may follow: they are read away too (within
    // the unit time), so that the client reads its answers, not a reset.
    if (connection->request().inWindow) {
        connection->breakWindow();
        unread = UINT64_MAX;
    }
    connection->request().phase = Phase::Ending;
    connection->endAfterDiscarding(unread, now);
}

// Turns the bytes read into a delta, checks whose it is and hands it to the round. Nothing is
// written here and, unless it is refused, no answer is given: that is for commitRound().
void LXRelay::storePost(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    if (request.inWindow && connection->windowBroken()) {
        // Stored, it would overtake the one refused before it.
        connection->queueInt(kRefusedBehind, now);
        requestDone(connection, now);
        return;
    }
    const std::vector<uint8_t>& part = connection->part();
    auto length = static_cast<uint32_t>(part.size());
    Ref<NSData> data = NSData::dataWithBytes_length(part.data(), length);
    if (NSString* key = connection->encryptionKey()) data->decryptWithKey(key);
    Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(data);
    auto* delta = as<LXDelta>(object.get());
    // Set for the ways out that end the connection. The others move on from it, by requestDone()
    // or by PostStoring.
    request.phase = Phase::Ending;
    if (!delta) { // no answer: the client keeps its delta
        connection->end(now);
        return;
    }
    if (connection->isSecure()) {
        // Only the client's own changes, for the addressee they name.
        LXUser* from = delta->sender();
        LXUser* to = delta->addressee();
        int32_t refusal = 0;
        if (!from || !from->uniqueId() || from->uniqueId()->stdString() != request.peer)
            refusal = kRefusedSender;
        else if (!to || !to->uniqueId() || to->uniqueId()->stdString() != request.uniqueId)
            refusal = kRefusedAddressee;
        if (refusal) {
            LogMessage("post of %s refused: %s", request.peer.c_str(), refusalText(refusal));
            // Later posts of the window may build on this one, so they are refused as well,
            // although the connection stays open.
            if (request.inWindow) connection->breakWindow();
            connection->queueInt(refusal, now);
            requestDone(connection, now);
            return;
        }
    }
    // Stored with the round's other posts; the limits are checked again
    // then, as others may have been stored since its length was admitted.
    LXRelayRound::Post post{connection, delta, request.uniqueId, length};
    if (request.inWindow) {
        // Its answer keeps its place; the next request is read meanwhile.
        post.inWindow = true;
        post.answerPlace = connection->keepInt(now);
        requestDone(connection, now);
    } else {
        request.phase = Phase::PostStoring;
        connection->expectNothing();
    }
    if (round_) {
        round_->add(std::move(post));
    } else {
        // Outside a serving round the post gets a round of its own and is committed and answered
        // at once.
        LXRelayRound alone(container_, &index_, limits_);
        alone.add(std::move(post));
        commitRound(&alone, now);
    }
}

void LXRelay::advanceFetch(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    switch (request.phase) {
    case Phase::FetchAddresseeLength:
        if (expectText(connection, kMaxUniqueIdBytes, now))
            request.phase = Phase::FetchAddressee;
        else
            LogMessage("fetch refused: no unique id");
        return;
    case Phase::FetchAddressee:
        request.uniqueId = textOf(connection);
        if (!isUniqueId(request.uniqueId)) {
            request.uniqueId.clear();
            LogMessage("fetch refused: no unique id");
            connection->end(now);
            return;
        }
        if (connection->isSecure() && request.uniqueId != request.peer) {
            LogMessage("fetch of %s refused: %s", request.peer.c_str(),
                       refusalText(kRefusedNotYours));
            request.uniqueId.clear();
            request.phase = Phase::Ending;
            connection->queueInt(kRefusedNotYours, now);
            connection->end(now);
            return;
        }
        request.phase = Phase::FetchGroupLength;
        connection->expect(4, true, now);
        return;
    case Phase::FetchGroupLength:
        if (expectText(connection, kMaxGroupBytes, now)) request.phase = Phase::FetchGroup;
        return;
    case Phase::FetchGroup: // read and not used
        // Two fetches for one user at the same time would both be offered the delta at the front
        // of the queue. The second is parked, drops out of the poll and is started by
        // releaseFetch() when the first is over.
        if (fetching_.count(request.uniqueId)) {
            request.phase = Phase::FetchParked;
            connection->expectNothing();
            return;
        }
        startFetch(connection, now);
        return;
    case Phase::FetchAnswer:
        answered(connection, now);
        return;
    case Phase::FetchBatchAnswer:
        answeredInOneGo(connection, now);
        return;
    default:
        connection->end(now);
    }
}

void LXRelay::startFetch(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    // The flag records that this connection is the one that entered the id in fetching_, so a
    // parked or refused connection that ends does not free another's fetch.
    request.fetching = true;
    fetching_.insert(request.uniqueId);
    if (request.inOneGo) {
        sendInOneGo(connection, now);
        return;
    }
    // An unknown id gets 0 and leaves nothing behind.
    request.remaining = index_.waitingFor(request.uniqueId);
    connection->queueInt(static_cast<int32_t>(request.remaining), now);
    sendNextDelta(connection, now);
}

// Sends one delta and returns; answered() comes back here after the acknowledgement, so a single
// delta is under way at a time. When none remains, the fetch is released before requestDone()
// wipes the id it is held under.
void LXRelay::sendNextDelta(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    while (request.remaining > 0) {
        const LXRelayIndex::Entry* entry = index_.front(request.uniqueId);
        if (!entry) break;
        int32_t id = entry->id;
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        auto* delta = as<LXDelta>(object.get());
        Ref<NSMutableData> archive =
            delta ? NSArchiver::archivedDataWithRootObject(delta) : nullptr;
        if (!archive) {
            // Offering it again would block this user for ever.
            LogMessage("delta %d cannot be loaded; dropped", id);
            dropEntry(id);
            index_.popFront(request.uniqueId);
            --request.remaining;
            continue;
        }
        if (NSString* key = connection->encryptionKey()) archive->encryptWithKey(key);
        connection->queueUnit(archive->bytes(), archive->length(), now);
        // The object is kept so that answered() can delete it without loading it again, and the id
        // so that it can tell whether this delta is still at the front.
        request.sent = object;
        request.sentId = id;
        request.phase = Phase::FetchAnswer;
        connection->expect(4, true, now);
        return;
    }
    releaseFetch(connection, now);
    requestDone(connection, now);
}

void LXRelay::answered(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    // Any answer but 1 leaves the delta stored and at the front of the queue, where the next fetch
    // finds it. The phase is changed first, which keeps ended() from logging the same failure
    // again.
    if (connection->partInt() != 1) {
        LogMessage("reception not committed");
        request.phase = Phase::Ending;
        connection->end(now);
        releaseFetch(connection, now);
        return;
    }
    // Deleted only now that the addressee has it.
    const LXRelayIndex::Entry* entry = index_.front(request.uniqueId);
    if (entry && entry->id == request.sentId) {
        container_->delete_(request.sent);
        // Tells the round that the store has changed, so that the deletion is part of what its
        // commit writes out.
        if (round_) round_->removed();
        index_.popFront(request.uniqueId);
    }
    request.sent = nullptr;
    --request.remaining;
    sendNextDelta(connection, now);
}

// Frees the user's id and starts the first parked fetch for it, if there is one. Just one is
// started, as it takes the id again; the others go on waiting for its release.
void LXRelay::releaseFetch(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    if (!request.fetching) return;
    request.fetching = false;
    fetching_.erase(request.uniqueId);
    for (const Ref<LXRelayConnection>& waiting : connections_) {
        LXRelayConnection::Request& next = waiting->request();
        if (waiting->isOpen() && next.phase == Phase::FetchParked &&
            next.uniqueId == request.uniqueId) {
            startFetch(waiting, now);
            return;
        }
    }
}

// Sends a whole batch for a single acknowledgement. The answer is a plain count, so what is sent
// must be an unbroken run from the front of the queue; that is why loading stops at the first
// failure and does not skip it.
void LXRelay::sendInOneGo(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    // The units go out after the count, so they are archived first.
    std::vector<Ref<NSMutableData>> archives;
    request.sentInOneGo.clear();
    uint64_t bytes = 0;
    for (const LXRelayIndex::Entry& entry : index_.entries(request.uniqueId)) {
        // The byte limit does not apply to the first delta, or one larger than the limit would
        // never leave. With a limit of 100, sizes 60 and 50 send only the first, as 60 + 50 = 110,
        // while a single 150 is sent alone.
        if (archives.size() >= kInOneGoDeltas || (bytes && bytes + entry.bytes > kInOneGoBytes))
            break;
        Ref<NSObject> object = container_->queryById_class(entry.id, LXDelta::classObject());
        auto* delta = as<LXDelta>(object.get());
        Ref<NSMutableData> archive =
            delta ? NSArchiver::archivedDataWithRootObject(delta) : nullptr;
        // One that cannot be loaded ends the batch; the next fetch drops it.
        if (!archive) break;
        if (NSString* key = connection->encryptionKey()) archive->encryptWithKey(key);
        bytes += archive->length();
        archives.push_back(archive);
        request.sentInOneGo.emplace_back(entry.id, object);
    }
    // Nothing archived although something waits means that the front one failed to load. Just that
    // one is dropped and this fetch reports 0; those behind it are left for the next.
    if (archives.empty() && index_.front(request.uniqueId)) {
        // Offering it again would block this user for ever.
        int32_t id = index_.front(request.uniqueId)->id;
        LogMessage("delta %d cannot be loaded; dropped", id);
        dropEntry(id);
        if (round_) round_->removed();
        index_.popFront(request.uniqueId);
    }
    connection->queueInt(kFetchInOneGo, now);
    connection->queueInt(static_cast<int32_t>(archives.size()), now);
    for (const Ref<NSMutableData>& archive : archives)
        connection->queueUnit(archive->bytes(), archive->length(), now);
    // With no deltas there is nothing to acknowledge, so the request is done without waiting for
    // an answer.
    if (archives.empty()) {
        releaseFetch(connection, now);
        requestDone(connection, now);
        return;
    }
    request.phase = Phase::FetchBatchAnswer;
    connection->expect(4, true, now);
}

void LXRelay::answeredInOneGo(LXRelayConnection* connection, int64_t now) {
    LXRelayConnection::Request& request = connection->request();
    int32_t processed = connection->partInt();
    // Of 5 sent, an answer of 3 deletes the first three and leaves two waiting, and 9 counts as 5.
    // Zero or less deletes nothing.
    size_t k = processed > 0 ? std::min<size_t>(static_cast<size_t>(processed),
                                                request.sentInOneGo.size())
                             : 0;
    if (k < request.sentInOneGo.size()) LogMessage("reception not committed");
    // Deleted only now that the addressee has them; with the round's other
    // deletions in one sync.
    for (size_t i = 0; i < k; ++i) {
        const LXRelayIndex::Entry* entry = index_.front(request.uniqueId);
        // Stops if the queue no longer begins with the delta that was sent, so that only what the
        // addressee has received is removed.
        if (!entry || entry->id != request.sentInOneGo[i].first) break;
        container_->delete_(request.sentInOneGo[i].second);
        if (round_) round_->removed();
        index_.popFront(request.uniqueId);
    }
    request.sentInOneGo.clear();
    // Released after the deletions, as a parked fetch may start right here and would otherwise be
    // offered the same deltas again.
    releaseFetch(connection, now);
    // A negative answer ends even a secure connection, while 0 lets it go on to its next command.
    if (processed < 0) {
        request.phase = Phase::Ending;
        connection->end(now);
        return;
    }
    requestDone(connection, now);
}
