// LXObjectMapping: which managed object belongs to which application
// object, for one container. Keyed by the application object's identity
// (not retained); the managed objects are retained. An entry ends with
// take() (delete:) or with the object's release observer.
//
// An object is in one container's mapping at a time: enter() refuses an
// object another live mapping holds, since that mapping would keep a
// dangling entry once the object dies. Objects a container makes itself (a
// query's results) are new and skip that check.
//
// The entries lie in one open-addressed table of the objects' addresses: a
// load of many records enters them without an allocation per record.
//
// Any thread; a short lock of its own guards the entries.
#pragma once

#include "foundation/NSObject.h"
#include "store/LXManagedObject.h"

#include <cstdint>
#include <mutex>
#include <vector>

class LXManagedObject;

class LXObjectMapping {
public:
    // owner: the container, told through its operation "releaseCallback:"
    // when a mapped object dies (not retained here; the object's observer
    // retains it).
    explicit LXObjectMapping(NSObject* owner);
    ~LXObjectMapping();
    LXObjectMapping(const LXObjectMapping&) = delete;
    LXObjectMapping& operator=(const LXObjectMapping&) = delete;

    // The managed object of obj, or nothing when obj is not mapped here.
    Ref<LXManagedObject> find(NSObject* obj);
    // Maps obj to m and installs the release observer. False, with nothing
    // changed, when another mapping holds obj.
    [[nodiscard]] bool enter(NSObject* obj, LXManagedObject* m);
    // The same for an object just made, which no other mapping can hold.
    void enterNew(NSObject* obj, LXManagedObject* m);
    // The same for objs[i] and ms[i] under one hold of the lock (a load's
    // results); null objects are skipped.
    void enterNew(const std::vector<Ref<NSObject>>& objs,
                  const std::vector<Ref<LXManagedObject>>& ms);
    // Whether another live mapping holds obj.
    bool isMappedElsewhere(NSObject* obj) const;
    // Ends obj's entry; its managed object, or nothing when obj was not
    // mapped here.
    Ref<LXManagedObject> take(NSObject* obj);
    uint32_t size();

private:
    struct Entry {
        NSObject* obj = nullptr; // none: a free slot
        Ref<LXManagedObject> managed;
    };

    bool holds(NSObject* obj) const;
    // Under mutex_: the slot holding obj, or the free slot where it would go.
    size_t slotOf(NSObject* obj) const;
    size_t homeOf(NSObject* obj) const;
    void put(NSObject* obj, LXManagedObject* m);
    // Room for n entries with the table at most half full.
    void reserve(size_t n);
    // Frees the slot, moving up the entries that probed past it.
    void erase(size_t slot);

    NSObject* owner_;
    mutable std::mutex mutex_;
    std::vector<Entry> slots_; // a power of two long, or empty
    size_t count_ = 0;
};
