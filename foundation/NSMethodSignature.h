// NSMethodSignature: names the operation an invocation calls; nothing more.
// Immutable; safe on any thread.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class NSMethodSignature : public NSObject {
    QEL_CLASS(NSMethodSignature, NSObject)
public:
    NSMethodSignature(); // out of line: members are of classes only declared here
    ~NSMethodSignature() override;

    static Ref<NSMethodSignature> signatureWithName(NSString* name);
    static Ref<NSMethodSignature> signatureWithSelector(SEL sel);
    Ref<NSMethodSignature> initWithName(NSString* name);

    NSString* name() const { return name_.get(); }
    // The selector of that name; absent when the signature has no name.
    SEL selector() const;

private:
    Ref<NSString> name_;
};
