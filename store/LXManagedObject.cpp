#include "store/LXManagedObject.h"

#include "foundation/NSNumber.h"
#include "foundation/NSString.h"

#include <vector>

QEL_DEFINE_CLASS(LXManagedObject, QEL_ARCHIVABLE)

namespace {

// The components of a key path: split at ".", each trimmed of blanks; a "."
// in the very first position is part of the first component. Views into
// path, so walking a path allocates nothing.
std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '.') {
            parts.push_back(TrimBlanks(path.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(TrimBlanks(start <= path.size() ? path.substr(start) : std::string_view()));
    return parts;
}

// The level that the components before the last lead to; nothing when one
// is missing or is not a dictionary.
NSDictionary* findLevel(NSDictionary* top, const std::vector<std::string_view>& parts) {
    NSDictionary* level = top;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        level = as<NSDictionary>(level->objectForStringKey(parts[i]));
        if (!level) return nullptr;
    }
    return level;
}

// The key a level stores: the path's own text as a plain immutable string,
// which is what the archive names "NSString". A constant or mutable path
// (an attribute key compiled into the program) is never stored itself, or
// its entry would carry another class name and another length.
Ref<NSString> keyFor(std::string_view component, NSString* whole) {
    if (whole && whole->view() == component && whole->isMemberOfClass(NSString::classObject()))
        return Ref<NSString>(whole);
    return NSString::stringWithStdString(std::string(component));
}

} // namespace

Ref<LXManagedObject> LXManagedObject::managedObject() {
    return alloc()->init();
}

Ref<LXManagedObject> LXManagedObject::init() {
    resetBuckets(kDefaultBuckets);
    return Ref<LXManagedObject>(this);
}

NSObject* LXManagedObject::objectForKeyPath(NSString* path) const {
    return path ? objectForKeyPath(path->view()) : nullptr;
}

NSObject* LXManagedObject::objectForKeyPath(std::string_view path) const {
    // A plain key (the common case) needs no list of components.
    if (path.find('.', 1) == std::string_view::npos) return objectForStringKey(TrimBlanks(path));
    std::vector<std::string_view> parts = componentsOf(path);
    NSDictionary* level = findLevel(const_cast<LXManagedObject*>(this), parts);
    return level ? level->objectForStringKey(parts.back()) : nullptr;
}

void LXManagedObject::setObject_forKeyPath(NSObject* value, NSString* path) {
    if (!path) return;
    std::vector<std::string_view> parts = componentsOf(path->view());
    NSMutableDictionary* level = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        NSObject* next = level->objectForStringKey(parts[i]);
        if (!next) {
            Ref<NSMutableDictionary> created = NSDictionary::dictionary();
            level->setObject_forKey(created, keyFor(parts[i], nullptr));
            next = created.get(); // the level keeps it alive
        }
        level = as<NSMutableDictionary>(next);
        if (!level) return;
    }
    if (value)
        level->setObject_forKey(value, keyFor(parts.back(), path));
    else
        level->removeObjectForKey(keyFor(parts.back(), path));
}

void LXManagedObject::setObject_forKeyPath(NSObject* value, std::string_view path) {
    Ref<NSString> p = NSString::stringWithStdString(std::string(path));
    setObject_forKeyPath(value, p);
}

void LXManagedObject::removeObjectForKeyPath(NSString* path) {
    if (!path) return;
    // A plain key that needs no trimming is its own dictionary key.
    std::string_view v = path->view();
    if (v.find('.', 1) == std::string_view::npos && TrimBlanks(v).size() == v.size()) {
        removeObjectForKey(path);
        return;
    }
    removeObjectForKeyPath(v);
}

void LXManagedObject::removeObjectForKeyPath(std::string_view path) {
    std::vector<std::string_view> parts = componentsOf(path);
    auto* level = as<NSMutableDictionary>(findLevel(this, parts));
    if (!level || !level->objectForStringKey(parts.back())) return;
    level->removeObjectForKey(NSString::stringWithStdString(std::string(parts.back())));
}

NSNumber* LXManagedObject::uniqueId() const {
    // The key path "__meta.id", walked without splitting it (every stored
    // object is asked for it when it is read).
    auto* meta = as<NSDictionary>(objectForStringKey("__meta"));
    return meta ? as<NSNumber>(meta->objectForStringKey("id")) : nullptr;
}

bool LXManagedObject::isEqual(NSObject* other) {
    auto* m = as<LXManagedObject>(other);
    NSNumber* mine = uniqueId();
    return m && mine && mine->isEqual(m->uniqueId());
}
