/*
 * Implements the defaults of the object model: counted release with an optional observer, identity
 * equality, calls by selector, and stubs for attributes and archiving that log when used. The
 * shorter performSelector forms all end in the one with two arguments, which looks the operation
 * up in the object's class.
 */
#include "foundation/NSObject.h"

#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSCoder.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

Class* NSObject::classObject() {
    // A function-local static is set up on first use, so a class defined earlier during start-up
    // can already ask for this one.
    static Class* const qel_class =
        Class::define("NSObject", nullptr, qel::detail::factoryFor<NSObject>(), [](Class* cls) {
            QEL_METHOD("description", &NSObject::description)
            QEL_METHOD("hash", &NSObject::hash)
            QEL_METHOD("isEqual:", &NSObject::isEqual)
            QEL_METHOD("copy", &NSObject::copy)
            QEL_METHOD("className", &NSObject::className)
        });
    return qel_class;
}
// Forces the registration at start-up even if nothing else asks for the class.
[[maybe_unused]] static Class* const qel_registered_NSObject = NSObject::classObject();

NSObject::~NSObject() = default;

void NSObject::release() {
    if (immortal_) return;
    uint32_t count = refCount_.load(std::memory_order_acquire);
    // Not the last reference: step down without touching the observer. A
    // compare-exchange, so two threads releasing at once cannot both miss
    // the moment the count reaches 1.
    while (count > 1) {
        // A failed exchange reloads count, so the loop retries with the current value and ends
        // once it reads 1.
        if (refCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
    }
    // The exchange empties the slot before the call, so one registration fires at most once, even
    // if the object survives and is released again later.
    if (NSObject* target = releaseTarget_.exchange(nullptr, std::memory_order_acq_rel)) {
        // The count is still 1 during the call, so the object is intact. If the observer keeps a
        // reference, the count is 2, the subtraction below returns 2 and nothing is deleted;
        // otherwise it returns 1 and the object goes.
        target->performSelector_withObject(releaseAction_, this);
        target->release();
    }
    // The observer may have retained the object: then it survives.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

NSObject* NSObject::autorelease() {
    NSAutoreleasePool::addObject(this);
    return this;
}

void NSObject::setReleaseCallbackWithTarget_action(NSObject* target, SEL action) {
    // Retaining comes before the old target's release, so setting the same target again cannot
    // destroy it in between. A null target simply removes the observer.
    if (target) target->retain();
    releaseAction_ = action;
    if (NSObject* old = releaseTarget_.exchange(target, std::memory_order_acq_rel)) {
        if (old != target) LogMessage("release observer of %s replaced", class_()->name().c_str());
        old->release();
    }
}

bool NSObject::isEqual(NSObject* other) {
    return other == this;
}

uint32_t NSObject::hash() {
    // Where addresses have 64 bits only the low 32 remain, so distinct objects can share a hash.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

Ref<NSString> NSObject::description() {
    return NSString::stringWithFormat(
        "object:%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

Ref<NSObject> NSObject::copy() {
    return Ref<NSObject>(this);
}
Ref<NSObject> NSObject::mutableCopy() {
    // The default hands out the same object; a class with changeable content must override this to
    // give an independent one.
    return Ref<NSObject>(this);
}

Ref<NSArray> NSObject::attributeKeys() {
    return NSMutableArray::array();
}

Ref<NSObject> NSObject::valueForKey(NSString* key) {
    LogMessage("unknown attribute %s", key ? key->UTF8String() : "");
    return {};
}

void NSObject::setValue_forKey(NSObject*, NSString* key) {
    LogMessage("unknown attribute %s", key ? key->UTF8String() : "");
}

void NSObject::encodeWithCoder(NSCoder* coder) {
    LogMessage("encodeWithCoder -- abstract!");
    // An entry without its body could never be read back: the archive fails.
    if (coder) coder->fail();
}

Ref<NSObject> NSObject::initWithCoder(NSCoder*) {
    LogMessage("initWithCoder -- abstract!");
    return {};
}

bool NSObject::respondsToSelector(SEL sel) const {
    return sel && class_()->lookup(sel);
}

Ref<NSObject> NSObject::performSelector(SEL sel) {
    return performSelector_withObject_withObject(sel, nullptr, nullptr);
}

Ref<NSObject> NSObject::performSelector_withObject(SEL sel, NSObject* a) {
    return performSelector_withObject_withObject(sel, a, nullptr);
}

Ref<NSObject> NSObject::performSelector_withObject_withObject(SEL sel, NSObject* a, NSObject* b) {
    // An operation the class lacks is skipped without a log and gives an empty reference. Callers
    // that must know beforehand can ask respondsToSelector.
    const MethodImp* imp = sel ? class_()->lookup(sel) : nullptr;
    if (!imp) return {};
    return imp->call(this, a, b);
}

Ref<NSString> NSObject::className() const {
    return NSString::stringWithUTF8String(class_()->name().c_str());
}
