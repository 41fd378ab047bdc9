/*
 * Keeps, for each name, an ordered list of observers and delivers posts to them. Registering
 * appends an entry under the mutex; posting copies the list under the same mutex, then filters and
 * calls without it. An observer added during a delivery is therefore reached only by later posts.
 */
#include "foundation/NSNotificationCenter.h"

#include "foundation/NSNotification.h"
#include "foundation/NSNull.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSNotificationCenter)

NSNotificationCenter::~NSNotificationCenter() = default;

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
    // The leaked reference is never released, so the centre outlives static destruction.
    static NSNotificationCenter* const shared = NSNotificationCenter::alloc().leak();
    return shared;
}

void NSNotificationCenter::addObserver_selector_name_object(NSObject* observer, SEL sel,
                                                            NSString* name, NSObject* object) {
    if (!observer || !name) return;
    // An absent filter is stored as the null marker, so posting can use the filter without
    // checking for null.
    Entry entry{object ? Ref<NSObject>(object) : Ref<NSObject>(NSNull::null()),
                Ref<NSObject>(observer), sel};
    std::lock_guard<std::mutex> guard(mutex_);
    table_[name->stdString()].push_back(std::move(entry));
}

namespace {
Ref<NSNotification> makeNotification(NSString* name, NSObject* object) {
    Class* cls = Class::named(name->view());
    // A class that merely shares the name but is no notification is passed over, and the plain
    // class is used.
    if (cls && cls->isSubclassOf(NSNotification::classObject())) {
        Ref<NSObject> made = cls->alloc();
        if (auto* note = as<NSNotification>(made.get()))
            return note->initWithName_object(name, object);
    }
    return NSNotification::notificationWithName_object(name, object);
}
} // namespace

void NSNotificationCenter::postNotificationName_object(NSString* name, NSObject* object) {
    if (!name) return;
    std::vector<Entry> entries;
    {
        // A copy: observers run without the mutex and may register more.
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = table_.find(name->view());
        if (it == table_.end()) return;
        entries = it->second;
    }
    for (const Entry& e : entries) {
        // The marker is recognised by identity and lets everything through; a real filter decides
        // with its own isEqual, which receives null when the post has no object.
        if (e.filter.get() != NSNull::null() && !e.filter->isEqual(object)) continue;
        Ref<NSNotification> note = makeNotification(name, object);
        e.observer->performSelector_withObject(e.sel, note);
    }
}
