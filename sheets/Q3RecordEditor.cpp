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
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"

#include <string>

QEL_DEFINE_CLASS(Q3RecordEditor)

namespace {

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

std::string kindOf(NSArray* fieldSpec) {
    auto* kind =
        fieldSpec && fieldSpec->count() > 1 ? as<NSString>(fieldSpec->objectAtIndex(1)) : nullptr;
    return kind ? kind->stdString() : "";
}

NSString* nameOf(NSArray* fieldSpec) {
    return fieldSpec && fieldSpec->count() > 0 ? as<NSString>(fieldSpec->objectAtIndex(0))
                                               : nullptr;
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

// The values of an enum field definition.
bool enumHasValue(NSArray* fieldSpec, NSString* value) {
    auto* values = fieldSpec->count() > 2 ? as<NSArray>(fieldSpec->objectAtIndex(2)) : nullptr;
    if (!values || !value) return false;
    for (NSObject* v : *values)
        if (v->isEqual(value)) return true;
    return false;
}

// A date default of the configuration: "now", "today" (midnight) or a date
// text; a list is read as its words joined with blanks.
Ref<NSDate> defaultDate(NSObject* configured) {
    Ref<NSString> text;
    if (auto* word = as<NSString>(configured)) text = word;
    if (auto* words = as<NSArray>(configured)) text = NSString::stringWithArray(words);
    if (!text) return {};
    if (text->view() == "now") return NSDate::date();
    if (text->view() == "today") {
        SystemTime t = NSDate::date()->systemTime();
        t.hour = t.minute = t.second = t.milliseconds = 0;
        return NSDate::alloc()->initWithSystemTime(t);
    }
    return Q3RecordEditor::dateFromText(text);
}

} // namespace

Ref<Q3RecordEditor> Q3RecordEditor::editorWithSheet(Q3Sheet* sheet) {
    return alloc()->initWithSheet(sheet);
}

Ref<Q3RecordEditor> Q3RecordEditor::initWithSheet(Q3Sheet* sheet) {
    sheet_ = sheet;
    return Ref<Q3RecordEditor>(this);
}

void Q3RecordEditor::setFillableFields(NSSet* fields) {
    fillable_ = fields;
}

bool Q3RecordEditor::isFillable(NSString* field) const {
    if (!sheet_ || !field) return false;
    if (fillable_) return fillable_->member(field);
    NSArray* fieldSpec = sheet_->specificationOfField(field);
    return fieldSpec && isKnownKind(kindOf(fieldSpec)) &&
           !sheet_->hiddenFields()->objectForKey(field);
}

Ref<NSDate> Q3RecordEditor::dateFromText(NSString* text) {
    if (!text) return {};
    std::string given = text->trim()->stdString();
    if (given.size() == 10) given += " 00:00:00";
    if (given.size() == 19) given += " +0100";
    return NSDate::dateWithString(S(given));
}

Ref<NSMutableDictionary> Q3RecordEditor::newRecordValues() {
    Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
    if (!sheet_ || !sheet_->fields()) return values;
    for (NSObject* item : *sheet_->fields()) {
        auto* fieldSpec = as<NSArray>(item);
        NSString* name = nameOf(fieldSpec);
        if (!name || !isFillable(name)) continue;
        std::string kind = kindOf(fieldSpec);
        NSObject* configured = sheet_->defaultValues()->objectForKey(name);
        auto* fallback = as<NSString>(configured);
        if (isDateKind(kind)) {
            // Empty unless the configuration says otherwise.
            if (Ref<NSDate> date = defaultDate(configured)) values->setObject_forKey(date, name);
        } else if (kind == "enum") {
            // The pop-up selects the default's item, or none.
            values->setObject_forKey(enumHasValue(fieldSpec, fallback) ? fallback : NSSTR(""),
                                     name);
        } else if (isReferenceKind(kind)) {
            values->setObject_forKey(NSSTR(""), name);
        } else if (isKnownKind(kind)) {
            values->setObject_forKey(fallback ? fallback : NSSTR(""), name);
        }
    }
    return values;
}

Ref<NSString> Q3RecordEditor::validationError(NSDictionary* values) {
    if (!sheet_ || !sheet_->fields()) return {};
    for (NSObject* item : *sheet_->fields()) {
        auto* fieldSpec = as<NSArray>(item);
        NSString* name = nameOf(fieldSpec);
        if (!name) continue;
        std::string kind = kindOf(fieldSpec);
        Ref<NSMutableArray> rules = sheet_->validation()->objectsForKey(name);
        for (NSObject* rule : *rules) {
            if (!isText(rule, "notempty")) continue;
            bool fillable = isFillable(name);
            NSObject* value = !fillable || !values ? nullptr : values->objectForKey(name);
            bool empty = false;
            if (kind == "string" || kind == "multiline")
                empty = !value || value->description()->trim()->byteLength() == 0;
            else if (kind == "enum" || kind == "reference")
                // Nobody can choose what is not shown: such a rule holds.
                empty = fillable && (!value || value->description()->byteLength() == 0);
            if (!empty) continue;
            auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(name));
            std::string text = LocalizedString("validation_notempty")->stdString();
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
    if (recordId && row < 0)
        return Status::Error("no record '" + recordId->stdString() + "' in sheet '" + sheetName +
                             "'");
    matrix->beginTransaction();
    if (row < 0) row = matrix->numberOfRows();
    for (NSObject* item : *sheet_->fields()) {
        NSString* name = nameOf(as<NSArray>(item));
        NSObject* value = name && changes ? changes->objectForKey(name) : nullptr;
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
    sheet_->willStoreRow(NSNumber::numberWithInt(row));
    bool kept = false;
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
    if (!changesList || changesList->count() == 0) return Status::OK();
    Ref<NSMutableArray> ids = NSMutableArray::arrayWithCapacity(changesList->count());
    matrix->beginTransaction();
    for (NSObject* item : *changesList) {
        auto* changes = as<NSDictionary>(item);
        int row = matrix->numberOfRows();
        for (NSObject* field : *sheet_->fields()) {
            NSString* name = nameOf(as<NSArray>(field));
            NSObject* value = name && changes ? changes->objectForKey(name) : nullptr;
            if (!value || value == NSNull::null() || !isFillable(name)) continue;
            matrix->setValue_inRow_column_onlyChangedFields(value, row, name, true);
        }
        if (row >= matrix->numberOfRows()) {
            Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
            fresh->setObject_forKey(Q3Matrix::uniqueId(), NSSTR("__recordId"));
            row = matrix->rowForObject(fresh);
        }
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
        for (NSObject* item : *sheet_->fields()) {
            NSString* name = nameOf(as<NSArray>(item));
            NSObject* held = name ? record->objectForKey(name) : nullptr;
            if (held && isFillable(name)) whole->setObject_forKey(held, name);
        }
    } else {
        if (!sheet_->currentUserCanSaveRow(-1))
            return fail("you may not add records to sheet '" + sheetName + "'");
        changes = newRecordValues();
        whole->addEntriesFromDictionary(changes);
    }

    Ref<NSMutableArray> keys = values ? values->allKeys() : NSMutableArray::array();
    for (NSObject* key : *keys) {
        auto* field = as<NSString>(key);
        NSArray* fieldSpec = field ? sheet_->specificationOfField(field) : nullptr;
        std::string fieldName = field ? field->stdString() : "";
        if (!fieldSpec || !isKnownKind(kindOf(fieldSpec)))
            return fail("no field '" + fieldName + "' in sheet '" + sheetName + "'");
        if (!isFillable(field))
            return fail("field '" + fieldName + "' of sheet '" + sheetName + "' is hidden");
        if (!sheet_->currentUserMayChangeField(field))
            return fail("you may not change field '" + fieldName + "'");
        NSObject* value = values->objectForKey(field);
        std::string kind = kindOf(fieldSpec);
        auto* text = as<NSString>(value);
        Ref<NSObject> written(value);
        if (isDateKind(kind)) {
            if (text && text->trim()->byteLength() == 0) {
                written = NSNull::null(); // no date
            } else if (text) {
                written = Ref<NSObject>(dateFromText(text).get());
                if (!written)
                    return fail("'" + text->stdString() + "' is not a date of the form " +
                                "2008-05-05 09:07:03 +0100");
            } else if (!as<NSDate>(value)) {
                return fail("field '" + fieldName + "' takes a date");
            }
        } else if (!text) {
            return fail("field '" + fieldName + "' takes a text");
        } else if (kind == "enum" && text->byteLength() > 0 && !enumHasValue(fieldSpec, text)) {
            return fail("'" + text->stdString() + "' is not a value of field '" + fieldName + "'");
        } else if (isReferenceKind(kind)) {
            Q3Matrix* target = Q3Matrix::referencedMatrix(matrix->sheets(), fieldSpec);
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
            if (kind == "reference" && kept->count() > 1)
                return fail("field '" + fieldName + "' takes one record");
            written = Ref<NSObject>(kept->componentsJoinedByString(NSSTR(" ")).get());
        }
        changes->setObject_forKey(written, field);
        if (written.get() == NSNull::null())
            whole->removeObjectForKey(field);
        else
            whole->setObject_forKey(written, field);
    }

    if (Ref<NSString> invalid = validationError(whole)) {
        if (error) *error = invalid;
        return {};
    }
    return changes;
}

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
