/*
 * Keeps each member's count as a number in the inherited dictionary. Adding and removing both read
 * the old count through countOf and store a replacement.
 */
#include "foundation/NSCountedSet.h"

#include "foundation/NSNumber.h"

QEL_DEFINE_CLASS(NSCountedSet,
                 QEL_ARCHIVABLE QEL_METHOD("countForObject:", &NSCountedSet::countForObject))

namespace {
// A member whose value is not a count (a set read from a plain set's
// dictionary) counts once.
uint32_t countOf(NSObject* value) {
    // No value means not a member, so a first add stores 0 + 1.
    if (!value) return 0;
    auto* n = as<NSNumber>(value);
    if (!n) return 1;
    int c = n->intValue();
    // A stored zero or negative number still counts as one, because the key is present.
    return c > 0 ? static_cast<uint32_t>(c) : 1;
}
} // namespace

uint32_t NSCountedSet::countForObject(NSObject* object) const {
    if (!object || !dict_) return 0;
    return countOf(dict_->objectForKey(object));
}

void NSCountedSet::addMember(NSObject* object) {
    if (!object) return;
    NSMutableDictionary* d = dict();
    uint32_t c = countOf(d->objectForKey(object));
    d->setObject_forKey(NSNumber::numberWithUnsignedInt(c + 1), object);
}

void NSCountedSet::removeMember(NSObject* object) {
    if (!object || !dict_) return;
    uint32_t c = countOf(dict_->objectForKey(object));
    if (c == 0) return;
    // A count of 2 becomes 1; a count of 1 passes null, which drops the member.
    dict_->setObject_forKey(c > 1 ? NSNumber::numberWithUnsignedInt(c - 1).get() : nullptr, object);
}
