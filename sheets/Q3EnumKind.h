// Q3EnumKind: the "enum" kind: one of the values the declaration lists,
// chosen in a pop-up. Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3FieldKind.h"

class Q3EnumKind : public Q3FieldKind {
public:
    static const Q3EnumKind& shared();

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::Enum; }
    const char* word() const override { return "enum"; }
    // Element 4: the list of values (a single word is a list of one).
    std::string readArguments(NSArray* entry, Q3FieldDefinition& into) const override;
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
    // The values become the pop-up's items, in the order written.
    void prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                        NSControl* control) const override;
    void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                   NSObject* value) const override;
    Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                 NSControl* control) const override;
    // The default when it is one of the values, else the empty text.
    Ref<NSObject> newValue(const Q3FieldDefinition& field, NSObject* configured) const override;
    // Nothing chosen; a field nobody can fill passes.
    [[nodiscard]] bool isEmpty(NSObject* value, bool fillable) const override;
    // The empty text or one of the values.
    Ref<NSObject> valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                               NSDictionary* sheets, std::string* problem) const override;

    // Whether value is one the field offers: compared as the pop-up shows
    // them, a declared list by its words joined with blanks.
    [[nodiscard]] static bool hasValue(const Q3FieldDefinition& field, NSObject* value);
};
