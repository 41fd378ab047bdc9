/*
 * Exercises notification delivery, timers, invocations, errors and exceptions with small recording
 * classes whose methods are registered under selector names. In the notification tests a post
 * reaches a listener, which appends to the shared log, and the test reads that log back; the
 * fixture empties it before each test. The timer tests cross threads: a timer fires an invocation
 * on a Ticker, which counts under a mutex and wakes the waiting test. The exception tests raise in
 * a child process, because raising ends the process.
 */
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSError.h"
#include "foundation/NSException.h"
#include "foundation/NSInvalidArgumentException.h"
#include "foundation/NSInvocation.h"
#include "foundation/NSMethodSignature.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNotification.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "foundation/NSRangeException.h"
#include "foundation/NSTableViewSelectionDidChangeNotification.h"
#include "foundation/NSTimer.h"
#include "foundation/NSWindowDidResizeNotification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared log of deliveries, in the order they happened.
struct Delivery {
    std::string observer;
    std::string name;
    // The log takes no reference. The pointer serves for identity checks, so a test must keep the
    // posted object alive until it has compared it.
    NSObject* object;
    // Taken from the class of the delivered notification, so a test can tell a specific
    // notification class from the plain one.
    std::string className;
};
// Global because most listeners are handed straight to the center and the test keeps no handle to
// ask them. There is no lock: the tests expect a post to have delivered everything, on their own
// thread, by the time it returns.
std::vector<Delivery> deliveries;

class Listener : public NSObject {
    QEL_CLASS(Listener, NSObject)
public:
    void noted(NSNotification* note) {
        // On failure the macro returns from this method, so a null note is not dereferenced and
        // the missing entry shows in the test's size check.
        ASSERT_NE(note, nullptr);
        deliveries.push_back(
            {tag, note->name()->stdString(), note->object(), note->class_()->name()});
    }
    std::string tag;
};
// Ties the selector text to the method. Observers are registered by that text, so both spellings
// must agree.
QEL_DEFINE_CLASS(Listener, QEL_METHOD("noted:", &Listener::noted))

Ref<Listener> listener(const char* tag) {
    Ref<Listener> l = Listener::alloc();
    l->tag = tag;
    return l;
}

// Observers stay registered for the whole run, so every test (and every
// repetition of it) uses names of its own.
class Notifications : public testing::Test {
protected:
    // The log outlives each fixture object, so entries of an earlier test would otherwise spoil
    // the size checks.
    void SetUp() override { deliveries.clear(); }
    static Ref<NSString> fresh(const char* name) {
        // One counter for the whole process: if the first call is fresh("Order") it yields
        // "Order-1", and the same test repeated later gets a higher number and so a name nobody
        // observes yet.
        static int run = 0;
        return NSString::stringWithFormat("%s-%d", name, ++run);
    }
    // Chainer::noted asks for the default center itself, so it registers and posts on this same
    // one.
    NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
};

TEST_F(Notifications, OnlyTheObserverWhoseFilterMatchesIsCalled) {
    Ref<NSObject> tableA = NSObject::alloc();
    Ref<NSObject> tableB = NSObject::alloc();
    // The name must be this exact text, with no number added, because the notification's class is
    // found by it.
    center->addObserver_selector_name_object(listener("a"), SELNAME("noted:"),
                                             NSSTR("NSTableViewSelectionDidChangeNotification"),
                                             tableA);
    center->addObserver_selector_name_object(listener("b"), SELNAME("noted:"),
                                             NSSTR("NSTableViewSelectionDidChangeNotification"),
                                             tableB);
    // Both observers share the name, so the object filter alone decides: tableA matches the filter
    // of "a" and not that of "b", which leaves one entry.
    center->postNotificationName_object(NSSTR("NSTableViewSelectionDidChangeNotification"), tableA);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].observer, "a");
    EXPECT_EQ(deliveries[0].object, tableA.get());
    EXPECT_EQ(deliveries[0].name, "NSTableViewSelectionDidChangeNotification");
    // Delivered as an instance of the class named like the notification.
    EXPECT_EQ(deliveries[0].className, "NSTableViewSelectionDidChangeNotification");
}

