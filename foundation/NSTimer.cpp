/*
 * Runs an invocation after a delay, once or repeatedly, on a detached thread per timer. The thread
 * sleeps on a condition variable, then rechecks validity and fires under one mutex. Invalidation
 * takes that mutex too, then wakes the sleeper.
 */
#include "foundation/NSTimer.h"

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSInvocation.h"
#include "foundation/NSThread.h"

#include <chrono>

QEL_DEFINE_CLASS(NSTimer, QEL_METHOD("run", &NSTimer::run) QEL_METHOD("fire", &NSTimer::fire)
                              QEL_METHOD("invalidate", &NSTimer::invalidate))

NSTimer::NSTimer() = default;
NSTimer::~NSTimer() = default;

Ref<NSTimer> NSTimer::scheduledTimerWithTimeInterval_invocation_repeats(double seconds,
                                                                        NSInvocation* invocation,
                                                                        bool repeats) {
    Ref<NSTimer> timer = alloc();
    timer->seconds_ = seconds;
    timer->invocation_ = invocation;
    timer->repeats_ = repeats;
    // Set before the thread starts: run quits without firing when this is false.
    timer->valid_.store(true);
    // The thread's reference, given back when its loop ends.
    timer->retain();
    if (!NSThread::detachNewThreadSelector_toTarget_withObject(SELNAME("run"), timer, nullptr)) {
        timer->valid_.store(false);
        timer->release();
    }
    return timer;
}

void NSTimer::run() {
    auto interval = std::chrono::milliseconds(NSThread::millisecondsForInterval(seconds_));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(waitMutex_);
            // The wait restarts after each firing: 1 s with a 0.3 s invocation gives starts about
            // 1.3 s apart.
            wake_.wait_for(lock, interval, [this] { return !valid_.load(); });
        }
        std::lock_guard<std::recursive_mutex> firing(fireMutex_);
        // An invalidate may have run between the wait and this lock.
        if (!valid_.load()) break;
        fire();
        if (!repeats_) break;
    }
    // May destroy the timer, so the loop's lock must be gone first.
    release();
}

void NSTimer::fire() {
    std::lock_guard<std::recursive_mutex> firing(fireMutex_);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    if (invocation_) invocation_->invoke();
}

void NSTimer::invalidate() {
    // Waits for a firing in progress, so none follows once this returns.
    std::lock_guard<std::recursive_mutex> firing(fireMutex_);
    {
        // Without this lock the change could fall between the sleeper's check and its wait, losing
        // the wakeup.
        std::lock_guard<std::mutex> lock(waitMutex_);
        valid_.store(false);
    }
    wake_.notify_all();
}
