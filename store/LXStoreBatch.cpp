#include "store/LXStoreBatch.h"

#include "foundation/Functions.h"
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
    for (Ref<LXContainer>& container : touched_)
        result.update(container->settleBatch());
    touched_.clear();
    return result;
}
