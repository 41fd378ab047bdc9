#include "foundation/NSAutoreleasePool.h"

#include "foundation/Functions.h"

#include <algorithm>

QEL_DEFINE_CLASS(NSAutoreleasePool)

struct NSAutoreleasePool::Stack {
    std::vector<NSAutoreleasePool*> pools;
    Stack() { pools.reserve(10); }
    // The thread ends: pools still alive no longer sit on any stack.
    ~Stack() {
        for (NSAutoreleasePool* pool : pools)
            pool->owner_ = nullptr;
        // Left empty, not dangling: a late autorelease during exit then only
        // logs the leak line.
        std::vector<NSAutoreleasePool*>().swap(pools);
    }
};

namespace {
thread_local NSAutoreleasePool::Stack poolStack;
}

NSAutoreleasePool::NSAutoreleasePool() {
    objects_.reserve(32);
    owner_ = &poolStack;
    poolStack.pools.push_back(this);
}

NSAutoreleasePool::~NSAutoreleasePool() {
    // Stays on the stack while draining: releases that autorelease land here.
    drain();
    if (owner_ != &poolStack) return; // orphaned
    auto& pools = poolStack.pools;
    auto it = std::find(pools.rbegin(), pools.rend(), this);
    if (it != pools.rend()) pools.erase(std::next(it).base());
}

void NSAutoreleasePool::drain() {
    // Releasing may autorelease further objects into this pool: walk by index.
    for (size_t i = 0; i < objects_.size(); ++i)
        objects_[i]->release();
    objects_.clear();
}

bool NSAutoreleasePool::belongsToCurrentThread() const {
    return owner_ == nullptr || owner_ == &poolStack;
}

void NSAutoreleasePool::addObject(NSObject* object) {
    if (!object) return;
    if (poolStack.pools.empty()) {
        LogMessage("########## no autorelease pool -- leaking");
        return;
    }
    poolStack.pools.back()->objects_.push_back(object);
}

size_t NSAutoreleasePool::depth() {
    return poolStack.pools.size();
}
