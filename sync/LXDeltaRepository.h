// LXDeltaRepository: the persistent queue of deltas waiting to be sent, the
// container "_deltas_" in the working directory. Deltas leave in the order
// they were added (smallest container id first), also after a restart.
//
// Owns its container. Callers serialise their use (the transceiver's queue
// lock); the ids are kept in memory beside the container so that taking the
// oldest does not list the whole container each time.
#pragma once

#include "foundation/NSObject.h"
#include "store/LXContainer.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

class LXDelta;
class NSString;

class LXDeltaRepository : public NSObject {
    QEL_CLASS(LXDeltaRepository, NSObject)
public:
    LXDeltaRepository();
    ~LXDeltaRepository() override;

    // Opens or creates "_deltas_".
    static Ref<LXDeltaRepository> deltaRepository();
    Ref<LXDeltaRepository> init();
    // The same on another container name (tests, tools).
    Ref<LXDeltaRepository> initWithName(NSString* name);

    // Stores the delta durably; false (and one log line) when it could not
    // be stored.
    bool addDelta(LXDelta* delta);
    // Stores the deltas in order, each with the parts it shares with its
    // neighbours (LXContainer::setAll: within a batch they are archived side
    // by side and written at once); how many, from the first, were stored.
    // One log line when not all.
    size_t addDeltas(const std::vector<LXContainer::Storing>& deltas);
    // The oldest queued delta, or nothing when the queue is empty. An entry
    // that can no longer be read is dropped from the queue with a log line.
    Ref<LXDelta> firstDelta();
    // Deletes the delta (one obtained from firstDelta or added here); true
    // when the container forgot it.
    bool removeDelta(LXDelta* delta);
    // The oldest queued deltas after the id (0: from the first), at most so
    // many, with their ids (posts sent in windows); unreadable entries are
    // dropped as by firstDelta.
    struct Queued {
        int32_t id = 0;
        Ref<LXDelta> delta;
    };
    std::vector<Queued> firstDeltas(size_t most, int32_t after = 0);
    // Deletes the queued delta of that id; true when the container forgot it.
    bool removeQueued(int32_t identifier);
    uint32_t count() const { return static_cast<uint32_t>(ids_.size()); }

    LXContainer* container() const { return container_.get(); }

    // The ids of the deltas in a container, ascending (storing order).
    static std::vector<int32_t> deltaIds(LXContainer* container);
    // Forgets the delta entry with that id without reading it (for entries
    // that no longer decode); true when the index was written.
    static bool removeEntry(LXContainer* container, int32_t identifier);

private:
    Ref<LXContainer> container_;
    std::set<int32_t> ids_;
    // The delta firstDelta handed out last, with its id, so removing it
    // needs no search.
    Ref<LXDelta> first_;
    int32_t firstId_ = 0;
};
