// NSNotificationCenter: the process-wide centre through which one object
// tells others that something happened.
//
// Observers register for a name with an optional object filter (absent:
// every object) and stay registered, retained, for the rest of the run.
// Posting delivers synchronously on the posting thread, in registration
// order. The table is guarded by a mutex that is never held while an
// observer runs, so observers may register or post themselves.
#pragma once

#include "foundation/NSObject.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

class NSString;

class NSNotificationCenter : public NSObject {
    QEL_CLASS(NSNotificationCenter, NSObject)
public:
    NSNotificationCenter() = default;
    ~NSNotificationCenter() override;

    static NSNotificationCenter* defaultCenter();

    // observer's operation sel will receive notifications named name whose
    // object is equal to object (any object when object is absent).
    void addObserver_selector_name_object(NSObject* observer, SEL sel, NSString* name,
                                          NSObject* object);
    // Delivers a notification of the class named name (NSNotification when
    // there is none) to every matching observer before returning.
    void postNotificationName_object(NSString* name, NSObject* object);

private:
    struct Entry {
        Ref<NSObject> filter; // the null marker: every object
        Ref<NSObject> observer;
        SEL sel;
    };

    std::mutex mutex_;
    std::map<std::string, std::vector<Entry>, std::less<>> table_;
};
