/*
 * Prepares, checks and stores the values of single records of one sheet, and removes records.
 * Fields are described by arrays: name at index 0, kind at 1 and, for an enum, its values at 2.
 * save() lays the caller's values over the stored record, or over newRecordValues() for a new one,
 * passes the result through validationError() and writes it in one matrix transaction. Rights are
 * those of the current user. Refusals are decided before the transaction begins, so a refused call
 * leaves the matrix unwritten.
 */
#include "workspace/Q3RecordEditor.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3Workspace.h"

#include <string>

QEL_DEFINE_CLASS(Q3RecordEditor)

namespace {

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

// For ["state", "enum", ["open", "done"]] this gives "enum". A missing or non-text kind gives "",
// which isKnownKind() rejects, so save() refuses to set such a field.
std::string kindOf(NSArray* spec) {
    auto* kind = spec && spec->count() > 1 ? as<NSString>(spec->objectAtIndex(1)) : nullptr;
    return kind ? kind->stdString() : "";
}

// Null for a specification without a usable name; the loops over the fields skip those.
NSString* nameOf(NSArray* spec) {
    return spec && spec->count() > 0 ? as<NSString>(spec->objectAtIndex(0)) : nullptr;
}

bool isDateKind(const std::string& kind) {
    return kind == "datepicker" || kind == "datetimepicker";
}

bool isReferenceKind(const std::string& kind) {
    return kind == "reference" || kind == "multireference";
}

bool isKnownKind(const std::string& kind) {
    return kind == "string" || kind == "multiline" || kind == "enum" || isDateKind(kind) ||
           isReferenceKind(kind);
}

bool isText(NSObject* value, const char* text) {
    auto* s = as<NSString>(value);
    return s && s->view() == text;
}

// The values of an enum field's specification.
bool enumHasValue(NSArray* spec, NSString* value) {
    auto* values = spec->count() > 2 ? as<NSArray>(spec->objectAtIndex(2)) : nullptr;
    // No list or no value matches nothing: a new record then starts with "", and save() refuses
    // any text but the empty one.
    if (!values || !value) return false;
    for (NSObject* v : *values)
        if (v->isEqual(value)) return true;
    return false;
}

} // namespace

Ref<Q3RecordEditor> Q3RecordEditor::editorWithSheet(Q3Sheet* sheet) {
    return alloc()->initWithSheet(sheet);
}

Ref<Q3RecordEditor> Q3RecordEditor::initWithSheet(Q3Sheet* sheet) {
    sheet_ = sheet;
    return Ref<Q3RecordEditor>(this);
}

Ref<NSMutableDictionary> Q3RecordEditor::newRecordValues() {
    Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
    // Without a sheet or fields the result is an empty dictionary, not null, so a caller can use
    // it directly.
    if (!sheet_ || !sheet_->fields()) return values;
    for (NSObject* item : *sheet_->fields()) {
        auto* spec = as<NSArray>(item);
        NSString* name = nameOf(spec);
        // A hidden field gets no entry, so save() does not write one for it either.
        if (!name || sheet_->hiddenFields()->objectForKey(name)) continue;
        std::string kind = kindOf(spec);
        auto* fallback = as<NSString>(sheet_->defaultValues()->objectForKey(name));
        if (isDateKind(kind)) {
            // Defaults do not apply to dates: the pickers show now.
            values->setObject_forKey(NSDate::date(), name);
        } else if (kind == "enum") {
            // The pop-up selects the default's item, or none.
            values->setObject_forKey(enumHasValue(spec, fallback) ? fallback : NSSTR(""), name);
        } else if (isReferenceKind(kind)) {
            // References start empty even when the sheet has a default for the field.
            values->setObject_forKey(NSSTR(""), name);
        } else if (isKnownKind(kind)) {
            // Of the known kinds, just "string" and "multiline" get this far. A field of an
            // unknown kind gets no entry at all.
            values->setObject_forKey(fallback ? fallback : NSSTR(""), name);
        }
    }
    return values;
}

