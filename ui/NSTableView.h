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
//
// The rows and the selection are also kept on the object side, so a call
// from another thread while no loop runs changes them at once (and answers
// from them) while the native list follows on the graphical thread.
#pragma once

#include "ui/NSControl.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class NSArray;
class NSIndexSet;
class NSMutableArray;
class NSMutableIndexSet;
class NSTableColumn;
class NSTableDataSource;
class QtTableModel;
struct QtTableRows;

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
    // Posts "NSTableViewSelectionDidChangeNotification" with the table.
    void postSelectionDidChange();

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
    enum class Shown { Reset, Insert, Cell };

    NSTableDataSource* source() const;
    static void setNativeColumnWidth(QWidget* list, int column, float width);
    // How many of the first upTo columns have a fixed width (above 0), and
    // those widths' sum.
    std::pair<uint32_t, float> fixedColumns(uint32_t upTo) const;
    // Gives every one of the first upTo columns without a width of its own
    // (0) the share.
    void setSharedColumnWidths(QWidget* list, float share, uint32_t upTo);
    // The native header and width of column index, the columns before it
    // being in place. Graphical thread.
    void addNativeColumn(QWidget* list, uint32_t index);
    // The data source's answers for every cell, written over into's cells.
    void fillRows(QtTableRows& into, NSTableDataSource* ds);
    // True on the graphical thread when the list shows rows_ itself, which
    // may then be changed in place between the model's notices.
    bool showsOwnRows() const;
    // Makes rows the table's rows and hands them to the native list: at once
    // on the graphical thread, else queued for it. Called where it cannot
    // race the graphical thread (QtGuiThread::serialized).
    void adoptRows(const std::shared_ptr<QtTableRows>& rows, Shown how, int row = 0,
                   int column = 0);
    static void showOnList(QtTableModel* model, const std::shared_ptr<QtTableRows>& rows, Shown how,
                           int row, int column);
    // Selects the chosen rows natively, the others kept or cleared.
    static void selectNativeRows(QWidget* list, const std::vector<int>& chosen, bool extend);
    // The rows the native list has selected, ascending. Graphical thread.
    static std::vector<int> nativeSelection(QWidget* list);

    Ref<NSObject> dataSource_;
    Ref<NSMutableArray> columns_;
    int32_t selectedRow_ = -1;
    Ref<NSArray> sortDescriptors_;
    QtTableModel* model_ = nullptr; // owned by the native list
    std::shared_ptr<QtTableRows> rows_;
    // The selected rows, ascending, as the native list has (or will have)
    // them.
    std::vector<int> selection_;
    uint64_t selectionPosts_ = 0;
};
