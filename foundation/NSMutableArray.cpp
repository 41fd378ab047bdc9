/*
 * Edits the element vector in place, ignoring null objects and out-of-range replacements or
 * removals. Adding, inserting and replacing reset sortedBy_, while removals leave it, since taking
 * elements out does not reorder the rest.
 */
#include "foundation/NSMutableArray.h"

QEL_DEFINE_CLASS(NSMutableArray,
                 QEL_ARCHIVABLE QEL_METHOD(
                     "addObject:",
                     static_cast<void (NSMutableArray::*)(NSObject*)>(&NSMutableArray::addObject)))

void NSMutableArray::addObject(NSObject* object) {
    if (!object) return;
    items_.emplace_back(object);
    sortedBy_ = nullptr;
}

void NSMutableArray::addObjectsFromArray(NSArray* other) {
    if (!other) return;
    if (other == this) {
        // A vector must not insert a range of its own elements, as growing can invalidate the
        // iterators being read.
        std::vector<Ref<NSObject>> copy = items_;
        items_.insert(items_.end(), copy.begin(), copy.end());
    } else {
        items_.insert(items_.end(), other->begin(), other->end());
    }
    sortedBy_ = nullptr;
}

void NSMutableArray::insertObject_atIndex(NSObject* object, uint32_t index) {
    if (!object) return;
    // Too large an index appends: 9 in an array of 3 becomes 3.
    if (index > items_.size()) index = static_cast<uint32_t>(items_.size());
    items_.insert(items_.begin() + index, Ref<NSObject>(object));
    sortedBy_ = nullptr;
}

void NSMutableArray::replaceObjectAtIndex_withObject(uint32_t index, NSObject* object) {
    if (!object || index >= items_.size()) return;
    items_[index] = object;
    sortedBy_ = nullptr;
}

void NSMutableArray::removeObjectAtIndex(uint32_t index) {
    if (index >= items_.size()) return;
    Ref<NSObject> keep = std::move(items_[index]); // released after the gap is closed
    items_.erase(items_.begin() + index);
}

void NSMutableArray::removeObject(NSObject* object) {
    uint32_t i = indexOfObject(object);
    if (i != NSNotFound) removeObjectAtIndex(i);
}

void NSMutableArray::removeLastObject() {
    if (!items_.empty()) removeObjectAtIndex(static_cast<uint32_t>(items_.size() - 1));
}

void NSMutableArray::removeAllObjects() {
    std::vector<Ref<NSObject>> old;
    // Emptied before the elements are released, so a destructor that reaches this array finds it
    // already empty.
    old.swap(items_);
    for (auto& item : old)
        item = nullptr;
}
