/*
 * Turns field values into stored records. Given values pass through changesForSave, which checks
 * rights, fields and the notempty rules and yields a dictionary of changes; store or
 * storeNewRecords then writes such changes into the sheet's Q3Matrix between beginTransaction and
 * commitTransaction_. What differs by kind, such as start values, reading of given values and
 * emptiness, is left to the field's behaviour(). store, storeNewRecords and removeRecord do not
 * ask for the user's rights themselves, so a caller that needs that check goes through save,
 * changesForSave or remove. Two optional caches, heldMayAdd_ and heldNew_, spare repeated work
 * when many records are added.
 */
#include "sheets/Q3RecordEditor.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"

#include <string>
#include <utility>
#include <vector>

QEL_DEFINE_CLASS(Q3RecordEditor)

namespace {

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

} // namespace

Ref<Q3RecordEditor> Q3RecordEditor::editorWithSheet(Q3Sheet* sheet) {
    return alloc()->initWithSheet(sheet);
}

// The sheet is kept as a plain pointer and has to outlive the editor. A null sheet is accepted:
// storing and removing then return an error, and newRecordValues gives an empty dictionary.
Ref<Q3RecordEditor> Q3RecordEditor::initWithSheet(Q3Sheet* sheet) {
    sheet_ = sheet;
    return Ref<Q3RecordEditor>(this);
}

void Q3RecordEditor::setFillableFields(NSSet* fields) {
    fillable_ = fields;
}

// Once a set is given it alone decides, without a look at the declarations or the hidden fields.
// The test is for null, so an empty set means that no field can be filled.
bool Q3RecordEditor::isFillable(NSString* field) const {
    if (!sheet_ || !field) return false;
    if (fillable_) return fillable_->member(field);
    return sheet_->definitionOfField(field) && !sheet_->hiddenFields()->objectForKey(field);
}

bool Q3RecordEditor::holdRightToAdd() {
    // The old answer has to go first, because mayAdd returns a held answer without asking the
    // sheet.
    heldMayAdd_.reset();
    heldMayAdd_ = mayAdd();
    return *heldMayAdd_;
}

bool Q3RecordEditor::mayAdd() const {
    if (heldMayAdd_) return *heldMayAdd_;
    // Row -1 asks about a record that has no row yet.
    return sheet_ && sheet_->currentUserCanSaveRow(-1);
}

// The held entries point at the sheet's field definitions and defaults and reflect the fillable
// fields of this moment, so a change to one of these calls for holding again.
void Q3RecordEditor::holdNewRecordValues() {
    heldNew_.reset();
    if (!sheet_) return;
    std::vector<HeldValue> held;
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions()) {
        if (!isFillable(field.name())) continue;
        NSObject* configured = sheet_->defaultValues()->objectForKey(field.name());
        Ref<NSObject> start = field.behaviour().newValue(field, configured);
        if (!start) continue;
        // A date is dropped but its entry stays, which tells newRecordValues to make the date
        // anew; a field without a start value gets no entry at all. With a text starting as "open"
        // and a date starting as today, the list holds "open" for the first and null for the
        // second.
        if (as<NSDate>(start.get())) start = nullptr;
        held.push_back({&field, configured, std::move(start)});
    }
    heldNew_ = std::move(held);
}

Ref<NSMutableDictionary> Q3RecordEditor::newRecordValues() {
    Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
    if (!sheet_) return values;
    // A held list without entries counts too: it means that no field has a start value.
    if (heldNew_) {
        for (const HeldValue& held : *heldNew_) {
            Ref<NSObject> start = held.value;
            if (!start) start = held.field->behaviour().newValue(*held.field, held.configured);
            if (start) values->setObject_forKey(start, held.field->name());
        }
        return values;
    }
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions()) {
        if (!isFillable(field.name())) continue;
        NSObject* configured = sheet_->defaultValues()->objectForKey(field.name());
        if (Ref<NSObject> start = field.behaviour().newValue(field, configured))
            values->setObject_forKey(start, field.name());
    }
    return values;
}

Ref<NSString> Q3RecordEditor::validationError(NSDictionary* values) {
    if (!sheet_) return {};
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions()) {
        NSString* name = field.name();
        Ref<NSMutableArray> rules = sheet_->validation()->objectsForKey(name);
        for (NSObject* rule : *rules) {
            if (!TextValues::isText(rule, "notempty")) continue;
            bool fillable = isFillable(name);
            // A field that cannot be filled is judged as having no value, whatever the dictionary
            // says. The kind learns of this through the second argument of isEmpty and decides
            // whether the rule then holds.
            NSObject* value = !fillable || !values ? nullptr : values->objectForKey(name);
            if (!field.behaviour().isEmpty(value, fillable)) continue;
            auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(name));
            std::string text = LocalizedString("validation_notempty")->stdString();
            // The first "%s" gives way to the label, or to the field's name when there is no
            // label. A message such as "Please fill %s" with the label "Town" becomes "Please fill
            // Town"; a message without "%s" is used as it stands.
            size_t at = text.find("%s");
            if (at != std::string::npos)
                text.replace(at, 2, label ? label->stdString() : name->stdString());
            return S(text);
        }
    }
    return {};
}

