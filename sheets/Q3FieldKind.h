// Q3FieldKind: what one kind of field does, behind one interface: the
// arguments its declaration takes, its control in the form (making it,
// showing a value, reading it back), the value a new record starts from,
// whether a "notempty" rule fails, the value written for a value given as
// text (qel-admin set), and what a value shows in a table cell, in sorting
// and printing, and in an export.
//
// One class per kind, one shared instance each: a new kind is its class,
// its value in Q3FieldDefinition::Kind and its line in Q3FieldKind.cpp,
// where named() is the one place a kind's word is compared. The instances hold no state: the record
// parts may be used from any thread, the form parts on the interface thread only.
#pragma once

#include "foundation/Geometry.h"
#include "foundation/NSObject.h"
#include "sheets/Q3FieldDefinition.h"

#include <string>
#include <string_view>
#include <vector>

class NSArray;
class NSControl;
class NSDictionary;
class Q3SheetForm;

class Q3FieldKind {
public:
    // Where a value is shown. The table's cells (and the quick search over
    // them); sorting and the printed report, which take the matrix's
    // resolution; the CSV export.
    enum class Use { Cell, SortAndPrint, Export };

    virtual ~Q3FieldKind() = default;

    // The kind of a word of the configuration, or nothing for an unknown one.
    static const Q3FieldKind* named(std::string_view word);
    static const Q3FieldKind& of(Q3FieldDefinition::Kind kind);

    virtual Q3FieldDefinition::Kind kind() const = 0;
    virtual const char* word() const = 0;

    // ---- the declaration ----

    // Reads the kind's arguments (elements 4 on) into the definition: the
    // problem, or empty.
    virtual std::string readArguments(NSArray* entry, Q3FieldDefinition& into) const;

    // ---- the form (interface thread) ----

    // How far down the next field's row starts.
    virtual int advance() const { return 25; }
    // The control at line (one text line) or tall (a frame that holds a
    // list), not yet shown.
    virtual Ref<NSControl> makeControl(NSRect line, NSRect tall) const = 0;
    // Once the control is in the form: items, columns and choice lists.
    virtual void prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                NSControl* control) const;
    // True for the kinds the user types into; their controls are linked
    // into the focus chain.
    virtual bool isTyped() const { return false; }
    // Shows a record's value (nothing: the empty text, no date, no choice).
    virtual void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                           NSObject* value) const = 0;
    // Shows the value a new record starts from; refill: choice lists are
    // filled again too.
    virtual void showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                              NSObject* start, bool refill) const;
    // What the control holds as the record's value.
    virtual Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                         NSControl* control) const = 0;

    // ---- record values ----

    // The value a new record starts from, given the configured default or
    // nothing.
    virtual Ref<NSObject> newValue(const Q3FieldDefinition& field, NSObject* configured) const = 0;
    // True when a "notempty" rule fails for the value; fillable: the user
    // can fill the field.
    [[nodiscard]] virtual bool isEmpty(NSObject* value, bool fillable) const;
    // The value to write for one given from outside (a text, or a date for
    // the date kinds): nothing with the reason in *problem. The null marker
    // stands for "remove the value". sheets: all sheets, for references.
    virtual Ref<NSObject> valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                                       NSDictionary* sheets, std::string* problem) const;
    // What the value shows in the use; the value itself unless the kind
    // shows something else.
    virtual Ref<NSObject> shownValue(const Q3FieldDefinition& field, NSObject* value,
                                     NSDictionary* sheets, Use use) const;

private:
    static const std::vector<const Q3FieldKind*>& all();
};
