// NSTableView: rows of text in columns, pulled from a data source.
//
// reloadData asks the data source for every cell (on the calling thread)
// and replaces the native rows with the answers; nothing else changes them.
// The selected row is the one the table last recorded: a native selection
// change records the first selected row and posts
// "NSTableViewSelectionDidChangeNotification" when it differs, and a reload
// restores the selection (nearer the end if the rows shrank) so observers
// hear of it as of a user's choice. Header clicks perform the header cell's
// action with the column as sender. The native list is a QTableView over a
// model holding the texts; it is made as soon as a column is added.
#pragma once

#include "ui/NSControl.h"

#include <cstdint>
#include <utility>

class NSArray;
class NSIndexSet;
class NSMutableArray;
class NSMutableIndexSet;
class NSTableColumn;
class NSTableDataSource;
class QtTableModel;

class NSTableView : public NSControl {
    QEL_CLASS(NSTableView, NSControl)
public:
    NSTableView();
    ~NSTableView() override;

    Ref<NSTableView> initWithFrame(NSRect frame);

    QWidget* hWnd() override;

    NSObject* dataSource() const { return dataSource_.get(); }
    void setDataSource(NSObject* dataSource) { dataSource_ = dataSource; }

    void addTableColumn(NSTableColumn* column);
    NSMutableArray* tableColumns() const { return columns_.get(); }

    void reloadData();
    // One native row at index: the strings fill the columns in order.
    bool insertTableRow_atIndex(NSArray* strings, int index);
    void deleteAllItems();

    int selectedRow() const { return selectedRow_; }
    void setSelectedRow(int row);
    void selectRowIndexes_byExtendingSelection(NSIndexSet* indexes, bool extend);
    Ref<NSMutableIndexSet> selectedRowIndexes();
    // The first natively selected row, or -1.
    int firstSelectedNativeRow();

    void relayoutColumns();

    NSArray* sortDescriptors() const { return sortDescriptors_.get(); }
    void setSortDescriptors(NSArray* descriptors);
    void sortByColumn(NSTableColumn*) {}

    // Sets one native cell's text without a reload (clearing a row's mark).
    void setCellText_row_column(NSString* text, int row, int column);
    // The native cell's text, empty outside the rows.
    Ref<NSString> cellText_row_column(int row, int column);
    // Number of native rows.
    int numberOfNativeRows();

    // The data source's row count; 0 without a data source.
    int numberOfRows();

private:
    NSTableDataSource* source() const;
    static void setNativeColumnWidth(QWidget* list, int column, float width);
    // How many columns have a fixed width (above 0), and those widths' sum.
    std::pair<uint32_t, float> fixedColumns() const;
    // Gives every column without a width of its own (0) the share.
    void setSharedColumnWidths(QWidget* list, float share);

    Ref<NSObject> dataSource_;
    Ref<NSMutableArray> columns_;
    int32_t selectedRow_ = -1;
    Ref<NSArray> sortDescriptors_;
    QtTableModel* model_ = nullptr; // owned by the native list
};
