/*
 * Implements an ordered list of object references held in items_, with search, sorting, joining,
 * comparison and archiving. The factories and the methods that derive a new array hand out an
 * NSMutableArray. sortedArrayUsingSelector marks its result with the selector used, and
 * indexOfObject on a marked array does a binary search with that same comparison instead of a
 * scan. The mark must therefore stand only while the elements are in that order.
 */
#include "foundation/NSArray.h"

#include "foundation/NSCoder.h"
#include "foundation/NSEnumerator.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNumber.h"

#include <algorithm>

QEL_DEFINE_CLASS(NSArray, QEL_ARCHIVABLE QEL_METHOD("count", &NSArray::count))

NSArray::~NSArray() {
    // First to last, as the elements were added.
    for (auto& item : items_)
        item = nullptr;
}

Ref<NSMutableArray> NSArray::array() {
    return NSMutableArray::alloc();
}

Ref<NSMutableArray> NSArray::arrayWithCapacity(uint32_t capacity) {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    a->reserve(capacity);
    return a;
}

Ref<NSMutableArray> NSArray::arrayWithObjects(std::initializer_list<NSObject*> objects) {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    a->initWithObjects(objects);
    return a;
}

Ref<NSMutableArray> NSArray::arrayWithArray(NSArray* other) {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    a->initWithArray(other);
    return a;
}

Ref<NSArray> NSArray::initWithCapacity(uint32_t capacity) {
    items_.reserve(capacity);
    return Ref<NSArray>(this);
}

Ref<NSArray> NSArray::initWithObjects(std::initializer_list<NSObject*> objects) {
    items_.reserve(std::max<size_t>(16, objects.size()));
    for (NSObject* o : objects) {
        // The first null ends the list, as a terminator would: {a, null, b} gives an array of a
        // alone.
        if (!o) break;
        items_.emplace_back(o);
    }
    return Ref<NSArray>(this);
}

Ref<NSArray> NSArray::initWithObject(NSObject* object) {
    if (object) items_.emplace_back(object);
    return Ref<NSArray>(this);
}

Ref<NSArray> NSArray::initWithArray(NSArray* other) {
    // Only the references are copied; both arrays share the same elements.
    if (other) items_ = other->items_;
    return Ref<NSArray>(this);
}

Ref<NSEnumerator> NSArray::objectEnumerator() {
    return NSEnumerator::enumeratorWithArray(this);
}

namespace {
// Finds the comparison for each receiver's class once per sort or search.
class Comparer {
public:
    explicit Comparer(SEL op) : op_(op) {}
    int operator()(NSObject* a, NSObject* b) {
        if (!a) return 0;
        Class* cls = a->class_();
        // Consecutive receivers of the same class reuse the method found last; a mixed array looks
        // it up again at each change of class.
        if (cls != cls_) {
            cls_ = cls;
            imp_ = cls->lookup(op_);
        }
        // A class without the operation compares as equal to everything, so sorting such elements
        // leaves their order alone.
        if (!imp_) return 0;
        // A direct comparison function is preferred; the general call returns its result as an
        // NSNumber, and any other result counts as 0.
        if (imp_->compare) return imp_->compare(a, b);
        Ref<NSObject> r = imp_->call(a, b, nullptr);
        auto* n = as<NSNumber>(r.get());
        return n ? n->intValue() : 0;
    }

private:
    SEL op_;
    Class* cls_ = nullptr;
    const MethodImp* imp_ = nullptr;
};
} // namespace

int NSArray::compareBySelector(SEL op, NSObject* a, NSObject* b) {
    return Comparer(op)(a, b);
}

uint32_t NSArray::indexOfObject(NSObject* object) {
    if (!object) return NSNotFound; // arrays hold no absent elements
    if (!sortedBy_) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i]->isEqual(object)) return static_cast<uint32_t>(i);
        return NSNotFound;
    }
    // A match here means the comparison gives 0, not that isEqual holds. Among equal elements the
    // first one probed is returned, not the lowest index: three equal elements give index 1.
    Comparer compare(sortedBy_);
    size_t lo = 0, hi = items_.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // object is the receiver, so a negative result means it belongs before mid. Looking for 30
        // in 10, 20, 30 probes index 1, moves lo to 2 and finds it there.
        int r = compare(object, items_[mid].get());
        if (r == 0) return static_cast<uint32_t>(mid);
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return NSNotFound;
}

