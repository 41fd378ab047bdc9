#include "foundation/NSAutoreleasePool.h"

#include "foundation/Functions.h"

#include <algorithm>

QEL_DEFINE_CLASS(NSAutoreleasePool)

namespace {
thread_local std::vector<NSAutoreleasePool*> poolStack;
}

NSAutoreleasePool::NSAutoreleasePool() {
    objects_.reserve(32);
    poolStack.push_back(this);
}

NSAutoreleasePool::~NSAutoreleasePool() {
    drain();
    auto it = std::find(poolStack.rbegin(), poolStack.rend(), this);
    if (it != poolStack.rend()) poolStack.erase(std::next(it).base());
}

void NSAutoreleasePool::drain() {
    // Releasing may autorelease further objects into this pool: walk by index.
    for (size_t i = 0; i < objects_.size(); ++i) objects_[i]->release();
    objects_.clear();
}

void NSAutoreleasePool::addObject(NSObject* object) {
    if (!object) return;
    if (poolStack.empty()) {
        LogMessage("########## no autorelease pool -- leaking");
        return;
    }
    poolStack.back()->objects_.push_back(object);
}

size_t NSAutoreleasePool::depth() { return poolStack.size(); }
