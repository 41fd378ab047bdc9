/*
 * Keeps one process-wide table of classes by name and answers questions about a class by walking
 * its superclass links. define() enters a class, named() finds it again. The mutex guards only the
 * table; lookup() and isSubclassOf() read class objects without it.
 */
#include "foundation/Class.h"

#include "foundation/NSObject.h"

#include <memory>
#include <mutex>

namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Class*> byName;
};
Registry& registry() {
    static Registry* r = new Registry; // never destroyed: classes outlive static teardown
    return *r;
}
} // namespace

Class* Class::define(const char* name, Class* superclass, Factory factory, Setup setup) {
    Class* cls = new Class(name, superclass, factory);
    // Runs before the class enters the table, so named() never hands out one whose methods are
    // still being added.
    if (setup) setup(cls);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // emplace keeps the first class under a name; a later duplicate is returned to its caller, but
    // named() won't find it.
    r.byName.emplace(cls->name_, cls);
    return cls;
}

Class* Class::named(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.byName.find(std::string(name));
    return it == r.byName.end() ? nullptr : it->second;
}

bool Class::isSubclassOf(const Class* other) const {
    for (const Class* c = this; c; c = c->superclass_)
        if (c == other) return true;
    return false;
}

const MethodImp* Class::lookup(SEL sel) const {
    for (const Class* c = this; c; c = c->superclass_) {
        auto it = c->methods_.find(sel);
        // The nearest class wins, so a subclass's entry hides its ancestor's.
        if (it != c->methods_.end()) return &it->second;
    }
    return nullptr;
}

Ref<NSObject> Class::alloc() const {
    return factory_ ? factory_() : Ref<NSObject>();
}
