/*
 * Groups objects into one list per key inside a single dictionary; lookups hand out the held list
 * itself, so a caller's change to it shows here.
 */
#include "sheets/Q3KeyedArrays.h"

#include "foundation/NSString.h"

QEL_DEFINE_CLASS(Q3KeyedArrays)

Q3KeyedArrays::~Q3KeyedArrays() = default;

Ref<Q3KeyedArrays> Q3KeyedArrays::init() {
    dict_ = NSMutableDictionary::dictionary();
    return Ref<Q3KeyedArrays>(this);
}

Ref<Q3KeyedArrays> Q3KeyedArrays::keyedArraysWithCapacity(uint32_t buckets) {
    Ref<Q3KeyedArrays> arrays = alloc();
    // Set directly, without init(), which would put an unsized dictionary in its place.
    arrays->dict_ = NSMutableDictionary::dictionaryWithCapacity(buckets);
    return arrays;
}

void Q3KeyedArrays::addObject_forKey(NSObject* object, NSObject* key) {
    if (!object || !key) return;
    // An instance made by alloc() alone gets its dictionary here; until then the readers below
    // treat it as empty.
    if (!dict_) dict_ = NSMutableDictionary::dictionary();
    auto* list = as<NSMutableArray>(dict_->objectForKey(key));
    if (!list) {
        Ref<NSMutableArray> fresh = NSMutableArray::array();
        dict_->setObject_forKey(fresh, key);
        list = fresh.get();
    }
    // Duplicates are kept.
    list->addObject(object);
}

Ref<NSMutableArray> Q3KeyedArrays::objectsForKey(NSObject* key) const {
    if (dict_ && key)
        if (auto* list = as<NSMutableArray>(dict_->objectForKey(key)))
            return Ref<NSMutableArray>(list);
    // This list is not entered under the key, so objects added to it never reach the dictionary.
    return NSMutableArray::array();
}

bool Q3KeyedArrays::containsKey(NSObject* key) const {
    return dict_ && key && dict_->objectForKey(key) != nullptr;
}

Ref<NSMutableArray> Q3KeyedArrays::allKeys() const {
    return dict_ ? dict_->allKeys() : NSMutableArray::array();
}

void Q3KeyedArrays::removeAllObjects() {
    if (dict_) dict_->removeAllObjects();
}

Ref<NSString> Q3KeyedArrays::description() {
    return dict_ ? dict_->description() : NSDictionary::dictionary()->description();
}
