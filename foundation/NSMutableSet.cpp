/*
 * Adds whole arrays to the set and empties it, working through the inherited member dictionary.
 */
#include "foundation/NSMutableSet.h"

#include "foundation/NSArray.h"

QEL_DEFINE_CLASS(NSMutableSet, QEL_ARCHIVABLE QEL_METHOD("addObject:", &NSMutableSet::addObject)
                                   QEL_METHOD("removeObject:", &NSMutableSet::removeObject))

void NSMutableSet::addObjectsFromArray(NSArray* objects) {
    if (!objects) return;
    for (NSObject* o : *objects)
        addMember(o);
}

void NSMutableSet::removeAllObjects() {
    // Without a dictionary there are no members to remove.
    if (dict_) dict_->removeAllObjects();
}
