// The workspace's side of synchronisation. Until the workspace has a pool
// (the transceiver starts it at login) these operations send nothing: a
// commit before login, or in a tool without synchronisation, stays local.
// Incoming delta contents are applied by Q3Workspace::processDeltaContents.
#include "workspace/Q3Workspace.h"

#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"
#include "sync/LXPool.h"

Q3Workspace::Q3Workspace() = default;

Q3Workspace::~Q3Workspace() = default;

void Q3Workspace::startTransceiver() {}

bool Q3Workspace::processDelta(LXDelta*) {
    return false;
}

void Q3Workspace::synchronizeFields_ofObject_inSheet(NSArray* fields, NSDictionary* object,
                                                     Q3Sheet* sheet) {
    if (!pool_) return;
    synchronizeFields_ofObject_inSheet_toUsers(fields, object, sheet, nullptr);
}

void Q3Workspace::synchronizeFields_ofObject_inSheet_toUsers(NSArray*, NSDictionary*, Q3Sheet*,
                                                             NSArray*) {
    if (!pool_) return;
}

void Q3Workspace::synchronizeDeletionOfObjectWithId_inSheet(NSString*, Q3Sheet*) {
    if (!pool_) return;
}

void Q3Workspace::startDataServer() {}

void Q3Workspace::runDataServer() {}
