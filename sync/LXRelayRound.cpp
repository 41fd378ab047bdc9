#include "sync/LXRelayRound.h"

#include "foundation/Functions.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "sync/LXRelayConnection.h"

#include <algorithm>

LXRelayRound::LXRelayRound(LXContainer* container, LXRelayIndex* index,
                           const LXRelayLimits& limits)
    : container_(container), index_(index), limits_(limits) {
    batch_.emplace();
}

std::vector<LXRelayRound::Result> LXRelayRound::commit() {
    std::vector<Result> results;
    results.reserve(posts_.size());
    if (!batch_) return results;
    // One store and nothing else is synced once by the store itself; in a
    // batch it would take two.
    if (posts_.size() == 1 && removals_ == 0) {
        Status none = batch_->end();
        if (!none.ok()) LogWarning("relay: %s", none.message().c_str());
        batch_.reset();
    }
    // Stored, but not yet known to fetches: entered only once durable.
    std::vector<std::pair<size_t, LXRelayIndex::Entry>> stored;
    LXRelayIndex pending; // the group's own, for the limits
    // Connections whose post in a window was not stored: the rest of their
    // window would overtake it.
    std::vector<LXRelayConnection*> broken;
    auto isBroken = [&](const Post& post) {
        return post.inWindow &&
               std::find(broken.begin(), broken.end(), post.connection.get()) != broken.end();
    };
    auto notStored = [&](const Result& result) {
        if (result.post.inWindow && !isBroken(result.post))
            broken.push_back(result.post.connection.get());
    };
    for (Post& post : posts_) {
        Result& result = results.emplace_back();
        result.post = std::move(post);
        if (isBroken(result.post)) {
            result.outcome = Outcome::Behind;
            continue;
        }
        // What the group stored before counts against the limits as well.
        LXRelayIndex::Admission admission = index_->admitsWith(
            pending, result.post.uniqueId, result.post.bytes, limits_);
        if (admission != LXRelayIndex::Admission::Admitted) {
            result.outcome = Outcome::Full;
            notStored(result);
            continue;
        }
        int32_t id = container_->set(result.post.delta);
        if (id <= 0) {
            LogMessage("delta could not be stored");
            notStored(result);
            continue;
        }
        pending.append(result.post.uniqueId, {id, result.post.bytes});
        stored.emplace_back(results.size() - 1, LXRelayIndex::Entry{id, result.post.bytes});
    }
    posts_.clear();
    Status durable;
    if (batch_) {
        durable = batch_->end();
        batch_.reset();
    }
    if (!durable.ok()) {
        LogWarning("relay: %zu post(s) not stored: %s", stored.size(), durable.message().c_str());
        for (auto& [at, entry] : stored)
            results[at].outcome = Outcome::NotStored;
        return results;
    }
    for (auto& [at, entry] : stored) {
        index_->append(results[at].post.uniqueId, entry);
        results[at].outcome = Outcome::Stored;
    }
    return results;
}
