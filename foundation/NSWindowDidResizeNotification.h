// NSWindowDidResizeNotification: posted when a window was resized; the object is the window.
// Adds nothing to NSNotification; the centre makes it by name.
#pragma once

#include "foundation/NSNotification.h"

class NSWindowDidResizeNotification : public NSNotification {
    QEL_CLASS(NSWindowDidResizeNotification, NSNotification)
public:
    // Makes an instance of this class, not of NSNotification.
    static Ref<NSNotification> notificationWithName_object(NSString* name, NSObject* object) {
        return alloc()->initWithName_object(name, object);
    }
};
