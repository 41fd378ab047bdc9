/*
 * Lets a field refer to several records through a table with one column. The form fills the list
 * of choices, and the row number links the two sides: row n of the table is taken to be choice n,
 * whose record form.choiceRecord gives. showValue goes from identifiers to selected rows, and
 * valueOfControl goes from selected rows back to identifiers.
 */
#include "sheets/Q3MultiReferenceKind.h"

#include "foundation/NSMutableIndexSet.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3SimpleDataSource.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/NSTableView.h"

#include <algorithm>

namespace {

int numberOfItems(NSTableView* list) {
    // A list whose data source is of another class counts as having no rows, so the loops over its
    // rows do nothing.
    auto* items = as<Q3SimpleDataSource>(list->dataSource());
    return items ? static_cast<int>(items->items()->count()) : 0;
}

} // namespace

const Q3MultiReferenceKind& Q3MultiReferenceKind::shared() {
    static const Q3MultiReferenceKind kind;
    return kind;
}

Ref<NSControl> Q3MultiReferenceKind::makeControl(NSRect, NSRect tall) const {
    Ref<NSTableView> list = NSTableView::alloc()->initWithFrame(tall);
    list->setDataSource(Q3SimpleDataSource::simpleDataSource());
    return Ref<NSControl>(std::move(list));
}

// Each call adds a column, so a list is to be prepared once. The choices are filled even when the
// control is no table.
void Q3MultiReferenceKind::prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                          NSControl* control) const {
    if (auto* list = as<NSTableView>(control)) {
        Ref<NSTableColumn> column = NSTableColumn::alloc()->initWithIdentifier(field.name());
        auto* label = as<NSString>(form.sheet()->fieldLabels()->objectForKey(field.name()));
        column->headerCell()->setStringValue(label ? label : field.name());
        list->addTableColumn(column);
    }
    form.fillChoiceList(field);
}

void Q3MultiReferenceKind::showValue(Q3SheetForm& form, const Q3FieldDefinition& field,
                                     NSControl* control, NSObject* value) const {
    form.fillChoiceList(field);
    auto* list = as<NSTableView>(control);
    auto* text = as<NSString>(value);
    if (!list) return;
    Ref<NSMutableIndexSet> chosen = NSMutableIndexSet::indexSet();
    // The ids are views into the text of value, which has to stay alive until the loop ends.
    std::vector<std::string_view> ids = recordIdsOf(text ? text->view() : std::string_view());
    for (int item = 0, count = numberOfItems(list); item < count; ++item) {
        NSString* id = TextValues::textIn(form.choiceRecord(field.name(), item), "__recordId");
        if (id && std::find(ids.begin(), ids.end(), id->view()) != ids.end())
            chosen->addIndex(static_cast<uint32_t>(item));
    }
    list->selectRowIndexes_byExtendingSelection(chosen, false);
}

void Q3MultiReferenceKind::showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field,
                                        NSControl*, NSObject*, bool refill) const {
    if (refill) form.fillChoiceList(field);
}

Ref<NSObject> Q3MultiReferenceKind::valueOfControl(Q3SheetForm& form,
                                                   const Q3FieldDefinition& field,
                                                   NSControl* control) const {
    auto* list = as<NSTableView>(control);
    Ref<NSMutableIndexSet> selected =
        list ? list->selectedRowIndexes() : NSMutableIndexSet::indexSet();
    std::string joined;
    for (int item = 0, count = list ? numberOfItems(list) : 0; item < count; ++item) {
        if (!selected->containsIndex(static_cast<uint32_t>(item))) continue;
        NSString* id = TextValues::textIn(form.choiceRecord(field.name(), item), "__recordId");
        if (!id) continue;
        joined += id->view();
        joined += ' ';
    }
    // Each identifier was followed by a blank, so the last blank is trimmed: selected rows with
    // the ids 7 and 9 give "7 9 " and then "7 9".
    return NSString::stringWithStdString(std::move(joined))->trim();
}

// Replaces the test of Q3ReferenceKind, which would report an empty text in a fillable field.
bool Q3MultiReferenceKind::isEmpty(NSObject*, bool) const {
    return false;
}
