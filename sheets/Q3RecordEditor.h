// Q3RecordEditor: the one editing path of a sheet's records, shared by the
// form and by qel-admin: the values a new record starts from (the sheet's
// defaults), the "notempty" validation with the form's message texts, and
// storing the changed fields of one record (or removing it) in a
// transaction committed with synchronisation, with the message hook, the
// seen mark and the refresh of the tables. save and remove add what a tool
// needs on top: the rights of the ladder, field access roles and values
// given as text.
//
// Only the fields given are written, so a field another user changed
// meanwhile keeps that user's value. A field the user cannot fill (hidden,
// or without a control in the form) is never written here.
//
// Refers to its sheet (not owned). Interface thread, like the form.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <optional>
#include <vector>

class NSDate;
class NSArray;
class NSDictionary;
class NSMutableArray;
class NSMutableDictionary;
class NSSet;
class NSString;
class Q3FieldDefinition;
class Q3Sheet;

class Q3RecordEditor : public NSObject {
    QEL_CLASS(Q3RecordEditor, NSObject)
public:
    Q3RecordEditor() = default;

    static Ref<Q3RecordEditor> editorWithSheet(Q3Sheet* sheet);
    Ref<Q3RecordEditor> initWithSheet(Q3Sheet* sheet);

    // The fields the user can fill: every declared field that is not
    // hidden, or, once set, only those (the form's controls).
    void setFillableFields(NSSet* fields);
    [[nodiscard]] bool isFillable(NSString* field) const;

    // The values a new record starts from, for the fillable fields, as
    // each kind makes them from the sheet's defaults (Q3FieldKind::newValue):
    // the default (or the empty text) for string, multiline and enum
    // fields (an enum default that is no value of the field gives the
    // empty text); the date kinds only when the configuration gives a
    // default ("now", "today" or a date), else no value; references the
    // empty text.
    Ref<NSMutableDictionary> newRecordValues();

    // The first failing "notempty" rule over values (field order, then rule
    // order), as the text of "validation_notempty" with the field's label;
    // nothing when every rule holds. A text field the user cannot fill
    // counts as empty; an enum or reference the user cannot fill passes.
    Ref<NSString> validationError(NSDictionary* values);

    // Writes changes (field name -> value; the null marker removes the
    // field) into the record with that identifier, or a new record when
    // recordId is nothing, in declaration order and in one transaction with
    // willStoreRow:, committed with synchronisation; the record becomes
    // seen and the tables refresh. A record without changes is still
    // stored, its stamps kept. With countEvery a value equal to the one
    // held still counts as changed: it gets a new version and travels,
    // which settles the field's conflicts on every copy. The identifier in
    // *stored. Fails when recordId names no record, or with the commit's
    // cause (the record is then as before).
    [[nodiscard]] Status store(NSString* recordId, NSDictionary* changes, Ref<NSString>* stored,
                               bool countEvery = false);
    // Adds one new record per entry of changesList (dictionaries as
    // changesForSave makes them) in ONE transaction committed with
    // synchronisation: all are stored, stamped and queued for the other
    // users, or, when the commit fails, none (the matrix is as before).
    // The records become seen (one write of the marks) and the tables
    // refresh once. The new identifiers in order in *stored.
    [[nodiscard]] Status storeNewRecords(NSArray* changesList, Ref<NSMutableArray>* stored);
    // Removes the record in a transaction committed with synchronisation
    // and refreshes the tables; fails when there is no such record or the
    // store fails (the record is then still there).
    [[nodiscard]] Status removeRecord(NSString* recordId);

    // Creates (recordId absent) or changes the record from values given as
    // texts: new records start from newRecordValues, changes write only the
    // fields given (a value for an unknown or hidden field, or for a field
    // whose access roles the user lacks, is an error; an empty date removes
    // the date). The record's id, or nothing with the reason in *error: no
    // such record, no right, validation, a failed store.
    [[nodiscard]] Ref<NSString> save(NSString* recordId, NSDictionary* values,
                                     Ref<NSString>* error);

    // What save would write, after its checks (rights, fields, values,
    // validation), without storing anything: the changes for store, or
    // nothing with the reason in *error.
    [[nodiscard]] Ref<NSMutableDictionary> changesForSave(NSString* recordId, NSDictionary* values,
                                                          Ref<NSString>* error);

    // Asks once whether the user may add records to the sheet and answers
    // every later new record of this editor with that: for an import of
    // many records on one thread, where the rights do not change meanwhile.
    // The answer.
    bool holdRightToAdd();
    // Works out once which values a new record starts from and answers
    // every later newRecordValues of this editor from that, working out
    // again only the dates (a default of "now" or "today" is the moment's):
    // for an import, where the sheet's configuration does not change.
    void holdNewRecordValues();

    // Removes the record; true when it was removed. False with the reason
    // in *error: no such record, no right, a failed store.
    [[nodiscard]] bool remove(NSString* recordId, Ref<NSString>* error);

private:
    Q3Sheet* sheet_ = nullptr;
    // Whether the user may add records (the sheet's answer, or the one
    // held).
    bool mayAdd() const;

    Ref<NSSet> fillable_; // nothing: every shown field
    std::optional<bool> heldMayAdd_;
    // A new record's start, in field order, once held.
    struct HeldValue {
        const Q3FieldDefinition* field;
        NSObject* configured; // the sheet's default (not retained)
        Ref<NSObject> value;  // nothing: a date, made each time
    };
    std::optional<std::vector<HeldValue>> heldNew_;
};