// Returns the message for the first field, in the sheet's order, that breaks a rule; an empty Ref
// means the values are valid.
Ref<NSString> Q3RecordEditor::validationError(NSDictionary* values) {
    if (!sheet_ || !sheet_->fields()) return {};
    for (NSObject* item : *sheet_->fields()) {
        auto* spec = as<NSArray>(item);
        NSString* name = nameOf(spec);
        if (!name) continue;
        std::string kind = kindOf(spec);
        Ref<NSMutableArray> rules = sheet_->validation()->objectsForKey(name);
        for (NSObject* rule : *rules) {
            // A field may have several rules; "notempty" is the one enforced here, the others are
            // passed over.
            if (!isText(rule, "notempty")) continue;
            bool hidden = sheet_->hiddenFields()->objectForKey(name) != nullptr;
            NSObject* value = hidden || !values ? nullptr : values->objectForKey(name);
            // Stays false for dates and multireferences, so "notempty" does not bind them. Free
            // text is trimmed first, so three spaces count as empty; an enum or reference is
            // tested as it stands.
            bool empty = false;
            if (kind == "string" || kind == "multiline")
                empty = !value || value->description()->trim()->byteLength() == 0;
            else if (kind == "enum" || kind == "reference")
                empty = !value || value->description()->byteLength() == 0;
            if (!empty) continue;
            auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(name));
            std::string text = LocalizedString("validation_notempty")->stdString();
            size_t at = text.find("%s");
            // The marker is replaced by hand, not by a formatting call, so percent signs in a
            // label do no harm. With the label "Title", "%s is required" becomes "Title is
            // required"; a message without the marker stays as it is.
            if (at != std::string::npos)
                text.replace(at, 2, label ? label->stdString() : name->stdString());
            return S(text);
        }
    }
    return {};
}

