/*
 * Keeps a hash table from object addresses to managed objects, and lists each live mapping in a
 * process-wide registry so that one mapping can ask the others about an object. Lookups, inserts
 * and removals go through slotOf(), which probes linearly from homeOf(). The registry's lock is
 * taken before a mapping's own mutex_, never the other way round. put(), reserve() and erase()
 * expect mutex_ to be held already.
 */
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
    // Waits for a running isMappedElsewhere() in another mapping, which calls holds() on the
    // listed pointers under this lock.
    std::lock_guard<std::mutex> hold(r.mutex);
    r.mappings.erase(std::find(r.mappings.begin(), r.mappings.end(), this));
}

size_t LXObjectMapping::homeOf(NSObject* obj) const {
    // Addresses differ in their middle bits: Fibonacci hashing spreads them.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj)) * 0x9E3779B97F4A7C15ull;
    // The mask replaces a modulo and works only because the length is a power of two: 16 slots
    // give mask 15.
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
}

size_t LXObjectMapping::slotOf(NSObject* obj) const {
    size_t mask = slots_.size() - 1;
    size_t i = homeOf(obj);
    // Ends because reserve() keeps at least half the slots free; the table must not be empty here.
    while (slots_[i].obj && slots_[i].obj != obj)
        i = (i + 1) & mask;
    return i;
}

void LXObjectMapping::reserve(size_t n) {
    if (2 * n <= slots_.size()) return;
    size_t wanted = 16;
    // Asking for 9 entries in a table of 16 gives 32, since 18 exceeds 16; 8 entries still fit.
    while (wanted < 2 * n)
        wanted *= 2;
    if (wanted <= slots_.size()) return;
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(wanted, Entry{});
    // A home depends on the table's length, so each entry is probed for anew.
    for (Entry& e : old)
        if (e.obj) slots_[slotOf(e.obj)] = std::move(e);
}

void LXObjectMapping::put(NSObject* obj, LXManagedObject* m) {
    reserve(count_ + 1);
    Entry& e = slots_[slotOf(obj)];
    if (!e.obj) {
        e.obj = obj;
        ++count_;
    }
    // An object already mapped gets its managed object replaced, and the count stays.
    e.managed = Ref<LXManagedObject>(m);
}

void LXObjectMapping::erase(size_t slot) {
    size_t mask = slots_.size() - 1;
    slots_[slot] = Entry{};
    --count_;
    // Every entry after the freed slot, up to the next free one, that would
    // no longer be found (its probe from home crosses the gap) moves into it.
    for (size_t j = (slot + 1) & mask; slots_[j].obj; j = (j + 1) & mask) {
        size_t home = homeOf(slots_[j].obj);
        // True when home lies cyclically after the gap and up to j. With 16 slots, gap 14 and j 1,
        // home 15 stays, while home 14 moves into the gap and slot 1 becomes the new gap.
        bool reachable = slot <= j ? (home > slot && home <= j) : (home > slot || home <= j);
        if (reachable) continue;
        slots_[slot] = std::move(slots_[j]);
        slots_[j] = Entry{};
        slot = j;
    }
}

bool LXObjectMapping::holds(NSObject* obj) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return obj && count_ > 0 && slots_[slotOf(obj)].obj == obj;
}

Ref<LXManagedObject> LXObjectMapping::find(NSObject* obj) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!obj || count_ == 0) return nullptr;
    const Entry& e = slots_[slotOf(obj)];
    return e.obj == obj ? e.managed : nullptr;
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
    if (!obj) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        put(obj, m);
    }
    // Called after mutex_ is released, since that mutex is not recursive and take() locks it too.
    obj->setReleaseCallbackWithTarget_action(owner_, SELNAME("releaseCallback:"));
}

void LXObjectMapping::enterNew(const std::vector<Ref<NSObject>>& objs,
                               const std::vector<Ref<LXManagedObject>>& ms) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Sized once for the whole load, so the loop below never rehashes.
        reserve(count_ + objs.size());
        for (size_t i = 0; i < objs.size() && i < ms.size(); ++i)
            if (objs[i]) put(objs[i].get(), ms[i].get());
    }
    for (const Ref<NSObject>& obj : objs)
        if (obj) obj->setReleaseCallbackWithTarget_action(owner_, SELNAME("releaseCallback:"));
}

Ref<LXManagedObject> LXObjectMapping::take(NSObject* obj) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!obj || count_ == 0) return {};
    size_t slot = slotOf(obj);
    if (slots_[slot].obj != obj) return {};
    // Moved out first, because erase() clears the slot and may refill it with a later entry.
    Ref<LXManagedObject> m = std::move(slots_[slot].managed);
    erase(slot);
    return m;
}

uint32_t LXObjectMapping::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<uint32_t>(count_);
}
