#include "foundation/NSThread.h"

#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

QEL_DEFINE_CLASS(NSThread)

struct NSThreadStart {
    SEL sel;
    NSObject* target;
    NSObject* arg;
};

namespace {

// Process-wide state, never destroyed: threads may still run while the
// process exits.
struct Registry {
    NSLock* lock = NSLock::alloc().leak();
    NSMutableDictionary* threads = NSMutableDictionary::dictionaryWithCapacity(10).leak();
    NSThread* defaultThread = NSThread::alloc().leak();
    std::atomic<bool> multiThreaded{false};
};

Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// The calling thread's object, found once per thread.
thread_local NSThread* cachedThread = nullptr;

Ref<NSString> currentThreadIdText() {
    return NSString::stringWithFormat("%ld", static_cast<long>(gettid()));
}

} // namespace

NSThread::NSThread() = default;
NSThread::~NSThread() = default;

bool NSThread::detachNewThreadSelector_toTarget_withObject(SEL sel, NSObject* target,
                                                           NSObject* arg) {
    Registry& r = registry();
    r.multiThreaded.store(true);
    auto* start = new NSThreadStart{sel, target, arg};
    pthread_attr_t attr;
    pthread_t thread;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, &NSThread::threadEntry, start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        delete start;
        LogMessage("could not detach new thread");
        return false;
    }
    return true;
}

void* NSThread::threadEntry(void* arg) {
    NSThreadStart start = *static_cast<NSThreadStart*>(arg);
    delete static_cast<NSThreadStart*>(arg);
    Registry& r = registry();

    // Registered before the body runs, so the body finds its own object.
    Ref<NSThread> self = NSThread::alloc();
    self->uid_ = currentThreadIdText();
    r.lock->lock();
    r.threads->setObject_forKey(self, self->uid_);
    r.lock->unlock();
    cachedThread = self;

    {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        if (start.target) start.target->performSelector_withObject(start.sel, start.arg);
        // Drained while still registered: release observers that ask for the
        // current thread find this one. The registry lock is not held here,
        // so a release that takes other locks cannot deadlock against it.
    }

    {
        // The thread object (and its dictionary) may autorelease on the way out.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        r.lock->lock();
        r.threads->removeObjectForKey(self->uid_);
        r.lock->unlock();
        cachedThread = nullptr;
        self = nullptr;
    }
    return nullptr;
}

NSThread* NSThread::currentThread() {
    if (NSThread* t = cachedThread) return t;
    Registry& r = registry();
    Ref<NSString> uid = currentThreadIdText();
    r.lock->lock();
    auto* found = as<NSThread>(r.threads->objectForKey(uid));
    NSThread* result = found ? found : r.defaultThread;
    r.lock->unlock();
    // A thread not started here never becomes registered, so the default
    // object can be remembered as well.
    cachedThread = result;
    return result;
}

Ref<NSThread> NSThread::registeredThreadWithId(NSString* uid) {
    if (!uid) return {};
    Registry& r = registry();
    r.lock->lock();
    Ref<NSThread> found = as<NSThread>(r.threads->objectForKey(uid));
    r.lock->unlock();
    return found;
}

bool NSThread::isMultiThreaded() {
    return registry().multiThreaded.load();
}

NSMutableDictionary* NSThread::threadDictionary() {
    // The default object is shared by many threads: make the dictionary once.
    std::call_once(dictOnce_, [this] { dict_ = NSMutableDictionary::dictionaryWithCapacity(10); });
    return dict_.get();
}

int64_t NSThread::millisecondsForInterval(double seconds) {
    double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0; // negative, zero or NaN
    if (ms >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(ms);
}

void NSThread::sleepForTimeInterval(double seconds) {
    int64_t ms = millisecondsForInterval(seconds);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int NSThread::niceValueForPriority(double p) {
    if (p < 0.1) return 19;
    if (p < 0.35) return 10;
    if (p < 0.65) return 0;
    if (p < 0.9) return -10;
    return -20;
}

bool NSThread::setThreadPriority(double priority) {
    // On Linux the nice value of a thread id applies to that thread alone.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceValueForPriority(priority)) ==
           0;
}

double NSThread::threadPriority() {
    int policy = sched_getscheduler(0);
    if (policy == SCHED_IDLE) return 0.4;
    if (policy == SCHED_FIFO || policy == SCHED_RR) return 0.6;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (policy < 0 || (nice == -1 && errno != 0)) {
        LogMessage("could not get thread priority");
        return -1.0;
    }
    // Ranges around the five levels, so a process started under nice still
    // reads as the nearest level.
    if (nice >= 15) return 0.0;
    if (nice >= 5) return 0.25;
    if (nice > -5) return 0.5;
    if (nice > -15) return 0.75;
    return 1.0;
}
