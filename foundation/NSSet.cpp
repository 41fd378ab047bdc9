#include "foundation/NSSet.h"

#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSCountedSet.h"
#include "foundation/NSEnumerator.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"

QEL_DEFINE_CLASS(NSSet, QEL_ARCHIVABLE QEL_METHOD("count", &NSSet::count)
                            QEL_METHOD("allObjects", &NSSet::allObjects))

NSSet::~NSSet() = default;

Ref<NSSet> NSSet::init() {
    setUp(NSDictionary::kDefaultBuckets);
    return Ref<NSSet>(this);
}

Ref<NSSet> NSSet::initWithCapacity(uint32_t n) {
    setUp(n);
    return Ref<NSSet>(this);
}

Ref<NSSet> NSSet::initWithArray(NSArray* objects) {
    setUp(objects ? objects->count() : 0);
    if (objects)
        for (NSObject* o : *objects)
            addMember(o);
    return Ref<NSSet>(this);
}

void NSSet::setUp(uint32_t n) {
    dict_ = NSDictionary::dictionaryWithCapacity(n);
}

NSMutableDictionary* NSSet::dict() {
    if (!dict_) setUp(NSDictionary::kDefaultBuckets);
    return dict_.get();
}

void NSSet::addMember(NSObject* object) {
    // A member already there keeps its stored key; the value stays the marker.
    if (object) dict()->setObject_forKey(NSNull::null(), object);
}

void NSSet::removeMember(NSObject* object) {
    if (object && dict_) dict_->removeObjectForKey(object);
}

void NSSet::adoptDictionary(NSDictionary* d) {
    if (!d) {
        setUp(NSDictionary::kDefaultBuckets);
        return;
    }
    if (d->isMemberOfClass(NSMutableDictionary::classObject())) {
        dict_ = static_cast<NSMutableDictionary*>(d);
        return;
    }
    Ref<NSMutableDictionary> own = NSMutableDictionary::alloc();
    own->setBucketArray(d->bucketArray());
    dict_ = own;
}

Ref<NSSet> NSSet::emptyOfSameKind(uint32_t n) const {
    Ref<NSSet> s;
    if (isKindOfClass(NSMutableSet::classObject())) s = as<NSSet>(class_()->alloc().get());
    if (!s) s = Ref<NSSet>(NSMutableSet::alloc());
    s->setUp(n);
    return s;
}

// ---- queries ----

bool NSSet::member(NSObject* object) const {
    return object && dict_ && dict_->objectForKey(object) != nullptr;
}

Ref<NSMutableArray> NSSet::allObjects() const {
    return dict_ ? dict_->allKeys() : NSMutableArray::array();
}

Ref<NSEnumerator> NSSet::objectEnumerator() const {
    return NSEnumerator::enumeratorOwningArray(allObjects());
}

bool NSSet::intersectsSet(NSSet* other) const {
    if (!other || !dict_) return false;
    bool found = false;
    forEach([&](NSObject* m) {
        if (!found && other->member(m)) found = true;
    });
    return found;
}

// ---- equality, hash, text ----

bool NSSet::isEqual(NSObject* other) {
    if (other == this) return true;
    auto* s = as<NSSet>(other);
    if (!s || s->count() != count()) return false;
    bool equal = true;
    forEach([&](NSObject* m) {
        if (equal && !s->member(m)) equal = false;
    });
    return equal;
}

uint32_t NSSet::hash() {
    uint32_t h = 17;
    forEach([&](NSObject* m) { h = h * 37u + m->hash(); });
    return h;
}

Ref<NSString> NSSet::description() {
    Ref<NSMutableString> s = NSMutableString::stringWithUTF8String("<set> ");
    s->appendString(allObjects()->description());
    return s;
}

Ref<NSObject> NSSet::copy() {
    if (isKindOfClass(NSMutableSet::classObject())) return mutableCopy();
    return Ref<NSObject>(this);
}

// Same bucket count and members inserted in member order: the copy lists its
// members in the same order and looks them up as fast.
Ref<NSObject> NSSet::mutableCopy() {
    uint32_t buckets = dict_ ? dict_->bucketCount() : NSDictionary::kDefaultBuckets;
    Ref<NSSet> s = emptyOfSameKind(buckets);
    if (dict_) {
        NSMutableDictionary* d = s->dict_.get();
        dict_->forEach([&](NSObject* k, NSObject* v) { d->setObject_forKey(v, k); });
    }
    return s;
}

// ---- stored form ----

Ref<NSArray> NSSet::attributeKeys() {
    return NSArray::arrayWithObjects({NSSTR("dict")});
}

Ref<NSObject> NSSet::valueForKey(NSString* key) {
    if (key && key->view() == "dict") return Ref<NSObject>(dict());
    return NSObject::valueForKey(key);
}

void NSSet::setValue_forKey(NSObject* value, NSString* key) {
    if (key && key->view() == "dict") {
        adoptDictionary(as<NSDictionary>(value));
        return;
    }
    NSObject::setValue_forKey(value, key);
}

// ---- archiving ----

void NSSet::encodeWithCoder(NSCoder* coder) {
    NSMutableDictionary* d = dict();
    if (d->isMemberOfClass(NSMutableDictionary::classObject())) {
        coder->encodeObject(d);
        return;
    }
    // The stream always names the dictionary "NSMutableDictionary".
    Ref<NSMutableDictionary> plain = NSMutableDictionary::alloc();
    plain->setBucketArray(d->bucketArray());
    coder->encodeObject(plain);
}

Ref<NSObject> NSSet::initWithCoder(NSCoder* coder) {
    Ref<NSObject> object = coder->decodeObject();
    auto* d = as<NSDictionary>(object.get());
    if (!d) return {};
    adoptDictionary(d);
    return Ref<NSObject>(this);
}
