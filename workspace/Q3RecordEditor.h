// Q3RecordEditor: the record commands New, Save and Remove of one sheet,
// working on field values instead of form controls, with the form's rules:
// a new record starts from the sheet's defaults, "notempty" validation with
// the form's message texts, the rights of the ladder (deposit for a new
// record, update or update own for a change, remove or remove own for a
// removal), field access roles, the message hook, stamps, a commit with
// synchronisation, the seen mark and the refresh of the other sheets.
//
// Refers to its sheet (not owned). Main thread, like the form.
#pragma once

#include "foundation/NSObject.h"

class NSDictionary;
class NSMutableDictionary;
class NSString;
class Q3Sheet;

class Q3RecordEditor : public NSObject {
    QEL_CLASS(Q3RecordEditor, NSObject)
public:
    Q3RecordEditor() = default;

    static Ref<Q3RecordEditor> editorWithSheet(Q3Sheet* sheet);
    Ref<Q3RecordEditor> initWithSheet(Q3Sheet* sheet);

    // The values the form shows for a new record: the default (or the
    // empty text) for string, multiline and enum fields, now for the date
    // kinds; references start empty. Hidden fields are left out.
    Ref<NSMutableDictionary> newRecordValues();

    // The first failing "notempty" rule over values (field order, then rule
    // order), as the text of "validation_notempty" with the field's label;
    // nothing when every rule holds. A hidden field counts as empty.
    Ref<NSString> validationError(NSDictionary* values);

    // Creates (recordId absent) or changes the record: new records start
    // from newRecordValues, then values are written field by field (a
    // value for an unknown or hidden field, or for a field whose access
    // roles the user lacks, is an error). The record's id, or nothing with
    // the reason in *error: no such record, no right, validation.
    [[nodiscard]] Ref<NSString> save(NSString* recordId, NSDictionary* values,
                                     Ref<NSString>* error);

    // Removes the record; true when it was removed. False with the reason
    // in *error: no such record, no right.
    [[nodiscard]] bool remove(NSString* recordId, Ref<NSString>* error);

private:
    Q3Sheet* sheet_ = nullptr;
};
