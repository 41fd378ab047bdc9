// NSTimer: fires an invocation after an interval, and again every interval
// when it repeats, on a thread of its own (started through NSThread).
//
// The timer thread keeps the timer alive until it ends. invalidate stops
// further firing: once it has returned no firing follows, and a firing in
// progress on the timer thread is waited for (unless invalidate is called
// from that firing). Any thread may call every operation.
#pragma once

#include "foundation/NSObject.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class NSInvocation;

class NSTimer : public NSObject {
    QEL_CLASS(NSTimer, NSObject)
public:
    NSTimer(); // out of line: members are of classes only declared here
    ~NSTimer() override;

    // A valid timer whose thread is already running; when the thread cannot
    // be started the timer is returned invalid.
    static Ref<NSTimer> scheduledTimerWithTimeInterval_invocation_repeats(double seconds,
                                                                          NSInvocation* invocation,
                                                                          bool repeats);

    void invalidate();
    // Invokes the invocation now, on the calling thread.
    void fire();
    bool repeats() const { return repeats_; }
    double seconds() const { return seconds_; }
    bool isValid() const { return valid_.load(); }
    NSInvocation* invocation() const { return invocation_.get(); }

private:
    // The timer thread's body.
    void run();

    double seconds_ = 0;
    Ref<NSInvocation> invocation_;
    bool repeats_ = false;
    std::atomic<bool> valid_{false};
    std::mutex waitMutex_; // with wake_: lets invalidate cut a sleep short
    std::condition_variable wake_;
    std::recursive_mutex fireMutex_; // a firing against invalidate
};
