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
};
