// NSWindowDidBecomeKeyNotification: posted when a window became the key window; the object is the
// window. Adds nothing to NSNotification; the centre makes it by name.
#pragma once

#include "foundation/NSNotification.h"

class NSWindowDidBecomeKeyNotification : public NSNotification {
    QEL_CLASS(NSWindowDidBecomeKeyNotification, NSNotification)
public:
    // Makes an instance of this class, not of NSNotification.
    static Ref<NSNotification> notificationWithName_object(NSString* name, NSObject* object) {
        return alloc()->initWithName_object(name, object);
    }
};
