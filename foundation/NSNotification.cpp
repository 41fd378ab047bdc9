/*
 * Pairs a name with the object concerned and holds a reference to both. The factory allocates a
 * plain notification and runs the initializer, which can equally be called on an instance of a
 * subclass.
 */
#include "foundation/NSNotification.h"

#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSNotification, QEL_METHOD("name", &NSNotification::name)
                                     QEL_METHOD("object", &NSNotification::object))

NSNotification::NSNotification() = default;
NSNotification::~NSNotification() = default;

Ref<NSNotification> NSNotification::notificationWithName_object(NSString* name, NSObject* object) {
    return alloc()->initWithName_object(name, object);
}

Ref<NSNotification> NSNotification::initWithName_object(NSString* name, NSObject* object) {
    name_ = name;
    object_ = object;
    return Ref<NSNotification>(this);
}
