// LXStoreBatch: many stores made durable together. While a batch is open
// on a thread, the stores and removals that thread makes in any container
// write their entries without syncing (at the end of the data file, never
// into space the index on disk still names) and keep their index changes
// in memory; end() then syncs each container the batch touched once: the
// data file, then all its index changes appended to the journal in one
// write and one sync. Until then nothing of the batch is acknowledged on
// disk: a crash leaves every container as it was before the batch. Another
// thread that writes or reads such a container first makes the batch's
// changes there durable, so it never sees or overwrites what could vanish
// in that container; the batch's other containers it does not settle. So a
// batch is for a thread that is the only one acting on what it stores (the
// shell tool), or one that keeps the transceiver from the queue meanwhile:
// otherwise a change could go out before the record it belongs to is on
// disk.
//
// Owns references to the containers it touched. A batch belongs to the
// thread that made it; a batch made while one is open joins it (only the
// outermost ends it).
#pragma once

#include "foundation/Ref.h"
#include "foundation/Status.h"

#include <vector>

class LXContainer;

class LXStoreBatch {
public:
    LXStoreBatch();
    // Ends the batch when end() was not called (a failure is logged).
    ~LXStoreBatch();
    LXStoreBatch(const LXStoreBatch&) = delete;
    LXStoreBatch& operator=(const LXStoreBatch&) = delete;

    // Makes every change of the batch durable; the first failure (naming
    // the container and the cause) when one could not be: that container
    // then refuses to write, so nothing is built on what is not on disk.
    // A joined batch's end does nothing.
    [[nodiscard]] Status end();

    // The calling thread's open (outermost) batch, or nothing.
    static LXStoreBatch* current();
    // Called by a container on its first change in the batch.
    void touch(LXContainer* container);

private:
    bool joined_ = false;
    bool ended_ = false;
    std::vector<Ref<LXContainer>> touched_;
};
