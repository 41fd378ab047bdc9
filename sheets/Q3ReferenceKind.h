// Q3ReferenceKind: the "reference" kind: the identifier of one record of
// the referenced sheet, chosen in a pop-up that lists the display texts of
// the records that sheet shows. The base of the multi-reference kind.
//
// Also the one answer to what a reference value shows (shownText), for
// every kind that refers to records: the table's cells, sorting and the
// printed report, and the export each get the text written for them.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3FieldKind.h"

#include <string>
#include <string_view>
#include <vector>

class NSString;
class Q3Matrix;

class Q3ReferenceKind : public Q3FieldKind {
public:
    static const Q3ReferenceKind& shared();

    // What a reference value shows in a use. Identifiers are the pieces
    // between single blanks (an empty piece names no record).
    // - Cell: the display text of each record that exists, joined with
    //   "; "; records that do not exist are left out.
    // - SortAndPrint: the display parts of every record run together and
    //   trimmed; "???" as soon as an identifier names no record (with the
    //   line "##### kind identifier" on the standard output).
    // - Export: for each identifier (split at every white space) and each
    //   display field, the record's value, or "NULL" when the record or
    //   its value is missing, all joined with "; ".
    static Ref<NSString> shownText(const Q3FieldDefinition& field, NSObject* value,
                                   NSDictionary* sheets, Use use);
    // The display text of a record: for each display field name the
    // record's value, or the name itself when the record has none, each
    // followed by a blank, the whole trimmed.
    static Ref<NSString> displayTextOfRecord_displayFields(NSDictionary* record,
                                                           NSArray* displayFields);
    // For each identifier of the value, the display text of the record of
    // referenced, or the empty text when it names none (reference filters).
    static std::vector<std::string> displayTextsOfValue(NSObject* value, Q3Matrix* referenced,
                                                        NSArray* displayFields);
    // The identifiers of a reference value: the pieces between single
    // blanks, empty ones included ("" is one empty identifier).
    static std::vector<std::string_view> recordIdsOf(std::string_view value);
    // The matrix of the field's referenced sheet among sheets (name ->
    // Q3Sheet), or nothing when there is no such sheet.
    static Q3Matrix* referencedMatrix(NSDictionary* sheets, const Q3FieldDefinition& field);

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::Reference; }
    const char* word() const override { return "reference"; }
    // Element 4: the referenced sheet's name; element 5: the list of
    // display field names (a single word is a list of one).
    std::string readArguments(NSArray* entry, Q3FieldDefinition& into) const override;
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
    // The choice list is filled from the referenced sheet.
    void prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                        NSControl* control) const override;
    // Fills the choices again and selects the referenced record's item
    // (none when the referenced sheet does not show it).
    void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                   NSObject* value) const override;
    void showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                      NSObject* start, bool refill) const override;
    // The chosen record's identifier, or the empty text.
    Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                 NSControl* control) const override;
    // The empty text: nothing chosen.
    Ref<NSObject> newValue(const Q3FieldDefinition& field, NSObject* configured) const override;
    [[nodiscard]] bool isEmpty(NSObject* value, bool fillable) const override;
    // Identifiers separated by blanks, each of a record of the referenced
    // sheet; one at the most for this kind. Written joined by single
    // blanks.
    Ref<NSObject> valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                               NSDictionary* sheets, std::string* problem) const override;
    Ref<NSObject> shownValue(const Q3FieldDefinition& field, NSObject* value, NSDictionary* sheets,
                             Use use) const override;

protected:
    virtual bool takesSeveral() const { return false; }
};
