/*
 * Offers a field's declared values as the titles of a pop-up's items and keeps the chosen title as
 * the record's text. readArguments stores the list in the definition, prepareControl fills the
 * pop-up from it, and showValue and valueOfControl then work by title alone. hasValue is the
 * common test for defaults and for values given from outside, and the empty text stands for no
 * choice.
 */
#include "sheets/Q3EnumKind.h"

#include "foundation/NSArray.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "ui/NSPopUpButton.h"

const Q3EnumKind& Q3EnumKind::shared() {
    static const Q3EnumKind kind;
    return kind;
}

std::string Q3EnumKind::readArguments(NSArray* entry, Q3FieldDefinition& into) const {
    NSObject* given = entry->count() > 4 ? entry->objectAtIndex(4) : nullptr;
    Ref<NSArray> values(as<NSArray>(given));
    // A single word such as open becomes a list of one, so the other methods deal only with lists.
    if (!values && as<NSString>(given))
        values = Ref<NSArray>(NSArray::arrayWithObjects({given}).get());
    if (!values) return "an enum needs its list of values as element 4";
    into.setValues(values);
    return {};
}

Ref<NSControl> Q3EnumKind::makeControl(NSRect, NSRect tall) const {
    return Ref<NSControl>(NSPopUpButton::alloc()->initWithFrame(tall));
}

void Q3EnumKind::prepareControl(Q3SheetForm&, const Q3FieldDefinition& field,
                                NSControl* control) const {
    auto* popUp = as<NSPopUpButton>(control);
    if (!popUp || !field.values()) return;
    for (NSObject* value : *field.values()) {
        // A value that yields no words is added under the empty title, so the pop-up is never
        // handed a null one.
        Ref<NSString> title = TextValues::wordsOf(value);
        popUp->addItemWithTitle(title ? title.get() : NSString::string().get());
    }
}

void Q3EnumKind::showValue(Q3SheetForm&, const Q3FieldDefinition&, NSControl* control,
                           NSObject* value) const {
    auto* popUp = as<NSPopUpButton>(control);
    if (!popUp) return;
    auto* text = as<NSString>(value);
    // Anything but a text, a missing value included, is shown by asking for the empty title.
    popUp->selectItemWithTitle(text ? text : NSString::string().get());
}

Ref<NSObject> Q3EnumKind::valueOfControl(Q3SheetForm&, const Q3FieldDefinition&,
                                         NSControl* control) const {
    auto* popUp = as<NSPopUpButton>(control);
    NSString* title = popUp ? popUp->titleOfSelectedItem() : nullptr;
    // No selected title, or a control of another class, reads as the empty text, so the result is
    // never null.
    return title ? Ref<NSObject>(title) : Ref<NSObject>(NSString::string());
}

bool Q3EnumKind::hasValue(const Q3FieldDefinition& field, NSObject* value) {
    if (!field.values() || !value) return false;
    // A value of several words is declared as a list and chosen, stored and
    // given as its words joined, as the pop-up shows it.
    Ref<NSString> given = TextValues::wordsOf(value);
    if (!given) return false;
    for (NSObject* v : *field.values()) {
        Ref<NSString> declared = TextValues::wordsOf(v);
        if (declared && declared->isEqual(given.get())) return true;
    }
    return false;
}

Ref<NSObject> Q3EnumKind::newValue(const Q3FieldDefinition& field, NSObject* configured) const {
    // The pop-up selects the default's item, or none.
    Ref<NSString> text = TextValues::wordsOf(configured);
    return hasValue(field, text) ? Ref<NSObject>(text) : Ref<NSObject>(NSString::string());
}

bool Q3EnumKind::isEmpty(NSObject* value, bool fillable) const {
    // Nobody can choose what is not shown: such a rule holds.
    return fillable && (!value || value->description()->byteLength() == 0);
}

Ref<NSObject> Q3EnumKind::valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                                       NSDictionary* sheets, std::string* problem) const {
    Ref<NSObject> text = Q3FieldKind::valueOfGiven(field, given, sheets, problem);
    auto* s = as<NSString>(text.get());
    // The base has already turned down anything but a text and set the problem, which leaves s
    // null here. The empty text skips the check, because it means no choice and need not be
    // declared.
    if (s && s->byteLength() > 0 && !hasValue(field, s)) {
        if (problem)
            *problem = "'" + s->stdString() + "' is not a value of field '" +
                       field.name()->stdString() + "'";
        return {};
    }
    return text;
}
