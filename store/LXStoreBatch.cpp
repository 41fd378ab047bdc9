#include "store/LXStoreBatch.h"

#include "foundation/Functions.h"
#include "foundation/WorkerPool.h"
#include "store/LXContainer.h"

#include <algorithm>

namespace {

thread_local LXStoreBatch* openBatch = nullptr;

} // namespace

LXStoreBatch::LXStoreBatch() {
    if (openBatch) {
        joined_ = true;
        return;
    }
    openBatch = this;
}

LXStoreBatch::~LXStoreBatch() {
    if (joined_ || ended_) return;
    Status done = end();
    if (!done.ok()) LogWarning("%s", done.message().c_str());
}

LXStoreBatch* LXStoreBatch::current() {
    return openBatch;
}

void LXStoreBatch::touch(LXContainer* container) {
    if (std::none_of(touched_.begin(), touched_.end(),
                     [&](const Ref<LXContainer>& c) { return c.get() == container; }))
        touched_.emplace_back(container);
}

Status LXStoreBatch::end() {
    if (joined_ || ended_) return Status::OK();
    ended_ = true;
    // From here on the thread's changes are synced one by one again.
    openBatch = nullptr;
    Status result;
    // The data files are synced side by side (the longest part); the
    // journals then in the order the containers were touched, so a crash
    // leaves a later container's changes only where the earlier ones' are
    // durable too (the records before their deltas); the indexes that
    // outgrew their journals are written side by side again.
    WorkerPool& pool = WorkerPool::shared();
    if (touched_.size() > 1)
        pool.run(touched_.size(), [&](size_t i) { touched_[i]->syncBatchData(); });
    for (Ref<LXContainer>& container : touched_)
        result.update(container->settleBatch(touched_.size() == 1));
    if (touched_.size() > 1)
        pool.run(touched_.size(), [&](size_t i) { touched_[i]->foldWhenOutgrown(); });
    touched_.clear();
    return result;
}
