// LXManagedObject: the unit a container stores. A mutable dictionary whose
// nested levels are reached through dotted key paths ("objects.pos.17",
// "__meta.id"), so the container index and the bookkeeping of stored objects
// live in one tree. Its identity is the identifier the container gave it.
// Not locked: the owning container or its caller serialises access.
#pragma once

#include "foundation/NSMutableDictionary.h"

#include <string_view>

class NSNumber;

class LXManagedObject : public NSMutableDictionary {
    QEL_CLASS(LXManagedObject, NSMutableDictionary)
public:
    LXManagedObject() = default;

    // An empty object of 10 buckets.
    static Ref<LXManagedObject> managedObject();
    Ref<LXManagedObject> init();

    // Stores value at path, creating missing levels as 10-bucket mutable
    // dictionaries; an absent value removes the last component's key. A level
    // on the way that is not a mutable dictionary makes the write a no-op.
    void setObject_forKeyPath(NSObject* value, NSString* path);
    void setObject_forKeyPath(NSObject* value, std::string_view path);
    void setValue_forKeyPath(NSObject* value, NSString* path) { setObject_forKeyPath(value, path); }
    // Attributes of a managed object are key paths.
    void setValue_forKey(NSObject* value, NSString* key) override {
        setObject_forKeyPath(value, key);
    }

    // The value at path (borrowed), or nothing.
    NSObject* objectForKeyPath(NSString* path) const;
    NSObject* objectForKeyPath(std::string_view path) const;
    Ref<NSObject> valueForKeyPath(NSString* path) { return Ref<NSObject>(objectForKeyPath(path)); }
    Ref<NSObject> valueForKey(NSString* key) override {
        return Ref<NSObject>(objectForKeyPath(key));
    }

    // Removes the last component's key; missing levels change nothing and
    // emptied levels stay.
    void removeObjectForKeyPath(NSString* path);
    void removeObjectForKeyPath(std::string_view path);

    // "__meta.id": the identifier, or nothing before the first store.
    NSNumber* uniqueId() const;

    // Equal to another managed object with an equal identifier; without an
    // identifier equal to nothing, not even itself.
    bool isEqual(NSObject* other) override;
};
