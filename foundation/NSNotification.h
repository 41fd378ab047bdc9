// NSNotification: what a notification centre delivers, a name and the
// object it is about (retained). For every name posted there is a subclass
// of exactly that name; the centre delivers an instance of it. Immutable
// after init; safe to read from any thread.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class NSNotification : public NSObject {
    QEL_CLASS(NSNotification, NSObject)
public:
    NSNotification(); // out of line: members are of classes only declared here
    ~NSNotification() override;

    static Ref<NSNotification> notificationWithName_object(NSString* name, NSObject* object);
    Ref<NSNotification> initWithName_object(NSString* name, NSObject* object);

    NSString* name() const { return name_.get(); }
    NSObject* object() const { return object_.get(); }

private:
    Ref<NSString> name_;
    Ref<NSObject> object_;
};
