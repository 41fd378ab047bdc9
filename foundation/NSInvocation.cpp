/*
 * Calls an operation by name: the signature supplies the selector, the frame supplies the
 * arguments, and the result is kept for later reading. Without a signature the selector is null,
 * and invoking returns early with the previous result still in place.
 */
#include "foundation/NSInvocation.h"

#include "foundation/NSArray.h"
#include "foundation/NSMethodSignature.h"

QEL_DEFINE_CLASS(NSInvocation, QEL_METHOD("invoke", &NSInvocation::invoke))

NSInvocation::NSInvocation() = default;
NSInvocation::~NSInvocation() = default;

Ref<NSInvocation> NSInvocation::invocationWithMethodSignature(NSMethodSignature* signature) {
    return alloc()->initWithMethodSignature(signature);
}

Ref<NSInvocation> NSInvocation::initWithMethodSignature(NSMethodSignature* signature) {
    signature_ = signature;
    return Ref<NSInvocation>(this);
}

void NSInvocation::setArguments(NSArray* args) {
    args_ = args;
}

SEL NSInvocation::selector() const {
    return signature_ ? signature_->selector() : nullptr;
}

void NSInvocation::invokeWithTarget(NSObject* target) {
    SEL sel = selector();
    if (!target || !sel) return;
    // Kept alive for the call even if the operation replaces them.
    Ref<NSObject> keep(target);
    Ref<NSArray> frame = args_;
    // Missing positions become null: a frame of one object passes that object and nullptr.
    NSObject* a = frame && frame->count() > 0 ? frame->objectAtIndex(0) : nullptr;
    NSObject* b = frame && frame->count() > 1 ? frame->objectAtIndex(1) : nullptr;
    returnValue_ = target->performSelector_withObject_withObject(sel, a, b);
}
