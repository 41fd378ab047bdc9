// NSLock: a mutual-exclusion lock that is re-entrant for the thread holding
// it (a recursive mutex underneath). The owner may lock again without
// blocking and must unlock as often as it locked. Every shared lock of the
// system is one of these: the thread registry, containers, record matrices,
// the transceiver and the relay.
//
// Any thread may call every operation. isLocked reports the flag as it was
// last set: true after lock or a successful tryLock, false after any unlock.
#pragma once

#include "foundation/NSObject.h"

#include <atomic>
#include <mutex>
#include <thread>

class NSLock : public NSObject {
    QEL_CLASS(NSLock, NSObject)
public:
    NSLock() = default;
    ~NSLock() override;

    Ref<NSLock> init() { return Ref<NSLock>(this); }

    virtual void lock();
    virtual void unlock();
    // True when the lock was entered without waiting.
    virtual bool tryLock();
    bool isLocked() const { return locked_.load(std::memory_order_relaxed); }

    // Whether the calling thread holds the lock at least once.
    bool isHeldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    void entered();

    std::recursive_mutex mutex_;
    std::atomic<bool> locked_{false};
    // Owner and depth let unlock refuse a thread that does not hold the
    // lock instead of corrupting the mutex.
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0; // touched only by the owner
};

// Holds a lock for one scope; an absent lock is ignored.
class NSLockGuard {
public:
    explicit NSLockGuard(NSLock* lock) : lock_(lock) {
        if (lock_) lock_->lock();
    }
    ~NSLockGuard() {
        if (lock_) lock_->unlock();
    }
    NSLockGuard(const NSLockGuard&) = delete;
    NSLockGuard& operator=(const NSLockGuard&) = delete;

private:
    NSLock* lock_;
};
