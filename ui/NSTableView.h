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
// The header shows the data source's sort column and direction. A table
// may size its shared columns to their content once rows come, tells who
// asks when the user drags a column's edge, and may give the top of its
// frame to controls of its own (a search bar).
//
// The rows and the selection are also kept on the object side, so a call
// from another thread while no loop runs changes them at once (and answers
// from them) while the native list follows on the graphical thread.
#pragma once

#include "ui/NSControl.h"

#include <cstdint>
#include <functional>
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
    // Records row (-1 for none) and selects it natively without telling the
    // observers: for a list whose rows changed under a record that is shown
    // already.
    void showSelectedRow(int row);
    void selectRowIndexes_byExtendingSelection(NSIndexSet* indexes, bool extend);
    Ref<NSMutableIndexSet> selectedRowIndexes();
    // The first natively selected row, or -1.
    int firstSelectedNativeRow();
    // Posts "NSTableViewSelectionDidChangeNotification" with the table.
    void postSelectionDidChange();

    void relayoutColumns();

    // Room above the list for controls that belong to it: the list gives
    // up the top height pixels of every frame it gets, and place(x, y,
    // width) hears where that strip lies, in the superview's native
    // coordinates (also at once when the list is placed already).
    void setTopStrip(int height, std::function<void(int x, int y, int width)> place);
    void setNativeFrame(int x, int y, int width, int height) override;
    // Columns without a width of their own (0) get, once, the width of
    // their widest text (title and the first rows), kept between minimum
    // and maximum; from then on it is their own. At once when the list has
    // rows, else at the first reload that brings some.
    void sizeColumnsToContent(float minimum, float maximum);
    // Gives every column with a width of its own that width natively (a
    // remembered width coming back) and shares the rest.
    void applyColumnWidths();
    // Told, on the graphical thread, when the user drags a column's edge;
    // the column's width is the new one already.
    void setColumnResized(std::function<void(NSTableColumn*)> resized) {
        columnResized_ = std::move(resized);
    }
    // Told after every reloadData, on the thread that reloaded.
    void setReloaded(std::function<void()> reloaded) { reloaded_ = std::move(reloaded); }
    // The header's sort indicator: column index and direction, -1 for none.
    std::pair<int, bool> sortIndicator() const { return {sortColumn_, sortDescending_}; }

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
    // The content widths of sizeColumnsToContent, when pending and rows are
    // there. Graphical thread.
    void fitColumnsToContent(QWidget* list);
    void requestFit();
    // The data source's sort column onto the header.
    void showSortIndicator();
    static void applySortIndicator(QWidget* list, int column, bool descending);
    // A user's drag of a column edge.
    void userResizedColumn(int column, int width);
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

    int topStrip_ = 0;
    std::function<void(int, int, int)> placeStrip_;
    bool placed_ = false;
    int outer_[4] = {0, 0, 0, 0}; // the last frame given: x, y, width, height
    bool fitPending_ = false;
    float fitMinimum_ = 0, fitMaximum_ = 0;
    std::function<void(NSTableColumn*)> columnResized_;
    std::function<void()> reloaded_;
    int sortColumn_ = -1;
    bool sortDescending_ = false;
};
