// NSInvalidArgumentException: raised when an argument was not acceptable. Adds nothing to
// NSException.
#pragma once

#include "foundation/NSException.h"

class NSInvalidArgumentException : public NSException {
    QEL_CLASS(NSInvalidArgumentException, NSException)
public:
    // Raises an instance of this class.
    [[noreturn]] static void raise_format(NSString* name, NSString* format) {
        alloc()->initWithName_reason(name, format)->raise();
    }
};
