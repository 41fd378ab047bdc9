// Q3DateKind: the "datepicker" kind: a date, picked without its time. The
// base of the date-and-time kind, whose picker shows the time too.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3FieldKind.h"

class NSDate;
class NSString;

class Q3DateKind : public Q3FieldKind {
public:
    static const Q3DateKind& shared();

    // A date given as text: "2008-05-05 09:07:03 +0100", or without the
    // zone (+0100), or the day alone (midnight); nothing otherwise.
    static Ref<NSDate> dateOfText(NSString* text);

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::Date; }
    const char* word() const override { return "datepicker"; }
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
    void showValue(Q3SheetForm& form, const Q3FieldDefinition& field, NSControl* control,
                   NSObject* value) const override;
    Ref<NSObject> valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                 NSControl* control) const override;
    // No date unless the configuration gives one: "now", "today" (midnight)
    // or a date as dateOfText reads it (a list as its words joined).
    Ref<NSObject> newValue(const Q3FieldDefinition& field, NSObject* configured) const override;
    // A date, or its text; blanks remove the date.
    Ref<NSObject> valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                               NSDictionary* sheets, std::string* problem) const override;

protected:
    virtual bool showsTime() const { return false; }
};
