/*
 * Keeps a pool in pool_ and replaces it on request, which releases what gathered there since the
 * last swap. drain is a conditional swapPool, and forkSelector_toTarget_withObject is a direct
 * call that has finished when it returns.
 */
#include "foundation/LXAutoreleaseController.h"

#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"

QEL_DEFINE_CLASS(LXAutoreleaseController)

LXAutoreleaseController::LXAutoreleaseController() : pool_(NSAutoreleasePool::alloc()) {}

LXAutoreleaseController::~LXAutoreleaseController() = default;

LXAutoreleaseController* LXAutoreleaseController::currentController() {
    // Leaked on purpose of lifetime: the instance and its pool are not destroyed at process exit.
    static LXAutoreleaseController* const shared = LXAutoreleaseController::alloc().leak();
    return shared;
}

void LXAutoreleaseController::swapPool() {
    // Recursive: a release during the drain may swap again.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (pool_ && !pool_->belongsToCurrentThread()) {
        // Releasing it here would leave the other thread's stack pointing
        // at a destroyed pool.
        LogMessage("swapPool on a thread that does not own the pool");
        return;
    }
    // pool_ is emptied before the old pool goes, so a nested swapPool finds no pool and installs
    // its own, which the last line then keeps.
    Ref<NSAutoreleasePool> old = std::move(pool_);
    old = nullptr;
    if (!pool_) pool_ = NSAutoreleasePool::alloc();
}

void LXAutoreleaseController::drain(int n) {
    if (n <= 2) swapPool();
}

void LXAutoreleaseController::forkSelector_toTarget_withObject(SEL sel, NSObject* target,
                                                               NSObject* arg) {
    if (target) target->performSelector_withObject(sel, arg);
}
