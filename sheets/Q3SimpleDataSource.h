// Q3SimpleDataSource: the data source of the list a multireference field
// shows in the form: one text per row, whatever the column.
//
// Owns its list of texts. Used on the interface thread.
#pragma once

#include "foundation/NSMutableArray.h"
#include "ui/NSTableDataSource.h"

class Q3SimpleDataSource : public NSObject, public NSTableDataSource {
    QEL_CLASS(Q3SimpleDataSource, NSObject)
public:
    Q3SimpleDataSource() = default;
    ~Q3SimpleDataSource() override;

    static Ref<Q3SimpleDataSource> simpleDataSource() { return alloc()->init(); }
    Ref<Q3SimpleDataSource> init();

    // Appends the text; an absent text is ignored.
    void addAnItem(NSString* item);
    void removeAllItems();
    // The first index of an equal item, or -1.
    [[nodiscard]] int indexOfItem(NSString* item) const;
    NSMutableArray* items() const { return items_.get(); }

    int numberOfRowsInTableView(NSTableView* tableView) override;
    // The item at the row; nothing for a row outside the list.
    Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView* tableView,
                                                          NSTableColumn* column, int row) override;

private:
    Ref<NSMutableArray> items_;
};
