// Q3SearchBar: the strip above a sheet's table: a search field that narrows
// the shown rows as the user types (every shown column, without regard to
// case or accents, on top of the sheet's filters), and the number of shown
// and filtered records beside it ("12 of 340"). Ctrl+F reaches the field,
// Escape empties it.
//
// It also gives the table its look at first show: remembered column widths
// of this user and sheet (Q3ColumnWidths) come back, the other columns are
// sized to their content, and widths the user drags are remembered.
//
// Owned by the table it serves (through the table's callbacks); refers to
// the sheet and table without owning them. Interface thread.
#pragma once

#include "foundation/NSObject.h"

#include <string>

class NSSearchField;
class NSTableView;
class NSTextField;
class NSView;
class Q3Sheet;
class Q3TableDataSource;

class Q3SearchBar : public NSObject {
    QEL_CLASS(Q3SearchBar, NSObject)
public:
    static constexpr int kHeight = 28;
    static constexpr float kMinimumColumnWidth = 60;
    static constexpr float kMaximumColumnWidth = 400;

    Q3SearchBar();
    ~Q3SearchBar() override;

    // Builds the bar into host above the sheet's table (which must be in
    // host, its columns added and its data source set).
    static Ref<Q3SearchBar> attachToSheet_host(Q3Sheet* sheet, NSView* host);

    NSSearchField* searchField() const { return field_.get(); }
    NSTextField* countField() const { return count_.get(); }

    // What typing does: the table shows the records matching text; the
    // record shown in the form stays selected when it is among them.
    void search(NSString* text);
    // The count beside the field, afresh.
    void updateCount();
    // "12 of 340".
    static Ref<NSString> countText(int shown, int total);

private:
    void build(NSView* host);
    void restoreColumnWidths();
    void rememberColumnWidth(NSObject* column);
    Q3TableDataSource* source() const;
    // Tells the data source which columns the search looks at.
    void configure(Q3TableDataSource* ds);

    Q3Sheet* sheet_ = nullptr;     // not owned
    NSTableView* table_ = nullptr; // not owned
    // The data source told the search columns (held, so that another one
    // made later cannot take its address).
    Ref<Q3TableDataSource> configured_;
    Ref<NSSearchField> field_;
    Ref<NSTextField> count_;
    std::string user_;
    std::string sheetName_;
};
