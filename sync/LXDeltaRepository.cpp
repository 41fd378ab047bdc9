/*
 * Keeps a queue of deltas in a container and mirrors its ids in an ordered set, so the oldest is
 * found without listing the container. Adding stores first and records the id afterwards; removing
 * a readable delta clears the container entry before the id. Readers drop entries that no longer
 * decode, so one damaged delta cannot block those behind it. The set and the cached first delta
 * must change together with the container, which is why callers have to serialise their calls.
 */
#include "sync/LXDeltaRepository.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"
#include "store/LXManagedObject.h"
#include "sync/LXDelta.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

QEL_DEFINE_CLASS(LXDeltaRepository)

LXDeltaRepository::LXDeltaRepository() = default;
LXDeltaRepository::~LXDeltaRepository() = default;

std::vector<int32_t> LXDeltaRepository::deltaIds(LXContainer* container) {
    std::vector<int32_t> ids;
    if (!container) return ids;
    Ref<NSMutableArray> texts = container->idsForClass(LXDelta::classObject());
    ids.reserve(texts->count());
    for (NSObject* item : *texts) {
        auto* text = as<NSString>(item);
        if (!text) continue;
        // Ids come as text. Anything that does not parse to 1 through INT32_MAX is left out, as
        // ids of 0 or less mean failure in addDelta.
        long id = std::strtol(text->UTF8String(), nullptr, 10);
        if (id > 0 && id <= INT32_MAX) ids.push_back(static_cast<int32_t>(id));
    }
    // Sorted as numbers, since text order would put "10" before "9" and break the queue order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool LXDeltaRepository::removeEntry(LXContainer* container, int32_t identifier) {
    Ref<LXManagedObject> stub = LXManagedObject::managedObject();
    stub->setObject_forKeyPath(NSNumber::numberWithInt(identifier), "__meta.id");
    stub->setObject_forKeyPath(NSSTR("LXDelta"), "__meta.type");
    return container->remove(stub);
}

Ref<LXDeltaRepository> LXDeltaRepository::deltaRepository() {
    return alloc()->init();
}

Ref<LXDeltaRepository> LXDeltaRepository::init() {
    return initWithName(NSSTR("_deltas_"));
}

Ref<LXDeltaRepository> LXDeltaRepository::initWithName(NSString* name) {
    container_ = LXContainer::containerWithName(name);
    // Picks up deltas left from an earlier run, so they are sent before new ones with higher ids.
    for (int32_t id : deltaIds(container_))
        ids_.insert(id);
    return Ref<LXDeltaRepository>(this);
}

bool LXDeltaRepository::addDelta(LXDelta* delta) {
    if (!delta) return false;
    int32_t id = container_->set(delta);
    if (id <= 0) {
        LogWarning("could not queue delta %s", delta->logDescription().c_str());
        return false;
    }
    ids_.insert(id);
    return true;
}

size_t LXDeltaRepository::addDeltas(const std::vector<LXContainer::Storing>& deltas) {
    std::vector<int32_t> ids;
    ids.reserve(deltas.size());
    size_t stored = container_->setAll(deltas, &ids);
    ids_.insert(ids.begin(), ids.end());
    if (stored < deltas.size()) {
        // Logging may change errno, so the cause is saved and restored for the caller. The stored
        // ones form a prefix: with 3 of 5 stored, deltas[3] is the first that failed.
        int cause = errno;
        auto* delta = as<LXDelta>(deltas[stored].object);
        LogWarning("could not queue delta %s", delta ? delta->logDescription().c_str() : "(null)");
        errno = cause;
    }
    return stored;
}

Ref<LXDelta> LXDeltaRepository::firstDelta() {
    while (!ids_.empty()) {
        int32_t id = *ids_.begin();
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        if (auto* delta = as<LXDelta>(object.get())) {
            // Remembered so that removeDelta can recognise this very object and delete it by id.
            first_ = delta;
            firstId_ = id;
            return first_;
        }
        // Sending it would be impossible for ever: the queue must move on.
        LogWarning("queued delta %d cannot be read; dropped", id);
        (void)removeEntry(container_, id);
        // The id goes even when removing the entry failed; otherwise this loop would meet it again
        // for ever.
        ids_.erase(id);
    }
    return {};
}

std::vector<LXDeltaRepository::Queued> LXDeltaRepository::firstDeltas(size_t most,
                                                                      int32_t after) {
    std::vector<Queued> queued;
    // Starts strictly after the given id: with 3, 5 and 8 queued and after 5, it begins at 8.
    // These deltas are not cached as the first, so removeQueued is the direct way to delete them.
    for (auto it = ids_.upper_bound(after); it != ids_.end() && queued.size() < most;) {
        int32_t id = *it;
        Ref<NSObject> object = container_->queryById_class(id, LXDelta::classObject());
        if (auto* delta = as<LXDelta>(object.get())) {
            queued.push_back({id, Ref<LXDelta>(delta)});
            ++it;
            continue;
        }
        LogWarning("queued delta %d cannot be read; dropped", id);
        (void)removeEntry(container_, id);
        it = ids_.erase(it);
    }
    return queued;
}

bool LXDeltaRepository::removeQueued(int32_t identifier) {
    if (!ids_.count(identifier)) return false;
    // When the container refuses, the id stays, so the delta remains queued.
    if (!removeEntry(container_, identifier)) return false;
    ids_.erase(identifier);
    // Dropping the cached delta keeps removeDelta from deleting the same id a second time.
    if (identifier == firstId_) first_ = nullptr;
    return true;
}

bool LXDeltaRepository::removeDelta(LXDelta* delta) {
    if (!delta) return false;
    if (delta == first_.get()) {
        bool ok = removeEntry(container_, firstId_);
        if (ok) ids_.erase(firstId_);
        // Cleared on failure too. The id is then still in the set, so firstDelta can hand the
        // delta out again.
        first_ = nullptr;
        return ok;
    }
    // A delta not handed out by firstDelta: forget it through the mapping,
    // then take the ids from the container again.
    uint32_t before = container_->count(LXDelta::classObject());
    container_->delete_(delta);
    // The container does not tell which id went, so the set is rebuilt from it and success is
    // judged by the smaller count.
    ids_.clear();
    for (int32_t id : deltaIds(container_))
        ids_.insert(id);
    return ids_.size() < before;
}
