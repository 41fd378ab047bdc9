// NSAutoreleasePool: holds pending releases until it is drained.
//
// Each OS thread has its own stack of pools, innermost last (a stack shared
// by threads would race). Making a pool pushes it; its one release drains it
// (every listed object released once, first listed first) and pops it.
// Pools nest strictly. A pool is used and released only by the thread that
// made it; when that thread ends, pools still alive are left orphaned and
// may then be released anywhere.
#pragma once

#include "foundation/NSObject.h"

#include <vector>

class NSAutoreleasePool : public NSObject {
    QEL_CLASS(NSAutoreleasePool, NSObject)
public:
    NSAutoreleasePool();
    ~NSAutoreleasePool() override;

    Ref<NSAutoreleasePool> init() { return Ref<NSAutoreleasePool>(this); }
    // Kept for callers that ask for it; it changes nothing.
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
    // True when the calling thread may release this pool: it made it, or the
    // thread that made it has ended.
    bool belongsToCurrentThread() const;

    struct Stack; // one per thread

private:
    friend struct Stack;
    void drain();

    std::vector<NSObject*> objects_;
    Stack* owner_ = nullptr; // the stack it sits on; null once orphaned
    bool debugMode_ = false;
};
