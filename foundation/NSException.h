// NSException: a named error with a reason. Nothing in the system catches
// exceptions: raising one logs a line naming it and ends the process with
// status 1.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class NSException : public NSObject {
    QEL_CLASS(NSException, NSObject)
public:
    NSException(); // out of line: members are of classes only declared here
    ~NSException() override;

    static Ref<NSException> exceptionWithName_reason(NSString* name, NSString* reason);
    Ref<NSException> initWithName_reason(NSString* name, NSString* reason);

    // Raises an exception named name whose reason is the format text itself
    // (nothing is formatted).
    [[noreturn]] static void raise_format(NSString* name, NSString* format);
    // Logs "an exception has been thrown outside of a during-block thus it
    // cannot be caught: name, reason (class)" and exits with status 1.
    [[noreturn]] void raise();

    NSString* name() const { return name_.get(); }
    NSString* reason() const { return reason_.get(); }

private:
    Ref<NSString> name_;
    Ref<NSString> reason_;
};
