// Q3TextKind: the "string" kind: a text typed into a single-line field.
// The base of the multi-line kind, which differs only in its control.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3FieldKind.h"

class Q3TextKind : public Q3FieldKind {
public:
    static const Q3TextKind& shared();

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::String; }
    const char* word() const override { return "string"; }
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
    bool isTyped() const override { return true; }
    void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                   NSObject* value) const override;
    Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                 NSControl* control) const override;
    // The configured default text, else the empty text.
    Ref<NSObject> newValue(const Q3FieldDefinition& field, NSObject* configured) const override;
    // Empty when there is no value or only blanks.
    [[nodiscard]] bool isEmpty(NSObject* value, bool fillable) const override;
};
