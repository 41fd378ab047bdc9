// NSRangeException: raised when an index or range lay outside its collection. Adds nothing to
// NSException.
#pragma once

#include "foundation/NSException.h"

class NSRangeException : public NSException {
    QEL_CLASS(NSRangeException, NSException)
public:
    // Raises an instance of this class.
    [[noreturn]] static void raise_format(NSString* name, NSString* format) {
        alloc()->initWithName_reason(name, format)->raise();
    }
};
