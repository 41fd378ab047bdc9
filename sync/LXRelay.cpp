#include "sync/LXRelay.h"

#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXSocket.h"
#include "sync/LXUser.h"

#include <cerrno>

QEL_DEFINE_CLASS(LXRelay)

namespace {
// How often a waiting loop looks at a stop request.
constexpr int kPollMilliseconds = 200;
} // namespace

LXRelay::LXRelay() = default;
LXRelay::~LXRelay() = default;

Ref<LXRelay> LXRelay::relay() {
    return alloc()->init();
}

uint16_t LXRelay::defaultPort() {
    return Settings::relayPort();
}

Ref<LXRelay> LXRelay::init() {
    return initWithContainerName(NSSTR("_relay_"));
}

Ref<LXRelay> LXRelay::initWithContainerName(NSString* name) {
    lock_ = NSLock::alloc();
    ioTimeout_ = Settings::ioTimeoutSeconds();
    container_ = LXContainer::containerWithName(name);
    restore();
    return Ref<LXRelay>(this);
}

void LXRelay::restore() {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    int restored = 0;
    // Ascending ids are storing order: an older change of a record must not
    // arrive after a newer one.
    for (int32_t id : LXDeltaRepository::deltaIds(container_)) {
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        auto* delta = as<LXDelta>(object.get());
        LXUser* to = delta ? delta->addressee() : nullptr;
        if (!to) {
            LogMessage("delta %d cannot be restored; dropped", id);
            dropEntry(id);
            continue;
        }
        index_[to->uniqueId()->stdString()].push_back(id);
        ++restored;
    }
    LogMessage("%d delta(s) restored", restored);
}

void LXRelay::dropEntry(int32_t identifier) {
    if (!LXDeltaRepository::removeEntry(container_, identifier))
        LogMessage("delta %d could not be removed from the store", identifier);
}

uint32_t LXRelay::waitingFor(NSString* uniqueId) {
    if (!uniqueId) return 0;
    auto it = index_.find(uniqueId->stdString());
    return it == index_.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

void LXRelay::run() {
    runWithPort(defaultPort());
}

void LXRelay::runUntilDate(NSDate* date) {
    lifetime_ = date;
    run();
}

bool LXRelay::bindToPort(uint16_t port) {
    Ref<LXSocket> server = LXSocket::socketWithEncryptionKey(Settings::relayKey());
    if (!server || !server->bindToPort(port) || !server->listen(kBacklog)) {
        LogMessage("socket not bound");
        return false;
    }
    server_ = server;
    port_.store(server->localPort());
    return true;
}

uint16_t LXRelay::port() const {
    return port_.load();
}

void LXRelay::runWithPort(uint16_t port) {
    if (!server_ && !bindToPort(port)) return;
    serve();
}

void LXRelay::stop() {
    stopping_.store(true);
}

Ref<LXSocket> LXRelay::acceptNext() {
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (!server_->waitReadable(kPollMilliseconds)) continue;
        Ref<LXSocket> connection = server_->accept();
        if (!connection) LogMessage("accept() failed: %d", errno);
        return connection;
    }
    return {};
}

void LXRelay::serve() {
    if (!server_) return;
    while (!stopping_.load(std::memory_order_relaxed)) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        LogMessage("listening on port %d", port());
        Ref<LXSocket> connection = acceptNext();
        if (stopping_.load(std::memory_order_relaxed)) break;
        if (connection) serveConnection(connection);
        if (lifetime_ && lifetime_->timeIntervalSinceNow() < 0) break;
    }
    port_.store(0);
    server_ = nullptr;
}

void LXRelay::serveConnection(LXSocket* connection) {
    // A silent or slow client may hold the relay only this long per unit.
    connection->setTimeoutSeconds(ioTimeout_);
    int32_t command = connection->readInt();
    NSLockGuard guard(lock_.get());
    LogMessage("new connection accepted - %d", command);
    if (command == 1)
        processIncoming(connection);
    else if (command == 2)
        processOutgoing(connection);
    connection->close();
}

void LXRelay::processIncoming(LXSocket* connection) {
    Ref<NSString> uniqueId = connection->readString();
    if (!uniqueId) return;
    Ref<NSData> data = connection->readData();
    Ref<NSObject> object = data ? NSUnarchiver::unarchiveObjectWithData(data) : Ref<NSObject>();
    auto* delta = as<LXDelta>(object.get());
    if (!delta) return; // no answer: the client keeps its delta
    int32_t id = container_->set(delta);
    if (id <= 0) {
        LogMessage("delta could not be stored");
        return;
    }
    index_[uniqueId->stdString()].push_back(id);
    LogMessage("delta enqueued: %s, total users: %u", delta->description()->UTF8String(),
               userCount());
    // Only now is the delta on disk: the client may forget it.
    connection->sendInt(1);
}

void LXRelay::processOutgoing(LXSocket* connection) {
    Ref<NSString> uniqueId = connection->readString();
    if (!uniqueId) return;
    Ref<NSString> group = connection->readString();
    if (!group) return;
    // An unknown id gets no list: fetches alone never grow the index.
    auto it = index_.find(uniqueId->stdString());
    if (it == index_.end()) {
        connection->sendInt(0);
        return;
    }
    std::deque<int32_t>& waiting = it->second;
    if (!connection->sendInt(static_cast<int32_t>(waiting.size()))) return;
    while (!waiting.empty()) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        int32_t id = waiting.front();
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        auto* delta = as<LXDelta>(object.get());
        if (!delta) {
            // Offering it again would block this user for ever.
            LogMessage("delta %d cannot be loaded; dropped", id);
            dropEntry(id);
            waiting.pop_front();
            continue;
        }
        connection->sendObject(delta);
        if (connection->readInt() != 1) {
            LogMessage("reception not committed");
            return;
        }
        waiting.pop_front();
        container_->delete_(delta);
    }
}
