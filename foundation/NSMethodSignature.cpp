/*
 * Keeps the operation's name as text and converts at the edges: signatureWithSelector turns a
 * selector into its name, and selector turns the name back on each call.
 */
#include "foundation/NSMethodSignature.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSMethodSignature)

NSMethodSignature::NSMethodSignature() = default;
NSMethodSignature::~NSMethodSignature() = default;

Ref<NSMethodSignature> NSMethodSignature::signatureWithName(NSString* name) {
    return alloc()->initWithName(name);
}

Ref<NSMethodSignature> NSMethodSignature::signatureWithSelector(SEL sel) {
    // The local reference keeps the string alive until initWithName has stored it.
    Ref<NSString> name = StringFromSelector(sel);
    return alloc()->initWithName(name);
}

Ref<NSMethodSignature> NSMethodSignature::initWithName(NSString* name) {
    name_ = name;
    return Ref<NSMethodSignature>(this);
}

SEL NSMethodSignature::selector() const {
    return SelectorFromString(name_);
}
