// Q3ChangeHandOff: where a sheet hands the changes it has committed for the
// other users (the workspace queues them as deltas).
//
// An interface: owns nothing. Called on the thread that committed the
// change.
#pragma once

#include "foundation/Status.h"

#include <cstddef>

class NSArray;
class NSDictionary;
class NSString;
class Q3Sheet;

class Q3ChangeHandOff {
public:
    // The named fields of the record, set in the sheet. Succeeds without
    // doing anything while nothing is connected.
    [[nodiscard]] virtual Status
    synchronizeFields_ofObject_inSheet(NSArray* fields, NSDictionary* object, Q3Sheet* sheet) = 0;
    // The record of that id, deleted from the sheet.
    [[nodiscard]] virtual Status synchronizeDeletionOfObjectWithId_inSheet(NSString* recordId,
                                                                           Q3Sheet* sheet) = 0;
    // Around the hand-off of one commit's changes (how many): what is
    // queued in between may be made durable together at the end, which
    // answers whether all of it is. Calls nest; only the outermost pair
    // counts.
    virtual void willHandOffChanges(size_t count) { (void)count; }
    [[nodiscard]] virtual Status didHandOffChanges() { return Status::OK(); }

protected:
    ~Q3ChangeHandOff() = default;
};