TEST_F(Notifications, FilterComparesByEquality) {
    Ref<NSString> name = fresh("FilterEquality");
    center->addObserver_selector_name_object(listener("eq"), SELNAME("noted:"), name,
                                             NSSTR("sheet"));
    Ref<NSString> same = NSString::stringWithUTF8String("sheet"); // another object, equal text
    // Of these three posts just the first passes: "other" differs in text, and a post without an
    // object does not satisfy a filter.
    center->postNotificationName_object(name, same);
    center->postNotificationName_object(name, NSSTR("other"));
    center->postNotificationName_object(name, nullptr);
    ASSERT_EQ(deliveries.size(), 1u);
    // The delivery carries the posted object, not the equal one given at registration.
    EXPECT_EQ(deliveries[0].object, same.get());
    // No class of that name: a plain notification.
    EXPECT_EQ(deliveries[0].className, "NSNotification");
}

TEST_F(Notifications, ObserverWithoutFilterReceivesEveryObject) {
    Ref<NSString> name = fresh("AnyObject");
    center->addObserver_selector_name_object(listener("any"), SELNAME("noted:"), name, nullptr);
    Ref<NSObject> one = NSObject::alloc();
    // Constant strings ignore retain and release, so a plain pointer is enough here.
    NSString* text = NSSTR("text");
    center->postNotificationName_object(name, one);
    center->postNotificationName_object(name, text);
    // Without a filter even a post that has no object is delivered, and the log then holds null.
    center->postNotificationName_object(name, nullptr);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].object, one.get());
    EXPECT_EQ(deliveries[1].object, text);
    EXPECT_EQ(deliveries[2].object, nullptr);
}

TEST_F(Notifications, ObserversAreCalledInRegistrationOrder) {
    Ref<NSString> name = fresh("Order");
    for (const char* tag : {"first", "second", "third"})
        center->addObserver_selector_name_object(listener(tag), SELNAME("noted:"), name, nullptr);
    center->postNotificationName_object(name, nullptr);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].observer, "first");
    EXPECT_EQ(deliveries[1].observer, "second");
    EXPECT_EQ(deliveries[2].observer, "third");
}

TEST_F(Notifications, PostingWithoutObserversDoesNothing) {
    // The tests remove none of their observers, so a new name is what makes sure that nobody is
    // listening.
    Ref<NSString> name = fresh("NobodyListens");
    center->postNotificationName_object(name, NSSTR("x"));
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(Notifications, TheCenterKeepsItsObserversAlive) {
    Ref<NSString> name = fresh("KeepAlive");
    Ref<Listener> l = listener("kept");
    center->addObserver_selector_name_object(l, SELNAME("noted:"), name, nullptr);
    // One reference belongs to l, the other to the center.
    EXPECT_EQ(l->retainCount(), 2u);
    // Leaves the center's reference as the last one. If the center did not retain its observers,
    // the listener would be destroyed here, before the post.
    l = nullptr;
    center->postNotificationName_object(name, nullptr);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].observer, "kept");
}

// Registers a further observer and posts again from inside a delivery.
class Chainer : public NSObject {
    QEL_CLASS(Chainer, NSObject)
public:
    void noted(NSNotification*) {
        NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
        Ref<Listener> late = Listener::alloc();
        late->tag = "late";
        // Adds an observer for the very name being delivered, so the center's list grows while it
        // is in use. Each call adds one more, so two posts of first leave two late observers.
        center->addObserver_selector_name_object(late, SELNAME("noted:"), first, nullptr);
        // A nested post: the observer of second has logged its entry before this method returns,
        // ahead of whatever the outer post still has to call.
        center->postNotificationName_object(second, nullptr);
    }
    // Two names are needed. The chainer observes first, so posting first from within noted would
    // call noted again without end.
    Ref<NSString> first, second;
};
QEL_DEFINE_CLASS(Chainer, QEL_METHOD("noted:", &Chainer::noted))

TEST_F(Notifications, ObserversMayRegisterAndPostWhileBeingCalled) {
    Ref<Chainer> chainer = Chainer::alloc();
    chainer->first = fresh("Chain");
    chainer->second = fresh("ChainSecond");
    center->addObserver_selector_name_object(chainer, SELNAME("noted:"), chainer->first, nullptr);
    center->addObserver_selector_name_object(listener("second"), SELNAME("noted:"), chainer->second,
                                             nullptr);
    center->postNotificationName_object(chainer->first, nullptr);
    ASSERT_EQ(deliveries.size(), 1u); // the late observer missed the post in progress
    EXPECT_EQ(deliveries[0].observer, "second");
    deliveries.clear();
    // The chainer runs again, logs "second" through its nested post and registers another late
    // observer. Then the late one from the first round is called. The newest one misses this post,
    // so there are two entries and not three.
    center->postNotificationName_object(chainer->first, nullptr);
    ASSERT_EQ(deliveries.size(), 2u); // now it is called, after the chainer
    EXPECT_EQ(deliveries[0].observer, "second");
    EXPECT_EQ(deliveries[1].observer, "late");
}