Status Q3RecordEditor::store(NSString* recordId, NSDictionary* changes, Ref<NSString>* stored,
                             bool countEvery) {
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix) return Status::Error("the sheet keeps no records");
    std::string sheetName = sheet_->name()->stdString();
    int row = recordId ? matrix->rowForRecordId(recordId) : -1;
    // Checked before the transaction begins, so that this return leaves none open.
    if (recordId && row < 0)
        return Status::Error("no record '" + recordId->stdString() + "' in sheet '" + sheetName +
                             "'");
    matrix->beginTransaction();
    // A new record is aimed at the position just past the last row. With 5 rows, numbered 0 to 4,
    // that is row 5; if no value was written there, the count is still 5 after the loop and the
    // test row >= numberOfRows() has the record made explicitly.
    if (row < 0) row = matrix->numberOfRows();
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions()) {
        NSString* name = field.name();
        NSObject* value = changes ? changes->objectForKey(name) : nullptr;
        // A field absent from changes is left alone. The null marker is not absent: it passes this
        // test and reaches the matrix as a null value, which removes the field.
        if (!value || !isFillable(name)) continue;
        matrix->setValue_inRow_column_onlyChangedFields(value == NSNull::null() ? nullptr : value,
                                                        row, name, !countEvery);
    }
    if (row >= matrix->numberOfRows()) {
        // A new record needs one value to exist.
        Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
        fresh->setObject_forKey(Q3Matrix::uniqueId(), NSSTR("__recordId"));
        row = matrix->rowForObject(fresh);
    }
    matrix->storeRow(row);
    Ref<NSString> id(as<NSString>(matrix->valueInRow_column(row, NSSTR("__recordId"))));
    // The hook is called inside the transaction, after the row is stored and before the commit.
    sheet_->willStoreRow(NSNumber::numberWithInt(row));
    bool kept = false;
    // What decides about going on is kept, not the status. An error can come back for a record
    // that was kept; the seen mark, the refresh and *stored are then still done, and the caller
    // gets the error.
    Status committed = matrix->commitTransaction_(true, &kept);
    // Stored here but not queued: the record stays, the user is told.
    if (!kept) return committed;
    if (id) matrix->markAsSeen_recordId(true, id);
    sheet_->refreshWithTheOthers();
    if (stored) *stored = id;
    return committed;
}

Status Q3RecordEditor::storeNewRecords(NSArray* changesList, Ref<NSMutableArray>* stored) {
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix) return Status::Error("the sheet keeps no records");
    // Nothing to add is a success: no transaction is begun and *stored is left as it was.
    if (!changesList || changesList->count() == 0) return Status::OK();
    Ref<NSMutableArray> ids = NSMutableArray::arrayWithCapacity(changesList->count());
    matrix->beginTransaction();
    // The fields that may be written, asked once for all records.
    std::vector<NSString*> writable;
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions())
        if (field.name() && isFillable(field.name())) writable.push_back(field.name());
    // The pairs hold plain pointers to names and values owned elsewhere; the vector is cleared and
    // used again for each record.
    std::vector<std::pair<NSString*, NSObject*>> values;
    for (NSObject* item : *changesList) {
        auto* changes = as<NSDictionary>(item);
        values.clear();
        for (NSString* name : writable) {
            NSObject* value = changes ? changes->objectForKey(name) : nullptr;
            // The null marker is skipped because a new record holds nothing that could be removed.
            // Names outside writable are passed over without an error.
            if (value && value != NSNull::null()) values.emplace_back(name, value);
        }
        int row = matrix->appendRecordWithValues(values);
        matrix->storeRow(row);
        if (auto* id = as<NSString>(matrix->valueInRow_column(row, NSSTR("__recordId"))))
            ids->addObject(id);
        sheet_->willStoreRow(NSNumber::numberWithInt(row));
    }
    bool kept = false;
    Status committed = matrix->commitTransaction_(true, &kept);
    if (!kept) return committed;
    // The marks are written once, with the last one.
    if (Ref<NSMutableSet> seen = matrix->seenRecords())
        for (uint32_t i = 0; i + 1 < ids->count(); ++i)
            seen->addObject(ids->objectAtIndex(i));
    // With the ids a, b and c the loop adds a and b to the set and this call marks c. The loop
    // tests i + 1 < count because an unsigned count - 1 would wrap round for an empty list.
    if (ids->count() > 0) matrix->markAsSeen_recordId(true, as<NSString>(ids->lastObject()));
    sheet_->refreshWithTheOthers();
    if (stored) *stored = ids;
    return committed;
}