Ref<NSMutableArray> NSArray::subarrayWithRange(NSRange range) const {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    // Both ends are clamped instead of failing: for 5 elements, location 3 with length 10 gives
    // elements 3 and 4, and a location past the end gives an empty array.
    size_t from = std::min<size_t>(range.location, items_.size());
    size_t to = std::min<size_t>(from + range.length, items_.size());
    a->storage().assign(items_.begin() + from, items_.begin() + to);
    return a;
}

Ref<NSMutableArray> NSArray::sortedArrayUsingSelector(SEL op) const {
    Ref<NSMutableArray> a = NSMutableArray::alloc();
    if (items_.empty()) return a;
    a->storage() = items_;
    // The result of the stable exchange sort: a goes before b exactly when
    // b compared with a gives 1.
    Comparer compare(op);
    // The comparer is captured by reference because the algorithm may copy the lambda; all copies
    // then share one method cache.
    std::stable_sort(a->storage().begin(), a->storage().end(),
                     [&compare](const Ref<NSObject>& x, const Ref<NSObject>& y) {
                         // Only exactly 1 moves an element: 0, negative numbers and 2 all count as
                         // "not greater" and keep the original order.
                         return compare(y.get(), x.get()) == 1;
                     });
    a->setSortedBy(op);
    return a;
}

Ref<NSMutableString> NSArray::componentsJoinedByString(NSString* separator) const {
    Ref<NSMutableString> s = NSMutableString::string();
    for (size_t i = 0; i < items_.size(); ++i) {
        // The separator goes between elements only; without one the descriptions follow each other
        // directly.
        if (i && separator) s->appendString(separator);
        s->appendString(items_[i]->description());
    }
    return s;
}

bool NSArray::isEqual(NSObject* other) {
    if (other == this) return true;
    // A mutable array and a plain one can be equal, as only the elements and their order count.
    auto* a = as<NSArray>(other);
    if (!a || a->items_.size() != items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i]->isEqual(a->items_[i].get())) return false;
    return true;
}

uint32_t NSArray::hash() {
    // The hash depends on order, as isEqual does: element hashes 1 and 2 give 23312, while 2 and 1
    // give 23348. An empty array gives 17, and overflow simply wraps.
    uint32_t h = 17;
    for (auto& item : items_)
        h = h * 37u + item->hash();
    return h;
}

Ref<NSString> NSArray::description() {
    Ref<NSMutableString> s = NSMutableString::stringWithUTF8String("[");
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i) s->appendUTF8(", ");
        s->appendString(items_[i]->description());
    }
    s->appendUTF8("]");
    return s;
}

// The copy is a mutable array as well, with the elements shared, so adding to either one does not
// change the other.
Ref<NSObject> NSArray::copy() {
    return arrayWithArray(this);
}
Ref<NSObject> NSArray::mutableCopy() {
    return arrayWithArray(this);
}

// ---- archiving: the count as a number, then every element in order ----

void NSArray::encodeWithCoder(NSCoder* coder) {
    // encodeObject writes nothing for an absent object, so this count matches the entries only
    // because arrays hold no null.
    coder->encodeCount(static_cast<uint32_t>(items_.size()));
    for (auto& item : items_)
        coder->encodeObject(item.get());
}

// The result may be a different object from the receiver, so the caller must keep the returned
// reference. It is empty when the input cannot be decoded.
Ref<NSObject> NSArray::initWithCoder(NSCoder* coder) {
    uint32_t n;
    if (!coder->decodeCount(&n)) return {};
    // A reader that made a mutable array for the entry gets it filled.
    Ref<NSMutableArray> a = class_() == NSMutableArray::classObject() && items_.empty()
                                ? Ref<NSMutableArray>(static_cast<NSMutableArray*>(this))
                                : NSMutableArray::alloc();
    // The count is only a claim of the input: room beyond a modest start is
    // made as elements actually arrive, so nested claims cannot add up.
    a->reserve(n < 1024 ? n : 1024);
    for (uint32_t i = 0; i < n; ++i) {
        Ref<NSObject> item = coder->decodeObject();
        // One element that cannot be decoded fails the whole array, so a caller does not take a
        // shortened list for a complete one.
        if (!item) return {};
        a->addObject(std::move(item));
    }
    return a;
}