TEST(NotificationClasses, ClassFactoriesMakeTheirOwnClass) {
    Ref<NSObject> window = NSObject::alloc();
    Ref<NSNotification> n = NSWindowDidResizeNotification::notificationWithName_object(
        NSSTR("NSWindowDidResizeNotification"), window);
    EXPECT_EQ(n->class_(), NSWindowDidResizeNotification::classObject());
    EXPECT_EQ(n->object(), window.get());
    EXPECT_EQ(window->retainCount(), 2u); // the notification retains its object
}

// Counts firings and lets the test wait for them.
class Ticker : public NSObject {
    QEL_CLASS(Ticker, NSObject)
public:
    void tick() {
        // The timer calls this from its own thread, while the test reads count from another.
        std::lock_guard<std::mutex> guard(mutex);
        ++count;
        cv.notify_all();
    }
    // Has two arguments and a result so that an invocation can be checked in both directions. The
    // arguments are kept as bare pointers, so the caller must hold the objects until it has
    // compared them.
    Ref<NSObject> answer(NSObject* a, NSObject* b) {
        argA = a;
        argB = b;
        return NSNumber::numberWithInt(42);
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested under the lock before any waiting, so ticks that came earlier
        // count too. True means at least n ticks, as a repeating timer may already be further;
        // false means 20 seconds went by without the nth.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
    }
    int current() {
        std::lock_guard<std::mutex> guard(mutex);
        return count;
    }
    // Guards count alone; argA and argB are set and read on the test thread.
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    NSObject* argA = nullptr;
    NSObject* argB = nullptr;
};
// The two method entries stand side by side without a comma, so the macro receives them as one
// argument.
QEL_DEFINE_CLASS(Ticker,
                 QEL_METHOD("tick", &Ticker::tick) QEL_METHOD("answer:with:", &Ticker::answer))

Ref<NSInvocation> tickOf(Ticker* ticker) {
    Ref<NSInvocation> inv = NSInvocation::invocationWithMethodSignature(
        NSMethodSignature::signatureWithName(NSSTR("tick")));
    // Set before the timer starts, because an invocation without a target does nothing when it is
    // invoked.
    inv->setTarget(ticker);
    return inv;
}

// The timer thread holds the timer until it ends.
bool timerThreadEnded(NSTimer* timer) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The caller's Ref accounts for one reference, so a count of 1 means the thread has dropped
    // its own. If a test held a second Ref to the timer, this loop would run to its deadline and
    // report false.
    while (timer->retainCount() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Timers, RepeatingTimerFiresUntilInvalidated) {
    Ref<Ticker> ticker = Ticker::alloc();
    Ref<NSTimer> timer =
        NSTimer::scheduledTimerWithTimeInterval_invocation_repeats(0.005, tickOf(ticker), true);
    EXPECT_TRUE(timer->isValid());
    EXPECT_TRUE(timer->repeats());
    // Compared exactly: the interval must come back as it was passed, not rounded through a
    // coarser unit.
    EXPECT_EQ(timer->seconds(), 0.005);
    ASSERT_TRUE(ticker->waitFor(3));
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    // Read after invalidate has returned. A tick that was running at that moment must be finished
    // by then, or the count could still rise after this line.
    int atInvalidation = ticker->current();
    ASSERT_TRUE(timerThreadEnded(timer));
    EXPECT_EQ(ticker->current(), atInvalidation); // no firing after invalidate returned
}

TEST(Timers, OneShotTimerFiresOnceAndFireInvokesNow) {
    Ref<Ticker> ticker = Ticker::alloc();
    Ref<NSTimer> timer =
        NSTimer::scheduledTimerWithTimeInterval_invocation_repeats(0.001, tickOf(ticker), false);
    ASSERT_TRUE(ticker->waitFor(1));
    // A count of 1 proves something only after the thread has ended; until then a second firing
    // could still be on its way.
    ASSERT_TRUE(timerThreadEnded(timer));
    EXPECT_EQ(ticker->current(), 1);
    // Works although the timer has had its one firing, and the invocation is expected to be
    // complete on return, so the count is checked without waiting.
    timer->fire();
    EXPECT_EQ(ticker->current(), 2);
}

