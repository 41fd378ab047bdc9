/*
 * Checks threads, locks, autorelease pools and thread priorities by running short bodies on other
 * threads and comparing what they saw. Probe carries results back from threads started through
 * NSThread: the body fills its fields under the mutex and sets done, and the test reads them after
 * waitDone(). Plain std::thread stands for threads NSThread did not start, and its join() makes
 * the results visible. What happens after a body returns has no signal, so it is polled with
 * eventually(). Retain counts show whether a pool has drained.
 */
#include "foundation/Functions.h"
#include "foundation/LXAutoreleaseController.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSRecursiveLock.h"
#include "foundation/NSThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Waits (generously) for a condition another thread makes true.
template <class F> bool eventually(F&& condition) {
    // The steady clock keeps the limit right even if the system time is changed meanwhile. The
    // full wait is spent only when the condition stays false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The body of started threads: records what it sees, then signals.
class Probe : public NSObject {
    QEL_CLASS(Probe, NSObject)
public:
    void body(NSObject* arg) {
        NSThread* t = NSThread::currentThread();
        // Held until the body returns, so a waiter that sees done also sees all the fields written
        // before it.
        std::lock_guard<std::mutex> guard(mutex);
        seenArg = arg;
        tid = std::to_string(gettid());
        threadId = t->threadId() ? t->threadId()->stdString() : "<none>";
        sameAgain = NSThread::currentThread() == t;
        registered = NSThread::registeredThreadWithId(t->threadId()).get() == t;
        // The dictionary must exist and must differ from the one of the thread that started this
        // body, which the test stores in defaultThread beforehand.
        hasOwnDictionary = t->threadDictionary() != nullptr &&
                           t->threadDictionary() != defaultThread->threadDictionary();
        poolDepth = NSAutoreleasePool::depth();
        // The extra retain is what the pool will give back, so the object's count stays one higher
        // until this thread's pool drains.
        if (autoreleased) autoreleased->retain()->autorelease();
        done = true;
        cv.notify_all();
    }
    // The priority calls act on the calling thread, so they have to run here and not in the test.
    // They run before the mutex is taken; only the results need it.
    void setPriority(NSObject* arg) {
        double p = as<NSNumber>(arg)->doubleValue();
        double before = NSThread::threadPriority();
        bool ok = NSThread::setThreadPriority(p);
        double after = NSThread::threadPriority();
        std::lock_guard<std::mutex> guard(mutex);
        priorityBefore = before;
        prioritySet = ok;
        priorityAfter = after;
        done = true;
        cv.notify_all();
    }
    void waitDone() {
        // The predicate covers a body that finished before the wait began, when the notification
        // has already passed. A failed assertion returns from this method only; the test itself
        // goes on.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [this] { return done; }));
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    NSThread* defaultThread = nullptr;
    // Kept as a bare pointer and used just to compare identity; the test holds the reference.
    NSObject* seenArg = nullptr;
    std::string tid, threadId;
    bool sameAgain = false, registered = false, hasOwnDictionary = false;
    size_t poolDepth = 0;
    NSObject* autoreleased = nullptr;
    double priorityBefore = 0, priorityAfter = 0;
    bool prioritySet = false;
};
// Ties the selector names to the methods, so that the tests can start them through SELNAME.
QEL_DEFINE_CLASS(Probe,
                 QEL_METHOD("body:", &Probe::body) QEL_METHOD("setPriority:", &Probe::setPriority))

TEST(Threads, StartedThreadFindsItsOwnObjectUntilItsBodyReturns) {
    Ref<Probe> probe = Probe::alloc();
    probe->defaultThread = NSThread::currentThread();
    Ref<NSObject> arg = NSObject::alloc();
    Ref<NSObject> pending = NSObject::alloc();
    // Set before the thread starts, since the body reads it without asking whether it is ready.
    probe->autoreleased = pending;
    ASSERT_TRUE(
        NSThread::detachNewThreadSelector_toTarget_withObject(SELNAME("body:"), probe, arg));
    EXPECT_TRUE(NSThread::isMultiThreaded());
    probe->waitDone();

    EXPECT_EQ(probe->seenArg, arg.get());
    EXPECT_EQ(probe->threadId, probe->tid); // decimal Linux thread id
    EXPECT_TRUE(probe->sameAgain);
    EXPECT_TRUE(probe->registered);
    EXPECT_TRUE(probe->hasOwnDictionary);
    EXPECT_EQ(probe->poolDepth, 1u); // the body runs inside its own pool

    Ref<NSString> uid = NSString::stringWithUTF8String(probe->threadId.c_str());
    // waitDone() returns while the thread may still be leaving its body, so the removal from the
    // registry and the drain of the pool are waited for. A count of 1 is this test's own
    // reference.
    EXPECT_TRUE(eventually([&] { return !NSThread::registeredThreadWithId(uid); }));
    // The body's pool was drained on the way out.
    EXPECT_TRUE(eventually([&] { return pending->retainCount() == 1; }));
}

TEST(Threads, ThreadsNotStartedHereShareTheDefaultObject) {
    NSThread* main = NSThread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->threadId(), nullptr);
    EXPECT_EQ(NSThread::currentThread(), main);
    // A std::thread gets the very object of the test thread, which has no thread id, so its
    // dictionary is shared between such threads too.
    NSThread* other = nullptr;
    std::thread([&] { other = NSThread::currentThread(); }).join();
    EXPECT_EQ(other, main);

    NSMutableDictionary* dict = main->threadDictionary();
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(dict->bucketCount(), 10u);
    EXPECT_EQ(main->threadDictionary(), dict);
}

TEST(Threads, LockIsReentrantAndBlocksOthersUntilUnlockedAsOftenAsLocked) {
    Ref<NSLock> lock = NSLock::alloc();
    lock->lock();
    lock->lock(); // the owner does not block
    EXPECT_TRUE(lock->isLocked());
    // Tries from another thread, because the owner could always enter again. A successful try is
    // undone at once, so asking leaves the lock as it was.
    auto otherTry = [&] {
        bool got = false;
        std::thread([&] {
            got = lock->tryLock();
            if (got) lock->unlock();
        }).join();
        return got;
    };
    EXPECT_FALSE(otherTry());
    lock->unlock();
    EXPECT_FALSE(lock->isLocked()); // the flag clears at the first unlock
    EXPECT_FALSE(otherTry());       // still held once
    // The holds go 2, then 1 after the first unlock, 2 again here and 1 after the next unlock. The
    // last unlock, below, lets the waiter in.
    EXPECT_TRUE(lock->tryLock());   // the owner may enter again without waiting
    lock->unlock();

    std::atomic<bool> entered{false};
    // The waiter may reach the lock before or after the final unlock; either way it must get in,
    // or join() never returns.
    std::thread waiter([&] {
        NSLockGuard guard(lock);
        entered = true;
    });
    lock->unlock();
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(otherTry());
}

TEST(Threads, UnlockByAThreadThatDoesNotHoldTheLockIsRefused) {
    Ref<NSLock> lock = NSLock::alloc();
    lock->lock();
    testing::internal::CaptureStdout();
    // Joined before the captured output is read, so the message is complete. The refused unlock
    // must leave the owner's hold untouched.
    std::thread([&] { lock->unlock(); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unlock of a lock not held by this thread\n");
    EXPECT_TRUE(lock->isHeldByCurrentThread());
    lock->unlock();
    bool got = false;
    std::thread([&] {
        got = lock->tryLock();
        if (got) lock->unlock();
    }).join();
    EXPECT_TRUE(got);
}

TEST(Threads, RecursiveLockCountsItsOwnerAndRefusesTryLock) {
    Ref<NSRecursiveLock> lock = NSRecursiveLock::alloc()->initWithName(NSSTR("matrix"));
    EXPECT_STREQ(lock->name()->UTF8String(), "matrix");
    lock->lock();
    lock->lock();
    EXPECT_EQ(lock->count(), 2u);
    testing::internal::CaptureStdout();
    // Refused even to the owner, whose lock() would succeed. The count stays at 2, as the single
    // unlock that brings it to 1 shows.
    EXPECT_FALSE(lock->tryLock());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unsupported tryLock\n");
    lock->unlock();
    EXPECT_EQ(lock->count(), 1u);
    lock->unlock();
    EXPECT_EQ(lock->count(), 0u);
    std::atomic<bool> entered{false};
    std::thread([&] {
        lock->lock();
        entered = true;
        lock->unlock();
    }).join();
    EXPECT_TRUE(entered);
}

TEST(Threads, EachThreadHasItsOwnPoolStack) {
    Ref<NSObject> o = NSObject::alloc();
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    size_t mainDepth = NSAutoreleasePool::depth();
    // A value no real depth here would have, so the 0 checked below must come from the thread.
    size_t otherDepth = 99;
    testing::internal::CaptureStdout();
    std::thread([&] {
        otherDepth = NSAutoreleasePool::depth();
        o->retain()->autorelease(); // no pool on this thread: leaks, not into main's pool
    }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "########## no autorelease pool -- leaking\n");
    EXPECT_EQ(otherDepth, 0u);
    EXPECT_GE(mainDepth, 1u);
    // Nothing from the other thread landed here. Dropping the pool therefore leaves the count at
    // 2: the reference held by o and the leaked retain.
    EXPECT_EQ(pool->pendingCount(), 0u);
    pool = nullptr;
    EXPECT_EQ(o->retainCount(), 2u);
    // Gives back the leaked retain by hand, so that the object is freed with its last reference.
    o->release();
}

TEST(Threads, PriorityLevelsRoundTripWhereAllowed) {
    // A priority reads back as a level, not as the number set: 0.2 reads as 0.25 and 0.95 as 1.0.
    struct Case {
        double set;
        double reads;
    };
    for (Case c :
         {Case{0.5, 0.5}, Case{0.05, 0.0}, Case{0.2, 0.25}, Case{0.8, 0.75}, Case{0.95, 1.0}}) {
        SCOPED_TRACE(c.set);
        // A fresh thread each time: a lowered priority cannot always be raised again.
        Ref<Probe> probe = Probe::alloc();
        Ref<NSNumber> level = NSNumber::numberWithDouble(c.set); // not retained by the thread
        ASSERT_TRUE(NSThread::detachNewThreadSelector_toTarget_withObject(SELNAME("setPriority:"),
                                                                          probe, level));
        probe->waitDone();
        // Skipping returns from the whole test, so the remaining levels and the nice values below
        // are not checked either.
        if (probe->priorityBefore != 0.5) GTEST_SKIP() << "not started at normal priority";
        if (c.set < 0.35) {
            EXPECT_TRUE(probe->prioritySet); // lowering is always allowed
        }
        // Raising may be refused for lack of rights. A refused change must leave the old priority
        // in force.
        if (probe->prioritySet) {
            EXPECT_EQ(probe->priorityAfter, c.reads);
        } else {
            EXPECT_EQ(probe->priorityAfter, probe->priorityBefore);
        }
    }
    // Nice values run the other way: the lowest priority is the highest nice value.
    EXPECT_EQ(NSThread::niceValueForPriority(0.0), 19);
    EXPECT_EQ(NSThread::niceValueForPriority(1.0), -20);
}

TEST(Threads, SleepIntervalIsTruncatedToWholeMilliseconds) {
    struct Case {
        double seconds;
        int64_t ms;
    };
    for (Case c :
         {Case{5.0, 5000}, Case{0.0004, 0}, Case{0.0019, 1}, Case{0.0, 0}, Case{-1.0, 0}}) {
        // Cut, not rounded: 0.0019 seconds is 1.9 ms and gives 1. A negative interval gives 0.
        EXPECT_EQ(NSThread::millisecondsForInterval(c.seconds), c.ms) << c.seconds;
    }
}

// Counts what the controller forks.
class Counter : public NSObject {
    QEL_CLASS(Counter, NSObject)
public:
    void bump(NSObject* arg) {
        ++calls;
        lastArg = arg;
        // Recorded to tell whether the call ran on the caller's own thread.
        thread = std::this_thread::get_id();
    }
    int calls = 0;
    NSObject* lastArg = nullptr;
    std::thread::id thread;
};
QEL_DEFINE_CLASS(Counter, QEL_METHOD("bump:", &Counter::bump))

TEST(Threads, AutoreleaseControllerSwapsItsPool) {
    // On a thread of its own, so the shared pool never sits on the test
    // thread's stack.
    std::thread([] {
        LXAutoreleaseController* c = LXAutoreleaseController::currentController();
        ASSERT_EQ(c, LXAutoreleaseController::currentController());
        c->swapPool(); // the pool now sits on this thread, whichever thread made it first
        EXPECT_EQ(NSAutoreleasePool::depth(), 1u);
        Ref<NSObject> o = NSObject::alloc();
        o->retain()->autorelease();
        EXPECT_EQ(o->retainCount(), 2u);
        // The argument is a threshold: 3 leaves the pool alone, while 2 releases its content and
        // brings the count from 2 back to 1.
        c->drain(3); // more than 2: nothing
        EXPECT_EQ(o->retainCount(), 2u);
        c->drain(2);
        EXPECT_EQ(o->retainCount(), 1u);
        o->retain()->autorelease();
        // Swapping releases what the old pool held and puts a new one in its place, so the depth
        // stays at 1 instead of growing.
        c->swapPool();
        EXPECT_EQ(o->retainCount(), 1u);
        EXPECT_EQ(NSAutoreleasePool::depth(), 1u);

        Ref<Counter> counter = Counter::alloc();
        // Despite its name the call runs the selector at once on this thread, so the plain counter
        // can be read right after it without a lock.
        c->forkSelector_toTarget_withObject(SELNAME("bump:"), counter, o);
        EXPECT_EQ(counter->calls, 1);
        EXPECT_EQ(counter->lastArg, o.get());
        EXPECT_EQ(counter->thread, std::this_thread::get_id());
    }).join();
}

} // namespace
