// LXAutoreleaseController: one shared rolling autorelease pool for loops
// that want to drop everything autoreleased since their last round.
//
// The shared instance is made on first use, together with its pool, which
// sits on the stack of the thread that made it. swapPool and drain: work
// only on that thread (or on any thread once it has ended); elsewhere they
// log and do nothing. forkSelector runs on the calling thread.
#pragma once

#include "foundation/NSObject.h"

#include <mutex>

class NSAutoreleasePool;

class LXAutoreleaseController : public NSObject {
    QEL_CLASS(LXAutoreleaseController, NSObject)
public:
    LXAutoreleaseController();
    ~LXAutoreleaseController() override;

    static LXAutoreleaseController* currentController();

    // Drains the pool and starts a fresh one on the calling thread.
    void swapPool();
    // swapPool when n is at most 2; nothing otherwise.
    void drain(int n);
    // Runs target's operation sel with arg on the calling thread.
    void forkSelector_toTarget_withObject(SEL sel, NSObject* target, NSObject* arg);

    NSAutoreleasePool* pool() const { return pool_.get(); }

private:
    std::recursive_mutex mutex_;
    Ref<NSAutoreleasePool> pool_;
};
