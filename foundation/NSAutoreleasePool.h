// NSAutoreleasePool: holds pending releases until it is drained.
//
// Each thread has its own stack of pools, innermost last. Making a pool
// pushes it; its one release drains it (every listed object released once,
// first listed first) and pops it. Pools nest strictly. A pool is used only
// by the thread that made it.
#pragma once

#include "foundation/NSObject.h"

#include <vector>

class NSAutoreleasePool : public NSObject {
    QEL_CLASS(NSAutoreleasePool, NSObject)
public:
    NSAutoreleasePool();
    ~NSAutoreleasePool() override;

    Ref<NSAutoreleasePool> init() { return Ref<NSAutoreleasePool>(this); }
    Ref<NSAutoreleasePool> initForDebugging() {
        debugMode_ = true;
        return Ref<NSAutoreleasePool>(this);
    }

    // Gives one pending release to the calling thread's innermost pool; with
    // no pool it logs the leak line and keeps the object alive.
    static void addObject(NSObject* object);
    // Number of pools on the calling thread's stack.
    static size_t depth();

    size_t pendingCount() const { return objects_.size(); }

private:
    void drain();

    std::vector<NSObject*> objects_;
    bool debugMode_ = false;
};
