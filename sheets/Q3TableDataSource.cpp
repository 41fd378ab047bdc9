/*
 * Turns a matrix's records into table rows in two stages. The filter tables are compiled once into
 * plain lists, then filter() tests each record and keeps the matrix rows that passed in
 * filteredRows_; applySearch() derives rows_ from those by the quick search. Table rows are
 * indexes into rows_, so a cell request goes through translateIndex to a matrix row and from there
 * to the record. Both row lists hold positions in the matrix's sorted order, so a change of
 * records or of their order calls for filter() before rows are used again.
 */
#include "sheets/Q3TableDataSource.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3ReferenceKind.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3Wrapper.h"
#include "ui/NSTableColumn.h"

#include <algorithm>

QEL_DEFINE_CLASS(Q3TableDataSource, QEL_METHOD("filter", &Q3TableDataSource::filter))

namespace {

// Filter values become texts once, so that testing a record needs string comparisons only. A null
// list gives no texts, and a filter with no allowed texts lets no record through.
std::vector<std::string> textsOf(NSArray* list) {
    std::vector<std::string> texts;
    if (list)
        for (NSObject* o : *list)
            texts.push_back(Q3Wrapper::textForm(o));
    return texts;
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

Q3TableDataSource::~Q3TableDataSource() = default;

Ref<Q3TableDataSource> Q3TableDataSource::
    initWithMatrix_fields_sheets_filters_referenceFilters_dateFilters_specialFilters_readOwn(
        Q3Matrix* matrix, const std::vector<Q3FieldDefinition>& fields, NSDictionary* sheets,
        Q3KeyedArrays* filters, Q3KeyedArrays* referenceFilters, Q3KeyedArrays* dateFilters,
        NSDictionary* specialFilters, bool readOwn) {
    matrix_ = matrix;
    // Other fields are dropped, so a null answer from referenceField means that the value is shown
    // without looking up another sheet.
    for (const Q3FieldDefinition& field : fields)
        if (field.isReference()) fields_.push_back(field);
    sheets_ = sheets;
    filters_ = filters;
    referenceFilters_ = referenceFilters;
    dateFilters_ = dateFilters;
    specialFilters_ = specialFilters;
    readOwn_ = readOwn;
    return Ref<Q3TableDataSource>(this);
}

void Q3TableDataSource::prepareFilters() {
    // The steps below append to the lists, so a second run would enter every filter twice.
    if (prepared_) return;
    prepared_ = true;
    if (specialFilters_)
        currentUserField_ = as<NSString>(specialFilters_->objectForStringKey("currentUser"));
    // The loop's init statement holds the reference to the key array. Iterating over the temporary
    // directly would release it before the first key is read.
    if (filters_)
        for (Ref<NSMutableArray> keys = filters_->allKeys(); NSObject * key : *keys)
            if (auto* fieldName = as<NSString>(key))
                valueFilters_.push_back(
                    {Ref<NSString>(fieldName), textsOf(filters_->objectsForKey(key))});
    if (dateFilters_)
        for (Ref<NSMutableArray> keys = dateFilters_->allKeys(); NSObject * key : *keys) {
            auto* fieldName = as<NSString>(key);
            if (!fieldName) continue;
            DateFilter f{Ref<NSString>(fieldName), {}};
            for (Ref<NSMutableArray> pairs = dateFilters_->objectsForKey(key);
                 NSObject * o : *pairs) {
                auto* pair = as<NSArray>(o);
                // A malformed pair is skipped alone; the field's other pairs still count.
                if (!pair || pair->count() < 2) continue;
                auto* a = as<NSString>(pair->objectAtIndex(0));
                auto* b = as<NSString>(pair->objectAtIndex(1));
                // The pair "-7", "0" becomes (-7, 0), from a week ago until now. An entry that is
                // not a string counts as 0, the present moment.
                f.bounds.push_back({a ? a->floatValue() : 0.0f, b ? b->floatValue() : 0.0f});
            }
            dateFilterList_.push_back(std::move(f));
        }
    if (referenceFilters_)
        for (Ref<NSMutableArray> keys = referenceFilters_->allKeys(); NSObject * key : *keys) {
            // Here the key is itself a pair, field name and then sheet name, since the allowed
            // texts are compared with display texts taken from that sheet's records.
            auto* pair = as<NSArray>(key);
            if (!pair || pair->count() < 2) continue;
            auto* fieldName = as<NSString>(pair->objectAtIndex(0));
            auto* sheetName = as<NSString>(pair->objectAtIndex(1));
            if (!fieldName || !sheetName) continue;
            referenceFilterList_.push_back({Ref<NSString>(fieldName), Ref<NSString>(sheetName),
                                            textsOf(referenceFilters_->objectsForKey(key))});
        }
}

Ref<NSString> Q3TableDataSource::currentUserId() const {
    Q3SheetHost* workspace = matrix_ ? matrix_->workspace() : nullptr;
    return workspace ? workspace->currentUserId() : Ref<NSString>();
}

Q3Matrix* Q3TableDataSource::matrixOfSheet(NSString* sheetName) const {
    // A null name, an unknown sheet and an entry of another class all end as null, which callers
    // have to expect.
    auto* sheet = sheets_ && sheetName ? as<Q3Sheet>(sheets_->objectForKey(sheetName)) : nullptr;
    return sheet ? sheet->matrix() : nullptr;
}

std::vector<std::vector<Q3TableDataSource::DateBounds>>
Q3TableDataSource::currentDateBounds() const {
    // One clock reading per filtering: every record is measured against the
    // same moment.
    std::vector<std::vector<DateBounds>> all;
    Ref<NSDate> now = NSDate::date();
    for (const DateFilter& f : dateFilterList_) {
        std::vector<DateBounds> bounds;
        for (auto [a, b] : f.bounds) {
            // Offsets are in days and may be fractional or negative: 1.5 gives 129600 seconds, -7
            // gives -604800.
            float lowerSeconds = a * 24.0f * 3600.0f;
            float upperSeconds = b * 24.0f * 3600.0f;
            Ref<NSDate> lower = now->addTimeInterval(lowerSeconds);
            Ref<NSDate> upper = now->addTimeInterval(upperSeconds);
            // A bound beyond the representable years leaves that side open.
            bounds.push_back({lower ? lower->textForm() : std::string(),
                              upper ? upper->textForm() : std::string("\x7f")});
        }
        all.push_back(std::move(bounds));
    }
    return all;
}

// All kinds of filter must agree; the first that fails ends the test. dateBounds must come from
// currentDateBounds, since its entries are matched to dateFilterList_ by index.
bool Q3TableDataSource::passes(NSDictionary* record,
                               const std::vector<std::vector<DateBounds>>& dateBounds) {
    if (!record) return false;
    if (currentUserField_) {
        auto* userId = as<NSString>(record->objectForKey(currentUserField_));
        Q3Matrix* users = matrixOfSheet(NSSTR("user"));
        // The record's field holds the record id of an entry in the "user" sheet. Without that
        // entry, or without a current user id, the record is hidden rather than shown.
        NSDictionary* user = users && userId ? users->objectWithRecordId(userId) : nullptr;
        if (!user || !haveCurrentUserId_) return false;
        auto part = [user](const char* key) {
            NSObject* v = user->objectForStringKey(key);
            return v ? Q3Wrapper::textForm(v) : std::string("(null)");
        };
        // Rebuilds the form in which the current user id is compared: first name "A", last name
        // "B", unit "C" and company "D" give "A B/C/D". A missing part appears as "(null)", so it
        // matches only an id that contains the same text.
        std::string formatted = part("firstName") + " " + part("lastName") + "/" + part("orgUnit") +
                                "/" + part("company");
        if (formatted != currentUserId_) return false;
    }
    if (readOwn_) {
        // The creator is compared as the whole id, not just the name part that the cells show.
        auto* creator = as<NSString>(record->objectForStringKey("__creator"));
        if (!creator || !haveCurrentUserId_ || creator->stdString() != currentUserId_) return false;
    }
    for (const ValueFilter& f : valueFilters_) {
        auto* v = as<NSString>(record->objectForKey(f.field));
        // One allowed text is enough within a filter, but it must match exactly, case included. A
        // missing value or one that is not a string fails.
        if (!v || !contains(f.allowed, v->view())) return false;
    }
    for (size_t i = 0; i < dateFilterList_.size(); ++i) {
        auto* date = as<NSDate>(record->objectForKey(dateFilterList_[i].field));
        if (!date) {
            LogMessage("not NSDate!");
            // A record without a date is not rejected by this filter; the remaining filters still
            // decide.
            continue;
        }
        std::string text = date->textForm();
        // Both ends are inclusive. With several pairs for one field the date must lie within every
        // one of them.
        for (const DateBounds& b : dateBounds[i])
            if (text < b.lower || text > b.upper) return false;
    }
    for (const ReferenceFilter& f : referenceFilterList_) {
        NSObject* v = record->objectForKey(f.field);
        if (!v) return false;
        // Null when the filtered field is not among the reference fields; the display texts are
        // then asked for without display fields.
        const Q3FieldDefinition* field = referenceField(f.field);
        bool any = false;
        for (const std::string& text : Q3ReferenceKind::displayTextsOfValue(
                 v, matrixOfSheet(f.sheet), field ? field->displayFields() : nullptr))
            if (contains(f.allowed, text)) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    return true;
}

bool Q3TableDataSource::passesFilter(NSDictionary* record) {
    prepareFilters();
    // Tests of single records reuse the id; as long as none is available, each call asks again.
    // The date bounds, in contrast, are taken from the clock on every call.
    if (!haveCurrentUserId_) {
        Ref<NSString> id = currentUserId();
        haveCurrentUserId_ = id != nullptr;
        currentUserId_ = id ? id->stdString() : std::string();
    }
    return passes(record, currentDateBounds());
}

void Q3TableDataSource::filter() {
    prepareFilters();
    Ref<NSString> id = currentUserId();
    haveCurrentUserId_ = id != nullptr;
    currentUserId_ = id ? id->stdString() : std::string();
    filteredRows_.clear();
    // Set even without a matrix, so that objectIndices then answers an empty list instead of
    // nothing.
    filtered_ = true;
    // Any change of the records or their order comes with a filter.
    foldedValid_ = false;
    // The texts are matched to filteredRows_ by index, so they must be dropped before applySearch
    // runs on the new rows.
    foldedTexts_.clear();
    if (matrix_) {
        std::vector<std::vector<DateBounds>> bounds = currentDateBounds();
        NSMutableArray* records = matrix_->allObjectsSorted();
        uint32_t n = records->count();
        filteredRows_.reserve(n);
        // The position in the sorted list is stored as the matrix row, and i only grows. Both row
        // lists are therefore ascending, which translateIndexReversely needs.
        for (uint32_t i = 0; i < n; ++i)
            if (passes(static_cast<NSDictionary*>(records->objectAtIndex(i)), bounds))
                filteredRows_.push_back(static_cast<int>(i));
    }
    applySearch();
}

void Q3TableDataSource::setSearchText(NSString* text) {
    std::string wanted = text ? text->stdString() : std::string();
    if (wanted == searchText_) return;
    searchText_ = std::move(wanted);
    // Only the query changes here; the folded texts stay valid because they depend on rows and
    // columns alone.
    search_ = Q3SearchMatcher(searchText_);
    applySearch();
}

Ref<NSString> Q3TableDataSource::searchText() const {
    return NSString::stringWithStdString(searchText_);
}

void Q3TableDataSource::setSearchColumns(NSArray* identifiers) {
    // Keeps its own copy of the list, so a later change to the caller's array cannot leave the
    // folded texts out of step with the columns.
    searchColumns_ = identifiers ? Ref<NSArray>(NSArray::arrayWithArray(identifiers)) : nullptr;
    foldedValid_ = false;
    foldedTexts_.clear();
    applySearch();
}

void Q3TableDataSource::foldTexts() {
    foldedTexts_.clear();
    foldedTexts_.reserve(filteredRows_.size());
    std::vector<CellColumn> columns;
    // Columns are resolved once before the walk over the rows, which saves the name comparisons
    // for every cell. Without search columns each row folds to an empty text.
    if (searchColumns_)
        for (NSObject* o : *searchColumns_)
            if (auto* column = as<NSString>(o)) columns.push_back(cellColumn(column));
    std::string joined;
    for (int matrixRow : filteredRows_) {
        joined.clear();
        for (const CellColumn& column : columns) {
            Ref<NSObject> value = cellValueOfMatrixRow(column, matrixRow);
            if (!value) continue;
            if (auto* text = as<NSString>(value.get()))
                joined += text->view();
            else
                joined += Q3Wrapper::textForm(value);
            // The blank stops a word from matching across two cells: "ab" and "cd" join as "ab cd
            // ", where "bc" is not found.
            joined += ' ';
        }
        // Every row adds an entry, even an empty one, to keep the indexes equal to those of
        // filteredRows_.
        foldedTexts_.push_back(Q3SearchMatcher::fold(joined));
    }
    foldedValid_ = true;
}

void Q3TableDataSource::applySearch() {
    // Returning here puts off the folding until somebody really searches.
    if (search_.isEmpty()) {
        rows_ = filteredRows_;
        return;
    }
    if (!foldedValid_) foldTexts();
    // Starts from filteredRows_ each time, not from the last result, so shortening the query
    // brings rows back.
    rows_.clear();
    for (size_t i = 0; i < filteredRows_.size(); ++i)
        if (search_.matchesFolded(foldedTexts_[i])) rows_.push_back(filteredRows_[i]);
}

NSObject* Q3TableDataSource::sortIndicatorColumn(NSTableView*, bool* descending) {
    if (descending) *descending = matrix_ && matrix_->sortedDescending();
    return matrix_ ? matrix_->sortedField() : nullptr;
}

int Q3TableDataSource::numberOfRowsInTableView(NSTableView*) {
    return static_cast<int>(rows_.size());
}

int Q3TableDataSource::translateIndex(int tableRow) const {
    if (tableRow < 0 || static_cast<size_t>(tableRow) >= rows_.size()) return -1;
    return rows_[static_cast<size_t>(tableRow)];
}

int Q3TableDataSource::translateIndexReversely(int matrixRow) const {
    // A binary search over the ascending rows. With rows 2, 5 and 9, matrix row 5 gives 1; row 6
    // stops at 9, which differs, so the answer is -1.
    auto found = std::lower_bound(rows_.begin(), rows_.end(), matrixRow);
    if (found == rows_.end() || *found != matrixRow) return -1;
    return static_cast<int>(found - rows_.begin());
}

Ref<NSMutableArray> Q3TableDataSource::objectIndices() const {
    if (!filtered_) return {};
    Ref<NSMutableArray> list =
        NSMutableArray::arrayWithCapacity(static_cast<uint32_t>(filteredRows_.size()));
    for (int row : filteredRows_)
        list->addObject(NSNumber::numberWithInt(row));
    return list;
}

Ref<NSMutableArray> Q3TableDataSource::allObjectsFiltered() const {
    Ref<NSMutableArray> list =
        NSMutableArray::arrayWithCapacity(static_cast<uint32_t>(filteredRows_.size()));
    if (!matrix_) return list;
    for (int row : filteredRows_)
        if (NSMutableDictionary* record = matrix_->objectInRow(row)) list->addObject(record);
    return list;
}

const Q3FieldDefinition* Q3TableDataSource::referenceField(NSString* field) const {
    if (!field) return nullptr;
    for (const Q3FieldDefinition& definition : fields_)
        if (field->isEqualToString(definition.name())) return &definition;
    return nullptr;
}

Ref<NSObject> Q3TableDataSource::resolveValue_forField(NSObject* value, NSString* field) const {
    const Q3FieldDefinition* definition = referenceField(field);
    if (!definition || !value) return Ref<NSObject>(value);
    return definition->behaviour().shownValue(*definition, value, sheets_, Q3FieldKind::Use::Cell);
}

Ref<NSObject> Q3TableDataSource::cellValue_row(NSString* column, int row) {
    return cellValueOfMatrixRow(cellColumn(column), translateIndex(row));
}

Q3TableDataSource::CellColumn Q3TableDataSource::cellColumn(NSString* identifier) const {
    CellColumn column;
    // The empty column has no identifier, and cellValueOfMatrixRow answers nothing for it, so a
    // null name needs no check in the callers.
    if (!identifier) return column;
    column.identifier = Ref<NSString>(identifier);
    std::string_view name = identifier->view();
    column.matrixMark = name == "_seen_" || name == "_conflict_";
    column.userName = name == "__creator" || name == "__modifier";
    // Points into fields_, so a CellColumn must not outlive this data source.
    column.reference = referenceField(identifier);
    return column;
}

Ref<NSObject> Q3TableDataSource::cellValueOfColumn_row(const CellColumn& column, int row) const {
    return cellValueOfMatrixRow(column, translateIndex(row));
}

Ref<NSObject> Q3TableDataSource::cellValueOfMatrixRow(const CellColumn& column,
                                                      int matrixRow) const {
    // Also catches the -1 that translateIndex returns for a table row outside the list.
    if (matrixRow < 0 || !matrix_ || !column.identifier) return {};
    Ref<NSObject> value;
    if (column.matrixMark) {
        // The marks are read through the matrix, not from the record's dictionary.
        value = matrix_->cellValue_row(column.identifier, matrixRow);
    } else {
        NSMutableDictionary* record = matrix_->objectInRow(matrixRow);
        if (!record) return {};
        value = Ref<NSObject>(record->objectForKey(column.identifier));
    }
    if (auto* date = as<NSDate>(value.get())) value = Ref<NSObject>(date->qelDescription());
    if (column.userName)
        if (auto* text = as<NSString>(value.get())) {
            size_t slash = text->view().find('/');
            // "A B/C/D" is shown as "A B"; a text without a slash stays whole.
            if (slash != std::string_view::npos)
                value = Ref<NSObject>(
                    NSString::stringWithStdString(std::string(text->view().substr(0, slash))));
        }
    if (!column.reference || !value) return value;
    return column.reference->behaviour().shownValue(*column.reference, value, sheets_,
                                                    Q3FieldKind::Use::Cell);
}

Ref<NSObject> Q3TableDataSource::tableView_objectValueForTableColumn_row(NSTableView*,
                                                                         NSTableColumn* column,
                                                                         int row) {
    return cellValue_row(column ? as<NSString>(column->identifier()) : nullptr, row);
}
