// NSTableViewSelectionDidChangeNotification: posted when a table view's selected row changed; the
// object is the table view. Adds nothing to NSNotification; the centre makes it by name.
#pragma once

#include "foundation/NSNotification.h"

class NSTableViewSelectionDidChangeNotification : public NSNotification {
    QEL_CLASS(NSTableViewSelectionDidChangeNotification, NSNotification)
public:
    // Makes an instance of this class, not of NSNotification.
    static Ref<NSNotification> notificationWithName_object(NSString* name, NSObject* object) {
        return alloc()->initWithName_object(name, object);
    }
};
