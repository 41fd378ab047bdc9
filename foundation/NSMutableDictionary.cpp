/*
 * Merges another dictionary entry by entry; for shared keys the incoming value wins.
 */
#include "foundation/NSMutableDictionary.h"

QEL_DEFINE_CLASS(NSMutableDictionary, QEL_ARCHIVABLE)

void NSMutableDictionary::addEntriesFromDictionary(NSDictionary* other) {
    // Merging with itself would insert into the table being walked.
    if (!other || other == this) return;
    other->forEach([&](NSObject* k, NSObject* v) { insert(v, k); });
}
