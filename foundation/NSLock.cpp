/*
 * Adds an owner and a depth to a recursive mutex; lock and tryLock record them through entered
 * once they hold it.
 */
#include "foundation/NSLock.h"

#include "foundation/Functions.h"

QEL_DEFINE_CLASS(NSLock)

NSLock::~NSLock() = default;

void NSLock::entered() {
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    locked_.store(true, std::memory_order_relaxed);
}

void NSLock::lock() {
    mutex_.lock();
    entered();
}

bool NSLock::tryLock() {
    if (!mutex_.try_lock()) return false;
    entered();
    return true;
}

void NSLock::unlock() {
    if (!isHeldByCurrentThread()) {
        LogMessage("unlock of a lock not held by this thread");
        return;
    }
    locked_.store(false, std::memory_order_relaxed);
    // Must precede the mutex unlock, after which another thread may be recording itself.
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}
