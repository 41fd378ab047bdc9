// Q3SheetHost: everything a sheet needs from the workspace that holds it:
// the current user's rights, the seen marks, the hand-off of committed
// changes, the other sheets, the deleted records, and where configuration
// problems are reported. The workspace implements it and hands it to its
// sheets, which keep it without owning it.
//
// An interface: owns nothing. Threads as its parts say.
#pragma once

#include "sheets/Q3ChangeHandOff.h"
#include "sheets/Q3SeenMarks.h"
#include "sheets/Q3SheetDirectory.h"
#include "sheets/Q3UserRights.h"

class NSObject;
class NSString;
class Q3Tombstones;

class Q3SheetHost : public Q3UserRights,
                    public Q3SeenMarks,
                    public Q3ChangeHandOff,
                    public Q3SheetDirectory {
public:
    // The tombstones of the deleted records, or nothing.
    virtual Q3Tombstones* tombstones() const = 0;
    // Records one configuration problem of the sheet's entry (one log line).
    virtual void configurationError_entry_problem(NSString* sheetName, NSObject* entry,
                                                  const char* problem) = 0;
    // True while sheets built now should leave their records in the store
    // until loadRecords (a host that opens some sheets before others).
    virtual bool loadsRecordsLater() const { return false; }
    // Asked when a sheet still waiting for its records is used: reads them
    // together with the sheets sharing or showing them. A host that does
    // nothing leaves it to the sheet.
    virtual void loadRecordsForSheetNamed(NSString* name) { (void)name; }

protected:
    ~Q3SheetHost() = default;
};