TEST(Timers, InvalidatedBeforeTheIntervalNeverFires) {
    Ref<Ticker> ticker = Ticker::alloc();
    Ref<NSTimer> timer =
        NSTimer::scheduledTimerWithTimeInterval_invocation_repeats(3600, tickOf(ticker), true);
    timer->invalidate();
    ASSERT_TRUE(timerThreadEnded(timer)); // woken, not left sleeping for an hour
    EXPECT_EQ(ticker->current(), 0);
}

TEST(Invocations, CallTheNamedOperationWithTheFrameAndKeepTheResult) {
    Ref<Ticker> ticker = Ticker::alloc();
    Ref<NSInvocation> inv = NSInvocation::invocationWithMethodSignature(
        NSMethodSignature::signatureWithName(NSSTR("answer:with:")));
    EXPECT_EQ(inv->selector(), SELNAME("answer:with:"));
    Ref<NSObject> a = NSObject::alloc();
    Ref<NSObject> b = NSObject::alloc();
    // The arguments fill the colons of the selector in order: a goes to "answer:" and b to
    // "with:".
    inv->setArguments(NSArray::arrayWithObjects({a, b}));
    // The target is given for this call alone. The invocation's own target stays unset, which the
    // last step of the test relies on.
    inv->invokeWithTarget(ticker);
    EXPECT_EQ(ticker->argA, a.get());
    EXPECT_EQ(ticker->argB, b.get());
    Ref<NSObject> result;
    inv->getReturnValue(&result);
    ASSERT_TRUE(as<NSNumber>(result.get()));
    EXPECT_EQ(as<NSNumber>(result.get())->intValue(), 42);

    inv->invoke(); // no target set: nothing happens
    // A call that did nothing also leaves the stored result alone, so the earlier 42 is read
    // again.
    inv->getReturnValue(&result);
    EXPECT_EQ(as<NSNumber>(result.get())->intValue(), 42);
}

TEST(Errors, KeepDomainCodeAndDetails) {
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    Ref<NSError> e = NSError::errorWithDomain_code_userInfo(NSSTR("qel"), -7, info);
    EXPECT_STREQ(e->domain()->UTF8String(), "qel");
    EXPECT_EQ(e->code(), -7);
    // Compares pointers: the error hands back the very dictionary it was given, not a copy.
    EXPECT_EQ(e->userInfo(), info.get());
}

// The log line goes to standard output; death tests read standard error.
void raiseWithLogOnStderr(void (*raise)()) {
    // Must come before raise, which does not return. It runs in the child process of the death
    // test, so the parent's output is not redirected.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    raise();
}

TEST(ExceptionsDeathTest, RaisingLogsOneLineAndEndsTheProcessWithStatusOne) {
    // This style starts the test program anew for the child instead of continuing from a fork,
    // which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last argument is a regular expression, hence the escaped brackets. No values are passed
    // for the format, and the expected line shows "%d items" unexpanded.
    EXPECT_EXIT(
        raiseWithLogOnStderr([] { NSException::raise_format(NSSTR("Broken"), NSSTR("%d items")); }),
        testing::ExitedWithCode(1),
        "an exception has been thrown outside of a during-block thus it cannot be "
        "caught: Broken, %d items \\(NSException\\)");
    // The text before the comma is the name passed in, while the part in brackets is the class on
    // which raise was called. The pattern may match anywhere in the output, so a part of the line
    // is enough.
    EXPECT_EXIT(raiseWithLogOnStderr([] {
                    NSRangeException::raise_format(NSSTR("NSRangeException"), NSSTR("index 3"));
                }),
                testing::ExitedWithCode(1),
                "caught: NSRangeException, index 3 \\(NSRangeException\\)");
    // Raising an instance built by hand must give the same form of line and the same exit status
    // as the class method.
    EXPECT_EXIT(raiseWithLogOnStderr([] {
                    NSInvalidArgumentException::alloc()
                        ->initWithName_reason(NSSTR("bad"), NSSTR("argument"))
                        ->raise();
                }),
                testing::ExitedWithCode(1),
                "caught: bad, argument \\(NSInvalidArgumentException\\)");
}

} // namespace
