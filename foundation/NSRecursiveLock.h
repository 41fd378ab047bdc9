// NSRecursiveLock: a named lock that counts how often its owner holds it;
// other threads may enter once the owner has unlocked as often as it
// locked. tryLock is not offered: it logs and fails.
#pragma once

#include "foundation/NSLock.h"

class NSString;

class NSRecursiveLock : public NSLock {
    QEL_CLASS(NSRecursiveLock, NSLock)
public:
    NSRecursiveLock(); // out of line: members are of classes only declared here
    ~NSRecursiveLock() override;

    Ref<NSRecursiveLock> init() { return Ref<NSRecursiveLock>(this); }
    Ref<NSRecursiveLock> initWithName(NSString* name);

    void lock() override;
    void unlock() override;
    // Logs "unsupported tryLock"; never enters.
    bool tryLock() override;

    // How often the owner holds the lock; meaningful on the owner's thread.
    uint32_t count() const { return count_; }
    NSString* name() const { return name_.get(); }

private:
    uint32_t count_ = 0;
    Ref<NSString> name_;
};
