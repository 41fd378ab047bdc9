// LXRelayRound: what one round of the relay's serving loop makes durable
// together. The posts read in the round wait here, in arrival order, until
// the round's end; then they are stored with one sync for the lot (one
// store alone is synced by itself, which costs the same), and only then
// is any of them answered. The acknowledged deletions of the round go into
// the same batch. When the group cannot be made durable, no post of it is
// stored: each gets "not stored", none 1.
//
// Owns the round's store batch and the posts until commit(). Lives on the
// relay's serving thread for one round (a store batch belongs to its
// thread).
#pragma once

#include "foundation/Ref.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/LXStoreBatch.h"
#include "sync/LXDelta.h"
#include "sync/LXRelayConnection.h"
#include "sync/LXRelayIndex.h"
#include "sync/LXRelayLimits.h"

class LXContainer;

class LXRelayRound {
public:
    struct Post {
        Ref<LXRelayConnection> connection;
        Ref<LXDelta> delta;
        std::string uniqueId;
        uint32_t bytes = 0;
        // A post in a window: its connection went on to the next request,
        // and its answer fills the place kept there.
        bool inWindow = false;
        size_t answerPlace = 0;
    };
    // Behind: a post in a window after one of its connection's in this
    // round that was not stored; never stored itself.
    enum class Outcome { Stored, Full, NotStored, Behind };
    struct Result {
        Post post;
        Outcome outcome = Outcome::NotStored;
    };

    // Opens the round's batch: the deletions made from now on wait for
    // commit().
    LXRelayRound(LXContainer* container, LXRelayIndex* index, const LXRelayLimits& limits);
    LXRelayRound(const LXRelayRound&) = delete;
    LXRelayRound& operator=(const LXRelayRound&) = delete;

    // A deletion was made in the round's batch.
    void removed() { ++removals_; }
    void add(Post post) { posts_.push_back(std::move(post)); }
    bool hasPosts() const { return !posts_.empty(); }

    // Stores the posts in arrival order (each still within the limits when
    // its turn comes, else Full; a post in a window behind one of its
    // connection's that was not stored, Behind), makes them and the
    // deletions durable and
    // enters the stored ones in the index, in that order. When the sync
    // fails every post is NotStored and the index is as before. Once only.
    std::vector<Result> commit();

private:
    LXContainer* container_;
    LXRelayIndex* index_;
    const LXRelayLimits& limits_;
    std::optional<LXStoreBatch> batch_;
    std::vector<Post> posts_;
    uint32_t removals_ = 0;
};