Ref<NSString> Q3RecordEditor::save(NSString* recordId, NSDictionary* values, Ref<NSString>* error) {
    // Callers may pass a null error and go by the missing id alone.
    auto fail = [&](const std::string& why) -> Ref<NSString> {
        if (error) *error = S(why);
        return {};
    };
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    Q3Workspace* workspace = sheet_ ? sheet_->workspace() : nullptr;
    if (!matrix || !workspace) return fail("the sheet keeps no records");
    std::string sheetName = sheet_->name()->stdString();

    // -1 stands for a new record until the transaction gives it an index; with it,
    // currentUserCanSaveRow() is asked about adding.
    int row = -1;
    Ref<NSMutableDictionary> shown;
    if (recordId) {
        row = matrix->rowForRecordId(recordId);
        if (row < 0)
            return fail("no record '" + recordId->stdString() + "' in sheet '" + sheetName + "'");
        if (!sheet_->currentUserCanSaveRow(row))
            return fail("you may not change record '" + recordId->stdString() + "' of sheet '" +
                        sheetName + "'");
        // What the form shows for the record: its stored values.
        shown = NSMutableDictionary::dictionary();
        NSMutableDictionary* record = matrix->objectInRow(row);
        // The whole visible record is collected, not just the fields being changed, so that
        // validation judges the record as it will be stored.
        for (NSObject* item : *sheet_->fields()) {
            NSString* name = nameOf(as<NSArray>(item));
            if (!name || sheet_->hiddenFields()->objectForKey(name)) continue;
            std::string kind = kindOf(as<NSArray>(item));
            NSObject* stored = record->objectForKey(name);
            // Holds the substitute alive while the plain pointer stored refers to it. A missing
            // date is shown as now and any other missing value as "", and the save then writes
            // these too.
            Ref<NSObject> fallback;
            if (!stored)
                fallback =
                    isDateKind(kind) ? Ref<NSObject>(NSDate::date()) : Ref<NSObject>(NSSTR(""));
            if (fallback) stored = fallback.get();
            shown->setObject_forKey(stored, name);
        }
    } else {
        if (!sheet_->currentUserCanSaveRow(-1))
            return fail("you may not add records to sheet '" + sheetName + "'");
        shown = newRecordValues();
    }

    Ref<NSMutableSet> roles;
    Ref<NSMutableArray> keys = values ? values->allKeys() : NSMutableArray::array();
    // Each key must pass all its checks before anything is written, so one bad field rejects the
    // whole save.
    for (NSObject* key : *keys) {
        auto* field = as<NSString>(key);
        NSArray* spec = field ? sheet_->specificationOfField(field) : nullptr;
        std::string fieldName = field ? field->stdString() : "";
        if (!spec || !isKnownKind(kindOf(spec)))
            return fail("no field '" + fieldName + "' in sheet '" + sheetName + "'");
        if (sheet_->hiddenFields()->objectForKey(field))
            return fail("field '" + fieldName + "' of sheet '" + sheetName + "' is hidden");
        Ref<NSMutableArray> allowed = sheet_->access()->objectsForKey(field);
        // An empty access list leaves the field open to whoever may save the row. Otherwise one
        // role in common is enough; the roles are fetched once, at the first restricted field.
        if (allowed->count() > 0) {
            if (!roles) roles = workspace->rolesForCurrentUser();
            if (!NSSet::setWithArray(allowed)->intersectsSet(roles))
                return fail("you may not change field '" + fieldName + "'");
        }
        NSObject* value = values->objectForKey(field);
        std::string kind = kindOf(spec);
        auto* text = as<NSString>(value);
        if (isDateKind(kind)) {
            if (text) {
                // The date alone means midnight; the zone is always +0100.
                std::string given = text->stdString();
                // The two steps build on each other: "2008-05-05" has 10 characters, grows to 19
                // with the time, and so also gets the zone, giving "2008-05-05 00:00:00 +0100". A
                // text of another length goes to the parser unchanged.
                if (given.size() == 10) given += " 00:00:00";
                if (given.size() == 19) given += " +0100";
                Ref<NSDate> date = NSDate::dateWithString(S(given));
                if (!date)
                    return fail("'" + text->stdString() + "' is not a date of the form " +
                                "2008-05-05 09:07:03 +0100");
                shown->setObject_forKey(date, field);
                continue;
            }
            if (!as<NSDate>(value)) return fail("field '" + fieldName + "' takes a date");
        } else if (!text) {
            // Tested ahead of the enum and reference cases, which use text without a null check.
            return fail("field '" + fieldName + "' takes a text");
        } else if (kind == "enum" && text->byteLength() > 0 && !enumHasValue(spec, text)) {
            // An empty text passes as "nothing chosen"; whether the field may be empty is left to
            // validationError().
            return fail("'" + text->stdString() + "' is not a value of field '" + fieldName + "'");
        } else if (isReferenceKind(kind)) {
            // If no target matrix is found, any id is refused below, but an empty text can still
            // clear the field.
            Q3Matrix* target = Q3Matrix::referencedMatrix(workspace->sheets(), spec);
            Ref<NSMutableArray> ids = text->split();
            Ref<NSMutableArray> kept = NSMutableArray::array();
            for (NSObject* id : *ids) {
                auto* word = as<NSString>(id);
                if (word->byteLength() == 0) continue;
                if (!target || !target->objectWithRecordId(word))
                    return fail("no record '" + word->stdString() + "' for field '" + fieldName +
                                "'");
                kept->addObject(word);
            }
            // Counted after empty pieces are dropped, so stray separators do not matter, but the
            // same id given twice counts as two.
            if (kind == "reference" && kept->count() > 1)
                return fail("field '" + fieldName + "' takes one record");
            Ref<NSMutableString> joined = kept->componentsJoinedByString(NSSTR(" "));
            // Stored in joined form, with one space between ids, whatever spacing was given.
            shown->setObject_forKey(joined, field);
            continue;
        }
        shown->setObject_forKey(value, field);
    }

    // Runs on the merged values, so a required field left out by the caller still fails if the
    // record has it empty.
    if (Ref<NSString> invalid = validationError(shown)) {
        if (error) *error = invalid;
        return {};
    }

    matrix->beginTransaction();
    // A new record takes the index after the last row: with 4 rows, 0 to 3, it is written to row
    // 4.
    if (row < 0) row = matrix->numberOfRows();
    for (NSObject* item : *sheet_->fields()) {
        NSString* name = nameOf(as<NSArray>(item));
        if (!name || sheet_->hiddenFields()->objectForKey(name)) continue;
        NSObject* value = shown->objectForKey(name);
        // A field without a value, such as one of unknown kind in a new record, is left alone.
        if (value) matrix->setValue_inRow_column(value, row, name);
    }
    // Called after the fields are set and before the commit, so anything the sheet changes in the
    // row belongs to the same transaction.
    sheet_->willStoreRow(NSNumber::numberWithInt(row));
    // Read before the commit, since the id, unlike the index, still finds the record if rows move.
    Ref<NSString> id = as<NSString>(matrix->valueInRow_column(row, NSSTR("__recordId")));
    matrix->commitTransaction_(true);
    // The commit may not move the record, but be sure of the row marked.
    int stored = id ? matrix->rowForRecordId(id) : row;
    // The user's own change should not show up as unseen. A record no longer found gives a
    // negative row and is not marked.
    if (stored >= 0) matrix->markAsSeen_rowIndex(true, stored);
    sheet_->refresh();
    workspace->refreshSheetsExceptThisOne(sheet_);
    return id;
}

bool Q3RecordEditor::remove(NSString* recordId, Ref<NSString>* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = S(why);
        return false;
    };
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    // A null id gets the same message as a sheet without a matrix.
    if (!matrix || !recordId) return fail("the sheet keeps no records");
    std::string sheetName = sheet_->name()->stdString();
    int row = matrix->rowForRecordId(recordId);
    if (row < 0)
        return fail("no record '" + recordId->stdString() + "' in sheet '" + sheetName + "'");
    // The right to remove is asked separately from the right to save, and before the transaction
    // opens.
    if (!sheet_->currentUserCanRemoveRow(row))
        return fail("you may not remove record '" + recordId->stdString() + "' of sheet '" +
                    sheetName + "'");
    matrix->beginTransaction();
    matrix->removeRow(row);
    matrix->commitTransaction_(true);
    sheet_->refresh();
    // save() insists on a workspace, but removal works without one, hence the test.
    if (sheet_->workspace()) sheet_->workspace()->refreshSheetsExceptThisOne(sheet_);
    return true;
}
