// NSObject: the root of the object model.
//
// Carries the intrusive reference count (starts at 1), the optional release
// observer and the defaults every class may override: identity equality, the
// address as hash, "object:<address>" as description, copy as one more
// reference. Retain and release are atomic and may be called from any thread;
// everything else follows the thread rules of the owning subsystem.
#pragma once

#include "foundation/Class.h"
#include "foundation/ObjectArena.h"
#include "foundation/Ref.h"
#include "foundation/Selector.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

class NSString;
class NSArray;
class NSCoder;

class NSObject {
public:
    using super = void;
    static Class* classObject();
    virtual Class* class_() const { return classObject(); }
    template <class Self = NSObject> static Ref<Self> alloc() {
        return Ref<Self>::adopt(new Self());
    }

    // Objects made inside an ObjectArena::Scope sit in its blocks.
    static void* operator new(size_t size) { return ObjectArena::allocate(size); }
    static void operator delete(void* p) noexcept { ObjectArena::free(p); }
    // Pieces are ObjectArena::kAlignment-aligned only.
    static void* operator new(size_t, std::align_val_t) = delete;

    NSObject() = default;
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;
    virtual ~NSObject();

    // The object itself; subclasses' init operations set their fields first.
    Ref<NSObject> init() { return Ref<NSObject>(this); }

    NSObject* retain() {
        if (!immortal_) refCount_.fetch_add(1, std::memory_order_relaxed);
        return this;
    }
    // Retains unless the last release is under way, for a table that finds
    // objects it does not own: false then (the object is being destroyed).
    bool retainIfAlive() {
        if (immortal_) return true;
        uint32_t count = refCount_.load(std::memory_order_acquire);
        while (count > 0)
            if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
                return true;
        return false;
    }
    void release();
    uint32_t retainCount() const { return refCount_.load(std::memory_order_relaxed); }
    // Hands one pending release to the calling thread's innermost pool.
    NSObject* autorelease();

    // Before the last release destroys the object, target's operation is
    // called with the object; the target is retained until then.
    void setReleaseCallbackWithTarget_action(NSObject* target, SEL action);

    virtual bool isEqual(NSObject* other);
    virtual uint32_t hash();
    virtual Ref<NSString> description();
    virtual Ref<NSObject> copy();
    virtual Ref<NSObject> mutableCopy();

    // Attribute reflection used by the object mapping of containers.
    virtual Ref<NSArray> attributeKeys();
    virtual Ref<NSObject> valueForKey(NSString* key);
    virtual void setValue_forKey(NSObject* value, NSString* key);

    // Archiving; classes without a body log and write or read nothing.
    virtual void encodeWithCoder(NSCoder* coder);
    virtual Ref<NSObject> initWithCoder(NSCoder* coder);

    bool respondsToSelector(SEL sel) const;
    Ref<NSObject> performSelector(SEL sel);
    Ref<NSObject> performSelector_withObject(SEL sel, NSObject* a);
    Ref<NSObject> performSelector_withObject_withObject(SEL sel, NSObject* a, NSObject* b);
    bool isKindOfClass(const Class* cls) const { return class_()->isSubclassOf(cls); }
    bool isMemberOfClass(const Class* cls) const { return class_() == cls; }
    Ref<NSString> className() const;

    // True for classes whose equal objects always have equal hashes (strings,
    // numbers): tables may then skip keys whose stored hash differs.
    bool hashDecidesEquality() const { return hashDecidesEquality_; }

protected:
    // For the null marker and constant strings: retain and release do nothing.
    void makeImmortal() { immortal_ = true; }
    void setHashDecidesEquality() { hashDecidesEquality_ = true; }

private:
    std::atomic<uint32_t> refCount_{1};
    bool immortal_ = false;
    bool hashDecidesEquality_ = false;
    std::atomic<NSObject*> releaseTarget_{nullptr}; // retained
    SEL releaseAction_ = nullptr;
};

// Checked downcast for values taken out of collections: nullptr when the
// object is absent or of another class.
template <class T> T* as(NSObject* o) {
    // For T that declares its own class_() (QEL_CLASS), the registered
    // classes answer without the C++ run-time type walk: every registered
    // superclass is a C++ base (checked where classes are defined), so an
    // object whose class is T's or below it is a T, and no other is.
    if constexpr (std::is_same_v<decltype(&T::class_), Class* (T::*)() const>) {
        if (!o) return nullptr;
        const Class* c = o->class_();
        if (c == T::classObject() || c->isSubclassOf(T::classObject())) return static_cast<T*>(o);
        return nullptr;
    }
    return dynamic_cast<T*>(o);
}
