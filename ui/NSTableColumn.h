// NSTableColumn: one column of a table view: its identifier (the data
// sources' key), its header cell and its width. A width of 0 shares what
// the fixed columns leave; a new width takes effect at the next
// addTableColumn or relayoutColumns.
#pragma once

#include "foundation/NSObject.h"

class NSTableHeaderCell;
class NSTableView;

class NSTableColumn : public NSObject {
    QEL_CLASS(NSTableColumn, NSObject)
public:
    NSTableColumn();
    ~NSTableColumn() override;

    Ref<NSTableColumn> initWithIdentifier(NSObject* identifier);

    NSObject* identifier() const { return identifier_.get(); }
    NSTableHeaderCell* headerCell() const { return headerCell_.get(); }
    NSTableView* tableView() const { return tableView_; }
    void setTableView(NSTableView* tableView) { tableView_ = tableView; }
    float width() const { return width_; }
    void setWidth(float width) { width_ = width; }

private:
    Ref<NSObject> identifier_;
    Ref<NSTableHeaderCell> headerCell_;
    NSTableView* tableView_ = nullptr;
    float width_ = 0;
};
