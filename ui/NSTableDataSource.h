// NSTableDataSource: what a table view asks its data source.
//
// A data source is an object (NSObject subclass) that also derives from
// this interface; the table view finds it with a cross-cast. The value
// operation takes three arguments, more than an operation called by name
// can, hence a C++ interface rather than selectors. Called on the thread
// that calls reloadData or setSelectedRow.
#pragma once

#include "foundation/Ref.h"

class NSObject;
class NSTableColumn;
class NSTableView;

class NSTableDataSource {
public:
    virtual ~NSTableDataSource() = default;

    // numberOfRowsInTableView:
    virtual int numberOfRowsInTableView(NSTableView* tableView) = 0;
    // tableView:objectValueForTableColumn:row: — the table shows the
    // value's description; nothing shows as empty text.
    virtual Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView* tableView,
                                                                  NSTableColumn* column,
                                                                  int row) = 0;
    // The identifier of the column the rows are sorted by, descending set
    // when they run from the greatest; nothing when unsorted (the header
    // then shows no sort indicator).
    virtual NSObject* sortIndicatorColumn(NSTableView*, bool* descending) {
        if (descending) *descending = false;
        return nullptr;
    }
};
