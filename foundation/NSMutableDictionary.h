// NSMutableDictionary: a dictionary that can change.
#pragma once

#include "foundation/NSDictionary.h"

class NSMutableDictionary : public NSDictionary {
    QEL_CLASS(NSMutableDictionary, NSDictionary)
public:
    static Ref<NSMutableDictionary> dictionary() { return NSDictionary::dictionary(); }

    // Insert or replace; an absent value removes the key. A replaced value
    // keeps the key object that was stored first.
    void setObject_forKey(NSObject* value, NSObject* key) { insert(value, key); }
    void removeObjectForKey(NSObject* key) { insert(nullptr, key); }
    void removeAllObjects() { removeAll(); }
    void addEntriesFromDictionary(NSDictionary* other);

    // A new mutable dictionary with the same entries, one bucket per entry.
    Ref<NSObject> copy() override { return mutableCopy(); }
};
