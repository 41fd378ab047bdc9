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
#include "sync/LXDelta.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXPool.h"
#include "sync/LXRelay.h"
#include "sync/LXSocket.h"
#include "sync/LXUser.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

QEL_DEFINE_CLASS(LXTransceiver, QEL_METHOD("runWithHost:", &LXTransceiver::runWithHost))

namespace {

Ref<LXSocket> connectToRelay(uint16_t port, NSString* host) {
    Ref<LXSocket> socket = LXSocket::socketWithEncryptionKey(Settings::relayKey());
    if (!socket || !socket->isValid()) return {};
    // A relay that stops answering must not hold the cycle for ever.
    socket->setTimeoutSeconds(Settings::ioTimeoutSeconds());
    if (!socket->connect_port(host, port)) return {};
    return socket;
}

} // namespace

LXTransceiver::LXTransceiver() = default;
LXTransceiver::~LXTransceiver() = default;

LXTransceiver* LXTransceiver::defaultTransceiver() {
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

void LXTransceiver::registerPool(LXPool* pool) {
    if (pool && pool->poolName()) pools_->setObject_forKey(pool, pool->poolName());
}

LXPool* LXTransceiver::poolNamed(NSString* name) {
    return name ? as<LXPool>(pools_->objectForKey(name)) : nullptr;
}

void LXTransceiver::setUser(LXUser* user) {
    user_ = user;
}

void LXTransceiver::setUndeliverable(Undeliverable keeper) {
    keeper_ = std::move(keeper);
}

Status LXTransceiver::post_to(LXDelta* delta, LXUser* user) {
    if (!delta) return Status::Error("no change to queue");
    std::lock_guard<std::recursive_mutex> queue(queueMutex_);
    delta->setAddressee(user);
    errno = 0;
    if (deltaRepository_->addDelta(delta)) return Status::OK();
    int cause = errno;
    return Status::Error(std::string("the outgoing queue cannot store the change: ") +
                         (cause ? std::strerror(cause) : "the store refused to write"));
}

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
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            (void)checkWithPort_host(port, host);
        }
        if (lifetime_ && lifetime_->timeIntervalSinceNow() < 0) break;
        pause();
    }
}

void LXTransceiver::stop() {
    {
        std::lock_guard<std::mutex> guard(pauseMutex_);
        stopping_.store(true);
    }
    pauseWake_.notify_all();
}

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

LXTransceiver::CycleResult LXTransceiver::checkWithPort_host(uint16_t port, NSString* host) {
    CycleResult result;
    NSLockGuard cycle(lock_.get());
    sendQueued(port, host, &result);
    receive(port, host, &result);
    return result;
}

void LXTransceiver::sendQueued(uint16_t port, NSString* host, CycleResult* result) {
    int counter = 1;
    for (;;) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        uint32_t waiting = queuedCount();
        if (waiting == 0) return;
        LogDebug("checking deltas - to be sent: %d", static_cast<int>(waiting));
        Ref<LXSocket> relay = connectToRelay(port, host);
        if (!relay) {
            result->sendReached = false;
            return;
        }
        LogDebug("sending delta %d", counter);
        Ref<LXDelta> delta;
        {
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
        int32_t answer = relay->readInt();
        if (answer != 1) {
            if (const char* why = LXRelay::refusalText(answer))
                LogWarning("relay refused the delta: %s", why);
            LogMessage("reception not committed");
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

void LXTransceiver::receive(uint16_t port, NSString* host, CycleResult* result) {
    Ref<LXSocket> relay = connectToRelay(port, host);
    if (!relay) return;
    result->receiveReached = true;
    relay->sendInt(2);
    relay->sendString(user_->uniqueId());
    relay->sendString(NSSTR("dummy_group"));
    int32_t n = relay->readInt();
    LogDebug("should get %d delta(s)", n);
    result->waiting = n > 0 ? static_cast<uint32_t>(n) : 0;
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
        if (!relay->sendInt(1)) return;
        ++result->received;
    }
}

namespace {

std::mutex dispatcherMutex;

LXTransceiver::Dispatcher& processDispatcher() {
    static LXTransceiver::Dispatcher dispatcher;
    return dispatcher;
}

// The process's dispatcher, or running at once without one.
bool dispatch(const std::function<void()>& work) {
    LXTransceiver::Dispatcher dispatcher;
    {
        std::lock_guard<std::mutex> hold(dispatcherMutex);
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

bool LXTransceiver::deliver(NSObject* delegate, LXDelta* delta) {
    static const SEL processDelta = Selector::named("processDelta:");
    if (!delegate || !delegate->respondsToSelector(processDelta)) return false;
    bool accepted = false;
    auto ask = [delegate, delta, &accepted] {
        Ref<NSObject> answer = delegate->performSelector_withObject(processDelta, delta);
        auto* number = as<NSNumber>(answer.get());
        accepted = number && number->boolValue();
    };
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
