/*
 * Pins down the rules for object lifetime and for lookup by name: reference counts, release
 * callbacks, immortal objects, autorelease pools, and selectors and classes found from strings.
 * Two observer classes receive the callback an object sends when its last reference goes, one for
 * a single thread and one with an atomic count. Tests that release such an object by hand first
 * take it out of its Ref with leak, since the Ref would otherwise release it once more.
 */
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Records the objects it is told about through its release callback.
class Observer : public NSObject {
    QEL_CLASS(Observer, NSObject)
public:
    void objectReleased(NSObject* o) {
        ++calls;
        // Storing the pointer in a Ref takes a new reference during the callback, and that is what
        // saves the object.
        if (resurrect) keep = o;
    }
    int calls = 0;
    bool resurrect = false;
    Ref<NSObject> keep;
};
QEL_DEFINE_CLASS(Observer, QEL_METHOD("objectReleased:", &Observer::objectReleased))

TEST(ObjectModel, ReferenceCountStartsAtOneAndRefOwns) {
    Ref<NSObject> o = NSObject::alloc();
    EXPECT_EQ(o->retainCount(), 1u);
    {
        Ref<NSObject> second = o;
        EXPECT_EQ(o->retainCount(), 2u);
    }
    EXPECT_EQ(o->retainCount(), 1u);
}

TEST(ObjectModel, ReleaseObserverRunsBeforeDestructionAndMaySaveTheObject) {
    Ref<Observer> observer = Observer::alloc();
    // leak gives up ownership without releasing, so the count stays 1 and the release below is the
    // final one.
    NSObject* plain = NSObject::alloc().leak();
    plain->setReleaseCallbackWithTarget_action(observer,
                                               SelectorFromString(NSSTR("objectReleased:")));
    EXPECT_EQ(observer->retainCount(), 2u); // the observed object retains its target
    observer->resurrect = true;
    plain->release();
    EXPECT_EQ(observer->calls, 1);
    // Back from 2 to 1 although the object lives on: the callback is used up after one call and
    // its target let go.
    EXPECT_EQ(observer->retainCount(), 1u);
    ASSERT_TRUE(observer->keep);
    EXPECT_EQ(observer->keep->retainCount(), 1u); // survived with the observer's reference
    observer->keep = nullptr;                     // now destroyed, no second callback
    EXPECT_EQ(observer->calls, 1);
}

// Counts the objects it was told about, from any thread.
class CountingObserver : public NSObject {
    QEL_CLASS(CountingObserver, NSObject)
public:
    void objectReleased(NSObject*) { calls.fetch_add(1); }
    // Atomic because the callback runs on whichever thread drops the last reference.
    std::atomic<int> calls{0};
};
QEL_DEFINE_CLASS(CountingObserver, QEL_METHOD("objectReleased:", &CountingObserver::objectReleased))

TEST(ObjectModel, TwoThreadsReleasingTheLastTwoReferencesRunTheObserverOnce) {
    Ref<CountingObserver> observer = CountingObserver::alloc();
    // The outcome depends on timing, so one round would prove little.
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        NSObject* o = NSObject::alloc().leak();
        o->setReleaseCallbackWithTarget_action(observer, SELNAME("objectReleased:"));
        // Raises the count to 2, one reference for each thread.
        o->retain();
        std::atomic<int> ready{0};
        auto drop = [&] {
            ready.fetch_add(1);
            // Spins until both threads have arrived, so that the two releases fall as close
            // together as possible.
            while (ready.load() < 2) {
            }
            o->release();
        };
        std::thread a(drop), b(drop);
        a.join();
        b.join();
    }
    EXPECT_EQ(observer->calls.load(), kRounds);
    EXPECT_EQ(observer->retainCount(), 1u); // every observed object let its target go
}

TEST(ObjectModel, OperationsByName) {
    Ref<NSString> s = NSString::stringWithUTF8String("abc");
    EXPECT_TRUE(s->respondsToSelector(SelectorFromString(NSSTR("compare:"))));
    EXPECT_FALSE(s->respondsToSelector(SelectorFromString(NSSTR("noSuchOperation:"))));
    // performSelector returns an object, so the integer length comes back boxed in an NSNumber.
    Ref<NSObject> r = s->performSelector(SelectorFromString(NSSTR("length")));
    EXPECT_EQ(as<NSNumber>(r.get())->intValue(), 3);
    // An unknown selector gives an empty Ref.
    EXPECT_FALSE(s->performSelector(SelectorFromString(NSSTR("noSuchOperation"))));
    EXPECT_TRUE(s->isKindOfClass(NSObject::classObject()));
    EXPECT_FALSE(s->isMemberOfClass(NSObject::classObject()));
    EXPECT_STREQ(s->className()->UTF8String(), "NSString");
    EXPECT_EQ(ClassFromString(NSSTR("NSMutableArray")), NSMutableArray::classObject());
    EXPECT_EQ(ClassFromString(NSSTR("Observer")), Observer::classObject());
    EXPECT_EQ(ClassFromString(NSSTR("NoSuchClass")), nullptr);
    EXPECT_STREQ(StringFromSelector(SelectorFromString(NSSTR("rowSelected:")))->UTF8String(),
                 "rowSelected:");
}

TEST(ObjectModel, DefaultDescriptionIsTheAddress) {
    Ref<NSObject> o = NSObject::alloc();
    std::string expected = "object:" + std::to_string(reinterpret_cast<uintptr_t>(o.get()));
    EXPECT_EQ(o->description()->stdString(), expected);
}

TEST(ObjectModel, ImmortalObjectsIgnoreRetainAndRelease) {
    NSString* c = NSSTR("constant");
    c->retain();
    c->release();
    // One release more than there were retains; an ordinary object would be destroyed here.
    c->release();
    EXPECT_EQ(c->retainCount(), 1u);
    EXPECT_EQ(NSNull::null()->retainCount(), 1u);
    EXPECT_EQ(NSNull::null(), NSNull::null());
}

TEST(AutoreleasePool, NestedPoolsReleaseTheirOwnObjects) {
    Ref<NSObject> a = NSObject::alloc();
    Ref<NSObject> b = NSObject::alloc();
    {
        Ref<NSAutoreleasePool> outer = NSAutoreleasePool::alloc();
        // The added retain is the reference the pool will give back; the Ref keeps its own.
        a->retain()->autorelease();
        {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            b->retain()->autorelease();
            b->retain()->autorelease(); // twice: released twice
            // One from the Ref and two from the retains: autorelease lowers nothing until the pool
            // ends.
            EXPECT_EQ(b->retainCount(), 3u);
        }
        EXPECT_EQ(b->retainCount(), 1u);
        // Still 2, because a was handed to the outer pool and the end of the inner one does not
        // touch it.
        EXPECT_EQ(a->retainCount(), 2u);
    }
    EXPECT_EQ(a->retainCount(), 1u);
}

TEST(AutoreleasePool, WithoutPoolTheObjectLeaksWithOneLine) {
    // With a pool still open the object would go there and the line below would not be printed.
    ASSERT_EQ(NSAutoreleasePool::depth(), 0u);
    Ref<NSObject> o = NSObject::alloc();
    testing::internal::CaptureStdout();
    o->retain()->autorelease();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "########## no autorelease pool -- leaking\n");
    EXPECT_EQ(o->retainCount(), 2u);
    // Gives back the reference that no pool took, leaving the one held by the Ref.
    o->release();
}

} // namespace
