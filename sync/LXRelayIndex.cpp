/*
 * Keeps a queue of entries per id together with byte and count totals, and decides from them
 * whether one more delta fits. The admission checks change nothing; append does not check limits,
 * so a caller that wants them kept asks first. append and popFront adjust the id's bytes and both
 * totals together, and an id stays in the map only while its queue has an entry.
 */
#include "sync/LXRelayIndex.h"

LXRelayIndex::Admission LXRelayIndex::admits(const std::string& uniqueId, uint64_t bytes,
                                             const LXRelayLimits& limits) const {
    static const LXRelayIndex none;
    return admitsWith(none, uniqueId, bytes, limits);
}

LXRelayIndex::Admission LXRelayIndex::admitsWith(const LXRelayIndex& extra,
                                                 const std::string& uniqueId, uint64_t bytes,
                                                 const LXRelayLimits& limits) const {
    // Size comes first, so a delta that could not fit even an empty relay is told apart from one
    // that may fit later.
    if (bytes > limits.maxDeltaBytes) return Admission::TooLarge;
    // Counts use >= because one more delta is about to be added, bytes use > because the new bytes
    // are already in the sum. With a limit of 10 deltas, 7 here and 3 in extra refuse the next. A
    // count limit of 0 admits nothing.
    if (totalDeltas_ + extra.totalDeltas_ >= limits.totalDeltas ||
        totalBytes_ + extra.totalBytes_ + bytes > limits.totalBytes)
        return Admission::Full;
    auto it = byId_.find(uniqueId);
    auto more = extra.byId_.find(uniqueId);
    uint64_t waitingBytes = (it == byId_.end() ? 0 : it->second.bytes) +
                            (more == extra.byId_.end() ? 0 : more->second.bytes);
    size_t waitingDeltas = (it == byId_.end() ? 0 : it->second.entries.size()) +
                           (more == extra.byId_.end() ? 0 : more->second.entries.size());
    if (waitingDeltas >= limits.userDeltas || waitingBytes + bytes > limits.userBytes)
        return Admission::Full;
    return Admission::Admitted;
}

void LXRelayIndex::append(const std::string& uniqueId, Entry entry) {
    Waiting& waiting = byId_[uniqueId];
    waiting.entries.push_back(entry);
    waiting.bytes += entry.bytes;
    totalBytes_ += entry.bytes;
    ++totalDeltas_;
}

const LXRelayIndex::Entry* LXRelayIndex::front(const std::string& uniqueId) const {
    auto it = byId_.find(uniqueId);
    // A listed id has at least one entry, so front() needs no check. The pointer is good until
    // that entry is popped.
    return it == byId_.end() ? nullptr : &it->second.entries.front();
}

void LXRelayIndex::popFront(const std::string& uniqueId) {
    auto it = byId_.find(uniqueId);
    if (it == byId_.end()) return;
    Waiting& waiting = it->second;
    // A reference into the queue, so its size must be subtracted before pop_front destroys the
    // entry.
    const Entry& first = waiting.entries.front();
    waiting.bytes -= first.bytes;
    totalBytes_ -= first.bytes;
    --totalDeltas_;
    waiting.entries.pop_front();
    if (waiting.entries.empty()) byId_.erase(it);
}

uint32_t LXRelayIndex::waitingFor(const std::string& uniqueId) const {
    auto it = byId_.find(uniqueId);
    return it == byId_.end() ? 0 : static_cast<uint32_t>(it->second.entries.size());
}

const std::deque<LXRelayIndex::Entry>& LXRelayIndex::entries(const std::string& uniqueId) const {
    // Shared by all ids with nothing waiting, so asking does not create a map entry.
    static const std::deque<Entry> none;
    auto it = byId_.find(uniqueId);
    return it == byId_.end() ? none : it->second.entries;
}
