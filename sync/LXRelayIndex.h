// LXRelayIndex: the deltas waiting on the relay, per addressee's unique id
// in storing order, with their sizes and the totals the limits are checked
// against. An addressee is listed only while something waits for him, so
// fetches and refused posts for ids never seen leave nothing behind.
//
// A plain value owned by the relay; only its serving thread uses it.
#pragma once

#include "sync/LXRelayLimits.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class LXRelayIndex {
public:
    struct Entry {
        int32_t id = 0;     // the delta's container id
        uint32_t bytes = 0; // its archive's length
    };
    enum class Admission { Admitted, TooLarge, Full };

    // Whether a delta archive of that many bytes may be stored for the id:
    // not above the largest delta, and neither the id's nor the relay's
    // waiting bytes and deltas would pass their limits.
    Admission admits(const std::string& uniqueId, uint64_t bytes,
                     const LXRelayLimits& limits) const;
    // The same, with what extra holds counted as waiting too.
    Admission admitsWith(const LXRelayIndex& extra, const std::string& uniqueId, uint64_t bytes,
                         const LXRelayLimits& limits) const;
    // Lists the entry last for the id (restored deltas also beyond limits).
    void append(const std::string& uniqueId, Entry entry);
    // The oldest entry for the id; nothing waits: nullptr.
    const Entry* front(const std::string& uniqueId) const;
    // The id's entries, oldest first (empty when nothing waits).
    const std::deque<Entry>& entries(const std::string& uniqueId) const;
    // Forgets the id's oldest entry; the id leaves with its last one.
    void popFront(const std::string& uniqueId);

    uint32_t waitingFor(const std::string& uniqueId) const;
    uint32_t userCount() const { return static_cast<uint32_t>(byId_.size()); }
    uint64_t totalBytes() const { return totalBytes_; }
    uint32_t totalDeltas() const { return totalDeltas_; }

private:
    struct Waiting {
        std::deque<Entry> entries;
        uint64_t bytes = 0;
    };
    std::unordered_map<std::string, Waiting> byId_;
    uint64_t totalBytes_ = 0;
    uint32_t totalDeltas_ = 0;
};
