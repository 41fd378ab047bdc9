// Q3FieldDefinition: one field of a sheet as its declaration reads: the
// name, the label, where it shows (form and table, form only, or hidden),
// its kind with the kind's behaviour (Q3FieldKind), the enum values or the
// referenced sheet and its display fields, and the roles that may change it.
// Read once when the sheet reads its list; the positional list the stored
// formats know, (name kind arguments...), is kept beside it.
//
// A plain value: copies share the immutable lists they hold. Built on the
// thread that reads the configuration, then only read, from any thread.
#pragma once

#include "foundation/NSArray.h"
#include "foundation/NSString.h"

#include <string>

class Q3FieldKind;

class Q3FieldDefinition {
public:
    enum class Kind { String, Multiline, Date, DateTime, Enum, Reference, MultiReference };
    // field: form and table column; formfield: form only; hiddenfield:
    // in the records, but neither control nor column.
    enum class Location { Table, Form, Hidden };

    // What reading a declaration gave. A declaration of an unknown kind
    // still names its field, so its label and location count; any other
    // problem declares nothing.
    struct Reading;
    // Reads (field D as K ...), (formfield ...) or (hiddenfield ...).
    static Reading read(NSArray* entry);
    // A configuration name as a label (and as a sheet's title): "firstName"
    // is "First name", "org_unit" "Org unit", a run of capitals stays one
    // word.
    static Ref<NSString> labelOfName(NSString* name);

    NSString* name() const { return name_.get(); }
    NSString* label() const { return label_.get(); }
    Location location() const { return location_; }
    bool isHidden() const { return location_ == Location::Hidden; }
    bool isInTable() const { return location_ == Location::Table; }
    // The kind and its behaviour: only a declared field has them (the
    // definitions a sheet holds all do).
    Kind kind() const;
    const Q3FieldKind& behaviour() const { return *behaviour_; }
    // The kind's word ("string", "reference", ...).
    const char* kindWord() const;
    // The enum's values, in the order written.
    NSArray* values() const { return values_.get(); }
    // The referenced sheet and the display fields of a reference kind.
    NSString* referencedSheet() const { return referencedSheet_.get(); }
    NSArray* displayFields() const { return displayFields_.get(); }
    [[nodiscard]] bool isReference() const { return referencedSheet_ != nullptr; }
    // The role names of the field's access entries; empty: anyone.
    NSArray* access() const { return access_.get(); }
    void setAccess(NSArray* roles) { access_ = roles; }
    // (name kind), (name enum values), (name kind sheet display).
    NSArray* positionalList() const { return positionalList_.get(); }

    // For the kinds: the arguments read after the kind word.
    void setValues(NSArray* values) { values_ = values; }
    void setReference(NSString* sheet, NSArray* displayFields) {
        referencedSheet_ = sheet;
        displayFields_ = displayFields;
    }

private:
    Ref<NSString> name_;
    Ref<NSString> label_;
    Location location_ = Location::Table;
    const Q3FieldKind* behaviour_ = nullptr;
    Ref<NSArray> values_;
    Ref<NSString> referencedSheet_;
    Ref<NSArray> displayFields_;
    Ref<NSArray> access_;
    Ref<NSArray> positionalList_;
};

struct Q3FieldDefinition::Reading {
    Q3FieldDefinition definition;
    // Empty when the entry declares a field.
    std::string problem;
    // The name, label and location were read (also for an unknown kind).
    bool named = false;
    [[nodiscard]] bool declares() const { return problem.empty(); }
};
