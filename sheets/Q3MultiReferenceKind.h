// Q3MultiReferenceKind: the "multireference" kind: identifiers of records
// of the referenced sheet separated by single blanks, chosen as rows of a
// list. Otherwise a reference as Q3ReferenceKind.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3ReferenceKind.h"

class Q3MultiReferenceKind : public Q3ReferenceKind {
public:
    static const Q3MultiReferenceKind& shared();

    Q3FieldDefinition::Kind kind() const override {
        return Q3FieldDefinition::Kind::MultiReference;
    }
    const char* word() const override { return "multireference"; }
    int advance() const override { return 125; }
    // A list with one column, the field's, over a Q3SimpleDataSource.
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
    void prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                        NSControl* control) const override;
    // Fills the choices again and selects, in one selection, the rows of
    // the records the value names that the list holds.
    void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                   NSObject* value) const override;
    void showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                      NSObject* start, bool refill) const override;
    // The selected records' identifiers joined with single blanks.
    Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                 NSControl* control) const override;
    // A "notempty" rule never fails here.
    [[nodiscard]] bool isEmpty(NSObject* value, bool fillable) const override;

protected:
    bool takesSeveral() const override { return true; }
};
