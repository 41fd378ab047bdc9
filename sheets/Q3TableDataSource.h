// Q3TableDataSource: decides which records of a sheet's matrix the table
// shows (current-user, read-own, value, date and reference filters), keeps
// the matrix rows that passed in display order, translates between table
// and matrix rows, and formats each cell (dates in display form, creators
// by name, references as display texts).
//
// Shares ownership of the matrix and the filter tables; refers to the
// workspace's dictionary of sheets without owning it (the sheets own their
// data sources). Used on the interface thread, where incoming changes are
// applied too; takes no lock.
//
// A quick search (setSearchText) narrows the shown rows further to those
// whose shown cells contain every word of the query, without regard to
// case or accents. It changes only what the table shows: the records that
// passed the sheet's filters (objectIndices, allObjectsFiltered, which
// reference choices and exports take) stay the same. The folded cell texts
// are kept from one filter to the next, so a keystroke costs one pass of
// substring searches.
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "ui/NSTableDataSource.h"

#include "sheets/Q3FieldDefinition.h"
#include "sheets/Q3SearchMatcher.h"

#include <string>
#include <vector>

class Q3KeyedArrays;
class Q3Matrix;

class Q3TableDataSource : public NSObject, public NSTableDataSource {
    QEL_CLASS(Q3TableDataSource, NSObject)
public:
    Q3TableDataSource() = default;
    ~Q3TableDataSource() override;

    // Keeps only the fields of the kinds that refer to records. Nothing is
    // filtered yet: the table shows no rows before filter.
    Ref<Q3TableDataSource>
    initWithMatrix_fields_sheets_filters_referenceFilters_dateFilters_specialFilters_readOwn(
        Q3Matrix* matrix, const std::vector<Q3FieldDefinition>& fields, NSDictionary* sheets,
        Q3KeyedArrays* filters, Q3KeyedArrays* referenceFilters, Q3KeyedArrays* dateFilters,
        NSDictionary* specialFilters, bool readOwn);

    // Recomputes the shown rows from the matrix's records in display order.
    // A date-filtered field without a date writes "not NSDate!" once per
    // record.
    void filter();
    // True when the record is to be shown. Uses the current user id of the
    // last filter (asked afresh when none was taken yet).
    [[nodiscard]] bool passesFilter(NSDictionary* record);

    int numberOfRowsInTableView(NSTableView* tableView) override;
    // The cell text of the table row; nothing for a row outside the list.
    Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView* tableView,
                                                          NSTableColumn* column, int row) override;
    // The matrix's last sort field and direction.
    NSObject* sortIndicatorColumn(NSTableView* tableView, bool* descending) override;
    // The same for a column identifier.
    Ref<NSObject> cellValue_row(NSString* column, int row);
    // What reading a column's cells needs to know of the column itself,
    // found once for a walk over every row (a table printed).
    struct CellColumn {
        Ref<NSString> identifier;
        bool matrixMark = false; // "_seen_", "_conflict_": the matrix's marks
        bool userName = false;   // "__creator", "__modifier": the name part
        const Q3FieldDefinition* reference = nullptr; // fields that refer
    };
    CellColumn cellColumn(NSString* identifier) const;
    // cellValue_row of the column's identifier: the same value. Only reads
    // once the matrix's seen marks and the referenced sheets' records are
    // there, so several threads may read cells at once while nothing
    // changes the records (a table printed on the worker threads).
    Ref<NSObject> cellValueOfColumn_row(const CellColumn& column, int row) const;

    // Shows only the records whose cells in the search columns contain every
    // word of text (null or blank: all that passed the filters). Takes
    // effect at once; the caller reloads the table.
    void setSearchText(NSString* text);
    Ref<NSString> searchText() const;
    // The column identifiers whose cell texts the search looks at, in the
    // table's order.
    void setSearchColumns(NSArray* identifiers);
    // The records that passed the sheet's filters, found by the search or
    // not: the total beside the number shown.
    [[nodiscard]] int numberOfFilteredRecords() const {
        return static_cast<int>(filteredRows_.size());
    }

    // The matrix row shown in the table row, or -1 outside the list.
    [[nodiscard]] int translateIndex(int tableRow) const;
    // The table row showing the matrix row, or -1 when it is filtered out.
    [[nodiscard]] int translateIndexReversely(int matrixRow) const;
    // The matrix rows that passed the filters as numbers, ascending; nothing
    // before filter. The search does not narrow them.
    Ref<NSMutableArray> objectIndices() const;
    // The matrix rows the table shows, ascending.
    const std::vector<int>& rows() const { return rows_; }
    bool isFiltered() const { return filtered_; }
    // The records that passed the filters, in display order.
    Ref<NSMutableArray> allObjectsFiltered() const;

    // References as "; "-separated display texts of the records that exist;
    // other values unchanged.
    Ref<NSObject> resolveValue_forField(NSObject* value, NSString* field) const;

    Q3Matrix* matrix() const { return matrix_.get(); }

private:
    struct ValueFilter {
        Ref<NSString> field;
        std::vector<std::string> allowed;
    };
    struct DateFilter {
        Ref<NSString> field;
        std::vector<std::pair<float, float>> bounds; // day offsets
    };
    struct ReferenceFilter {
        Ref<NSString> field;
        Ref<NSString> sheet;
        std::vector<std::string> allowed;
    };
    struct DateBounds {
        std::string lower, upper; // text forms, which order dates
    };

    void prepareFilters();
    bool passes(NSDictionary* record, const std::vector<std::vector<DateBounds>>& dateBounds);
    std::vector<std::vector<DateBounds>> currentDateBounds() const;
    Q3Matrix* matrixOfSheet(NSString* sheetName) const;
    const Q3FieldDefinition* referenceField(NSString* field) const;
    Ref<NSObject> cellValueOfMatrixRow(const CellColumn& column, int matrixRow) const;
    // rows_ from filteredRows_ by the search; folds the texts first when
    // they are stale.
    void applySearch();
    void foldTexts();
    Ref<NSString> currentUserId() const;

    Ref<Q3Matrix> matrix_;
    std::vector<Q3FieldDefinition> fields_; // those that refer to records
    NSDictionary* sheets_ = nullptr; // not owned
    Ref<Q3KeyedArrays> filters_;
    Ref<Q3KeyedArrays> referenceFilters_;
    Ref<Q3KeyedArrays> dateFilters_;
    Ref<NSDictionary> specialFilters_;
    bool readOwn_ = false;

    std::vector<int> rows_;         // shown
    std::vector<int> filteredRows_; // passed the filters
    bool filtered_ = false;
    std::string searchText_;
    Q3SearchMatcher search_;
    Ref<NSArray> searchColumns_;
    // One folded text per entry of filteredRows_, the cells separated by a
    // blank (which no query word holds); empty while stale.
    std::vector<std::string> foldedTexts_;
    bool foldedValid_ = false;
    // Compiled once from the filter tables, which do not change.
    bool prepared_ = false;
    std::vector<ValueFilter> valueFilters_;
    std::vector<DateFilter> dateFilterList_;
    std::vector<ReferenceFilter> referenceFilterList_;
    Ref<NSString> currentUserField_;
    std::string currentUserId_;
    bool haveCurrentUserId_ = false;
};
