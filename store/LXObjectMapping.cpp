#include "store/LXObjectMapping.h"

#include "store/LXManagedObject.h"

namespace {

// Object -> the mapping holding it, for every mapping of the process.
struct Owners {
    std::mutex mutex;
    std::unordered_map<NSObject*, const LXObjectMapping*> byObject;
};
Owners& owners() {
    static Owners* o = new Owners; // never destroyed: mappings may outlive static teardown
    return *o;
}

} // namespace

LXObjectMapping::~LXObjectMapping() {
    Owners& o = owners();
    std::lock_guard<std::mutex> hold(o.mutex);
    for (const auto& [obj, m] : entries_) {
        auto it = o.byObject.find(obj);
        if (it != o.byObject.end() && it->second == this) o.byObject.erase(it);
    }
}

Ref<LXManagedObject> LXObjectMapping::find(NSObject* obj) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(obj);
    return it == entries_.end() ? nullptr : it->second;
}

bool LXObjectMapping::isMappedElsewhere(NSObject* obj) const {
    Owners& o = owners();
    std::lock_guard<std::mutex> hold(o.mutex);
    auto it = o.byObject.find(obj);
    return it != o.byObject.end() && it->second != this;
}

bool LXObjectMapping::enter(NSObject* obj, LXManagedObject* m) {
    {
        Owners& o = owners();
        std::lock_guard<std::mutex> hold(o.mutex);
        auto [it, added] = o.byObject.emplace(obj, this);
        if (!added && it->second != this) return false;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_[obj] = m;
    }
    obj->setReleaseCallbackWithTarget_action(owner_, SELNAME("releaseCallback:"));
    return true;
}

Ref<LXManagedObject> LXObjectMapping::take(NSObject* obj) {
    Ref<LXManagedObject> m;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = entries_.find(obj);
        if (it == entries_.end()) return {};
        m = std::move(it->second);
        entries_.erase(it);
    }
    Owners& o = owners();
    std::lock_guard<std::mutex> hold(o.mutex);
    auto it = o.byObject.find(obj);
    if (it != o.byObject.end() && it->second == this) o.byObject.erase(it);
    return m;
}

uint32_t LXObjectMapping::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<uint32_t>(entries_.size());
}

void LXObjectMapping::reserve(size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.reserve(entries_.size() + n);
}
