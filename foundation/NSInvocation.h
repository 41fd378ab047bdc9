// NSInvocation: a call of a named operation on a target, kept for later.
//
// The argument frame is an array of up to two objects (operations called by
// name take at most two); without a frame the operation is called without
// arguments. The target, the frame and the result are retained, so an
// invocation handed to a timer thread keeps what it needs. One thread at a
// time.
#pragma once

#include "foundation/NSObject.h"

class NSArray;
class NSMethodSignature;

class NSInvocation : public NSObject {
    QEL_CLASS(NSInvocation, NSObject)
public:
    NSInvocation(); // out of line: members are of classes only declared here
    ~NSInvocation() override;

    static Ref<NSInvocation> invocationWithMethodSignature(NSMethodSignature* signature);
    Ref<NSInvocation> initWithMethodSignature(NSMethodSignature* signature);

    void setTarget(NSObject* target) { target_ = target; }
    NSObject* target() const { return target_.get(); }
    // Objects beyond the second are ignored; absent means no arguments.
    void setArguments(NSArray* args);
    NSArray* arguments() const { return args_.get(); }
    NSMethodSignature* methodSignature() const { return signature_.get(); }
    SEL selector() const;

    // Calls the operation on the target (nothing when either is absent) and
    // keeps its result as the return value.
    void invoke() { invokeWithTarget(target_); }
    void invokeWithTarget(NSObject* target);
    void getReturnValue(Ref<NSObject>* out) const {
        if (out) *out = returnValue_;
    }
    void setReturnValue(NSObject* value) { returnValue_ = value; }
    NSObject* returnValue() const { return returnValue_.get(); }

private:
    Ref<NSMethodSignature> signature_;
    Ref<NSArray> args_;
    Ref<NSObject> target_;
    Ref<NSObject> returnValue_;
};