Status Q3RecordEditor::removeRecord(NSString* recordId) {
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix || !recordId) return Status::Error("the sheet keeps no records");
    int row = matrix->rowForRecordId(recordId);
    if (row < 0)
        return Status::Error("no record '" + recordId->stdString() + "' in sheet '" +
                             sheet_->name()->stdString() + "'");
    matrix->beginTransaction();
    matrix->removeRow(row);
    bool done = false;
    Status committed = matrix->commitTransaction_(true, &done);
    // As in store, the flag decides: if the removal did not happen, the tables are not refreshed.
    if (!done) return committed;
    sheet_->refreshWithTheOthers();
    return committed;
}

Ref<NSString> Q3RecordEditor::save(NSString* recordId, NSDictionary* values, Ref<NSString>* error) {
    Ref<NSMutableDictionary> changes = changesForSave(recordId, values, error);
    if (!changes) return {};
    Ref<NSString> id;
    Status stored = store(recordId, changes, &id);
    if (!stored.ok()) {
        if (error) *error = S(stored.message());
        return {};
    }
    return id;
}

// Nothing is stored here, so a failure at any key leaves the record untouched and the values
// already read are simply discarded.
Ref<NSMutableDictionary> Q3RecordEditor::changesForSave(NSString* recordId, NSDictionary* values,
                                                        Ref<NSString>* error) {
    auto fail = [&](const std::string& why) -> Ref<NSMutableDictionary> {
        if (error) *error = S(why);
        return {};
    };
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix || !sheet_->workspace()) return fail("the sheet keeps no records");
    std::string sheetName = sheet_->name()->stdString();

    // What is written: for a new record the defaults and the values given,
    // for a change only the values given.
    Ref<NSMutableDictionary> changes;
    // What validation sees: the record as it will be.
    Ref<NSMutableDictionary> whole = NSMutableDictionary::dictionary();
    if (recordId) {
        int row = matrix->rowForRecordId(recordId);
        if (row < 0)
            return fail("no record '" + recordId->stdString() + "' in sheet '" + sheetName + "'");
        if (!sheet_->currentUserCanSaveRow(row))
            return fail("you may not change record '" + recordId->stdString() + "' of sheet '" +
                        sheetName + "'");
        changes = NSMutableDictionary::dictionary();
        NSMutableDictionary* record = matrix->objectInRow(row);
        for (const Q3FieldDefinition& field : sheet_->fieldDefinitions()) {
            NSString* name = field.name();
            NSObject* held = record->objectForKey(name);
            // Only fields the user can fill enter whole; validationError treats the others as
            // having no value anyway.
            if (held && isFillable(name)) whole->setObject_forKey(held, name);
        }
    } else {
        if (!mayAdd()) return fail("you may not add records to sheet '" + sheetName + "'");
        changes = newRecordValues();
        whole->addEntriesFromDictionary(changes);
    }

    // For a record holding name "Ann" and town "Rome", a given text town "Oslo" leaves changes
    // with town alone, while whole has name "Ann" and town "Oslo". In a new record a given value
    // replaces the default of the same field.
    Ref<NSMutableArray> keys = values ? values->allKeys() : NSMutableArray::array();
    for (NSObject* key : *keys) {
        auto* field = as<NSString>(key);
        const Q3FieldDefinition* definition = field ? sheet_->definitionOfField(field) : nullptr;
        std::string fieldName = field ? field->stdString() : "";
        if (!definition) return fail("no field '" + fieldName + "' in sheet '" + sheetName + "'");
        if (!isFillable(field))
            return fail("field '" + fieldName + "' of sheet '" + sheetName + "' is hidden");
        if (!sheet_->currentUserMayChangeField(field))
            return fail("you may not change field '" + fieldName + "'");
        std::string problem;
        // Two kinds of nothing come back: a null reference means the value was refused, with the
        // reason in problem, while the null marker means the field is to be removed.
        Ref<NSObject> written = definition->behaviour().valueOfGiven(
            *definition, values->objectForKey(field), matrix->sheets(), &problem);
        if (!written) return fail(problem);
        changes->setObject_forKey(written, field);
        // The marker stays in changes so that store removes the field, but whole loses the field
        // so that a notempty rule sees no value.
        if (written.get() == NSNull::null())
            whole->removeObjectForKey(field);
        else
            whole->setObject_forKey(written, field);
    }

    // Runs after all given values are merged, so a rule is judged on the finished record and not
    // on the order of the keys.
    if (Ref<NSString> invalid = validationError(whole)) {
        if (error) *error = invalid;
        return {};
    }
    return changes;
}

// The right to remove is asked here, by row; removeRecord then finds the row again from the
// identifier and does the transaction.
bool Q3RecordEditor::remove(NSString* recordId, Ref<NSString>* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = S(why);
        return false;
    };
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix || !recordId) return fail("the sheet keeps no records");
    std::string sheetName = sheet_->name()->stdString();
    int row = matrix->rowForRecordId(recordId);
    if (row < 0)
        return fail("no record '" + recordId->stdString() + "' in sheet '" + sheetName + "'");
    if (!sheet_->currentUserCanRemoveRow(row))
        return fail("you may not remove record '" + recordId->stdString() + "' of sheet '" +
                    sheetName + "'");
    Status removed = removeRecord(recordId);
    if (!removed.ok()) return fail(removed.message());
    return true;
}
