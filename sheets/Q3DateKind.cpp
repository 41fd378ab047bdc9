/*
 * Serves date fields: makes the picker, moves values between record and control, and turns
 * configured or given values into dates. Texts from both sources end in dateOfText, which
 * completes shortened forms before parsing.
 */
#include "sheets/Q3DateKind.h"

#include "foundation/NSDate.h"
#include "foundation/NSNull.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "ui/NSDatePicker.h"

const Q3DateKind& Q3DateKind::shared() {
    static const Q3DateKind kind;
    return kind;
}

Ref<NSDate> Q3DateKind::dateOfText(NSString* text) {
    if (!text) return {};
    std::string given = text->trim()->stdString();
    // The two steps chain: "2008-05-05" (10 bytes) gains a time and has 19, then gains the zone.
    // Texts of other lengths reach the parser unchanged.
    if (given.size() == 10) given += " 00:00:00";
    if (given.size() == 19) given += " +0100";
    return NSDate::dateWithString(NSString::stringWithStdString(given));
}

Ref<NSControl> Q3DateKind::makeControl(NSRect line, NSRect) const {
    Ref<NSDatePicker> picker = NSDatePicker::alloc()->initWithFrame(line);
    picker->setDateOnly(!showsTime());
    return Ref<NSControl>(std::move(picker));
}

void Q3DateKind::showValue(Q3SheetForm&, const Q3FieldDefinition&, NSControl* control,
                           NSObject* value) const {
    // A value that is no date reaches the picker as null.
    if (auto* picker = as<NSDatePicker>(control)) picker->setDateValue(as<NSDate>(value));
}

Ref<NSObject> Q3DateKind::valueOfControl(Q3SheetForm&, const Q3FieldDefinition&,
                                         NSControl* control) const {
    auto* picker = as<NSDatePicker>(control);
    return picker ? Ref<NSObject>(picker->dateValue()) : Ref<NSObject>();
}

Ref<NSObject> Q3DateKind::newValue(const Q3FieldDefinition&, NSObject* configured) const {
    Ref<NSString> text = TextValues::wordsOf(configured);
    if (!text) return {};
    if (text->view() == "now") return NSDate::date();
    // Today is the current date with its time fields set to zero, while "now" keeps the time.
    if (text->view() == "today") {
        SystemTime t = NSDate::date()->systemTime();
        t.hour = t.minute = t.second = t.milliseconds = 0;
        return NSDate::alloc()->initWithSystemTime(t);
    }
    return dateOfText(text);
}

// NSNull means the field is deliberately emptied, while a null reference means the value was
// refused, with the reason in problem if the caller passed one. A missing value is refused as
// well.
Ref<NSObject> Q3DateKind::valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                                       NSDictionary*, std::string* problem) const {
    auto* text = as<NSString>(given);
    if (text && text->trim()->byteLength() == 0) return NSNull::null(); // no date
    if (text) {
        Ref<NSDate> date = dateOfText(text);
        if (!date && problem)
            *problem = "'" + text->stdString() + "' is not a date of the form " +
                       "2008-05-05 09:07:03 +0100";
        return date;
    }
    if (as<NSDate>(given)) return Ref<NSObject>(given);
    if (problem) *problem = "field '" + field.name()->stdString() + "' takes a date";
    return {};
}
