/*
 * Builds a name and reason pair and makes raising it the end of the process: raise_format creates
 * an exception and calls raise, which logs and exits.
 */
#include "foundation/NSException.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <cstdlib>

QEL_DEFINE_CLASS(NSException)

NSException::NSException() = default;
NSException::~NSException() = default;

Ref<NSException> NSException::exceptionWithName_reason(NSString* name, NSString* reason) {
    return alloc()->initWithName_reason(name, reason);
}

Ref<NSException> NSException::initWithName_reason(NSString* name, NSString* reason) {
    name_ = name;
    reason_ = reason;
    return Ref<NSException>(this);
}

void NSException::raise_format(NSString* name, NSString* format) {
    exceptionWithName_reason(name, format)->raise();
}

void NSException::raise() {
    // No handler is ever installed, so every exception ends up here.
    LogMessage("an exception has been thrown outside of a during-block thus it cannot be caught: "
               "%s, %s (%s)",
               name_ ? name_->UTF8String() : "(null)", reason_ ? reason_->UTF8String() : "(null)",
               class_()->name().c_str());
    // exit does not unwind the stack, so destructors of the callers' locals do not run, while
    // static destructors and atexit handlers do.
    std::exit(1);
}
