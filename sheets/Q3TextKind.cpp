/*
 * Shows a text in an NSTextField and reads it back, taking a value of another class as the empty
 * text both when filling the control and when making a new value.
 */
#include "sheets/Q3TextKind.h"

#include "foundation/NSString.h"
#include "ui/NSTextField.h"

const Q3TextKind& Q3TextKind::shared() {
    static const Q3TextKind kind;
    return kind;
}

Ref<NSControl> Q3TextKind::makeControl(NSRect line, NSRect) const {
    return Ref<NSControl>(NSTextField::alloc()->initWithFrame(line));
}

void Q3TextKind::showValue(Q3SheetForm&, const Q3FieldDefinition&, NSControl* control,
                           NSObject* value) const {
    auto* text = as<NSString>(value);
    control->setStringValue(text ? text : NSString::string().get());
}

Ref<NSObject> Q3TextKind::valueOfControl(Q3SheetForm&, const Q3FieldDefinition&,
                                         NSControl* control) const {
    return control->stringValue();
}

Ref<NSObject> Q3TextKind::newValue(const Q3FieldDefinition&, NSObject* configured) const {
    auto* text = as<NSString>(configured);
    return text ? Ref<NSObject>(text) : Ref<NSObject>(NSString::string());
}

// Judges a value of any class by its trimmed description, so two blanks count as empty while "0"
// does not; the second argument plays no part.
bool Q3TextKind::isEmpty(NSObject* value, bool) const {
    return !value || value->description()->trim()->byteLength() == 0;
}
