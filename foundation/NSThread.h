// NSThread: starting threads with an object and an operation, the calling
// thread's object and its private dictionary, sleeping and priorities.
//
// Threads started by detachNewThreadSelector:toTarget:withObject: are entered
// in a registry (identifier text: the Linux thread id in decimal) from
// before their body runs until it returns. Every other thread, the main
// thread above all, gets the one default thread object, which has no
// identifier; those threads share its dictionary. The registry and the
// default object live for the whole process. All class operations may be
// called from any thread; a thread's dictionary belongs to that thread.
#pragma once

#include "foundation/NSObject.h"

#include <cstdint>
#include <mutex>

class NSMutableDictionary;
class NSString;

class NSThread : public NSObject {
    QEL_CLASS(NSThread, NSObject)
public:
    NSThread(); // out of line: members are of classes only declared here
    ~NSThread() override;

    // Starts a detached thread that runs target's operation sel with arg
    // inside its own autorelease pool. target and arg are not retained: the
    // caller keeps them alive while the thread runs. A thread that cannot be
    // made logs "could not detach new thread"; the result says whether it
    // was started.
    static bool detachNewThreadSelector_toTarget_withObject(SEL sel, NSObject* target,
                                                            NSObject* arg);
    // The calling thread's object; never absent.
    static NSThread* currentThread();
    // True once a thread was started here.
    static bool isMultiThreaded();
    // Suspends the calling thread for s seconds truncated to whole ms.
    static void sleepForTimeInterval(double seconds);
    // s seconds as whole milliseconds, truncated; 0 for negative or NaN.
    static int64_t millisecondsForInterval(double seconds);

    // The calling thread's priority on a 0-1 scale, mapped onto its nice
    // value: 0.0, 0.25, 0.5, 0.75, 1.0 from lowest to highest, 0.4 for the
    // idle and 0.6 for the real-time policies; -1.0 when it cannot be read.
    static double threadPriority();
    // Sets one of five levels (nice 19, 10, 0, -10, -20); false when refused,
    // as raising priority is without privileges.
    static bool setThreadPriority(double priority);
    // The nice value set for a priority (exposed for tests).
    static int niceValueForPriority(double priority);

    // The registered object of a started thread, or nothing once its body
    // has returned.
    static Ref<NSThread> registeredThreadWithId(NSString* uid);

    // This thread's dictionary, 10 buckets, made on first use.
    NSMutableDictionary* threadDictionary();
    // The identifier text; absent for the default thread object.
    NSString* threadId() const { return uid_.get(); }

private:
    static void* threadEntry(void* start);

    Ref<NSString> uid_;
    Ref<NSMutableDictionary> dict_;
    std::once_flag dictOnce_;
};
