#include "store/LXObjectMapping.h"

#include "store/LXManagedObject.h"

#include <algorithm>
#include <vector>

namespace {

// Every live mapping of the process: a handful, one per container.
struct Registry {
    std::mutex mutex;
    std::vector<const LXObjectMapping*> mappings;
};
Registry& registry() {
    static Registry* r = new Registry; // never destroyed: mappings may outlive static teardown
    return *r;
}

} // namespace

LXObjectMapping::LXObjectMapping(NSObject* owner) : owner_(owner) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.mappings.push_back(this);
}

LXObjectMapping::~LXObjectMapping() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.mappings.erase(std::find(r.mappings.begin(), r.mappings.end(), this));
}

bool LXObjectMapping::holds(NSObject* obj) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.count(obj) != 0;
}

Ref<LXManagedObject> LXObjectMapping::find(NSObject* obj) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(obj);
    return it == entries_.end() ? nullptr : it->second;
}

bool LXObjectMapping::isMappedElsewhere(NSObject* obj) const {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    for (const LXObjectMapping* other : r.mappings)
        if (other != this && other->holds(obj)) return true;
    return false;
}

bool LXObjectMapping::enter(NSObject* obj, LXManagedObject* m) {
    if (isMappedElsewhere(obj)) return false;
    enterNew(obj, m);
    return true;
}

void LXObjectMapping::enterNew(NSObject* obj, LXManagedObject* m) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_[obj] = m;
    }
    obj->setReleaseCallbackWithTarget_action(owner_, SELNAME("releaseCallback:"));
}

void LXObjectMapping::enterNew(const std::vector<Ref<NSObject>>& objs,
                               const std::vector<Ref<LXManagedObject>>& ms) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_.reserve(entries_.size() + objs.size());
        for (size_t i = 0; i < objs.size() && i < ms.size(); ++i)
            if (objs[i]) entries_[objs[i].get()] = ms[i];
    }
    for (const Ref<NSObject>& obj : objs)
        if (obj) obj->setReleaseCallbackWithTarget_action(owner_, SELNAME("releaseCallback:"));
}

Ref<LXManagedObject> LXObjectMapping::take(NSObject* obj) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(obj);
    if (it == entries_.end()) return {};
    Ref<LXManagedObject> m = std::move(it->second);
    entries_.erase(it);
    return m;
}

uint32_t LXObjectMapping::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<uint32_t>(entries_.size());
}
