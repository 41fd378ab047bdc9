/*
 * Adds a hold count to the base lock. The count changes only while the calling thread holds the
 * lock, so it needs no atomic.
 */
#include "foundation/NSRecursiveLock.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSRecursiveLock)

NSRecursiveLock::NSRecursiveLock() = default;
NSRecursiveLock::~NSRecursiveLock() = default;

Ref<NSRecursiveLock> NSRecursiveLock::initWithName(NSString* name) {
    name_ = name;
    return Ref<NSRecursiveLock>(this);
}

void NSRecursiveLock::lock() {
    NSLock::lock();
    ++count_;
}

void NSRecursiveLock::unlock() {
    if (!isHeldByCurrentThread()) {
        NSLock::unlock(); // logs the refusal
        return;
    }
    // Counted down before the base unlock, after which another thread may enter and change it.
    --count_;
    NSLock::unlock();
}

bool NSRecursiveLock::tryLock() {
    LogMessage("unsupported tryLock");
    return false;
}
