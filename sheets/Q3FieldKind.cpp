/*
 * Holds the table of field kinds and the behaviour a kind gets when it does not override a method.
 * Declarations find their kind by word through named, other code by enum value through of, and
 * both walk the same list. The defaults suit a plain text field that takes no arguments.
 */
#include "sheets/Q3FieldKind.h"

#include "foundation/NSString.h"
#include "sheets/Q3DateKind.h"
#include "sheets/Q3DateTimeKind.h"
#include "sheets/Q3EnumKind.h"
#include "sheets/Q3MultiReferenceKind.h"
#include "sheets/Q3MultilineKind.h"
#include "sheets/Q3ReferenceKind.h"
#include "sheets/Q3TextKind.h"

const std::vector<const Q3FieldKind*>& Q3FieldKind::all() {
    // Every kind a declaration may name, one line each.
    static const std::vector<const Q3FieldKind*> kinds = {
        &Q3TextKind::shared(),           &Q3MultilineKind::shared(), &Q3DateKind::shared(),
        &Q3DateTimeKind::shared(),       &Q3EnumKind::shared(),      &Q3ReferenceKind::shared(),
        &Q3MultiReferenceKind::shared(),
    };
    return kinds;
}

// Compares the whole word with case, and gives null for an unknown one, which callers must test.
const Q3FieldKind* Q3FieldKind::named(std::string_view word) {
    for (const Q3FieldKind* kind : all())
        if (word == kind->word()) return kind;
    return nullptr;
}

const Q3FieldKind& Q3FieldKind::of(Q3FieldDefinition::Kind wanted) {
    for (const Q3FieldKind* kind : all())
        if (kind->kind() == wanted) return *kind;
    // A kind missing from the list falls back to text, so the reference is always valid.
    return Q3TextKind::shared();
}

std::string Q3FieldKind::readArguments(NSArray*, Q3FieldDefinition&) const {
    return {};
}

void Q3FieldKind::prepareControl(Q3SheetForm&, const Q3FieldDefinition&, NSControl*) const {}

void Q3FieldKind::showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field,
                               NSControl* control, NSObject* start, bool) const {
    // The refill flag is ignored here; only kinds with choice lists have a use for it.
    showValue(form, field, control, start);
}

bool Q3FieldKind::isEmpty(NSObject*, bool) const {
    return false;
}

// Takes a text unchanged and refuses anything else, null included. problem may be null when the
// caller does not want the reason.
Ref<NSObject> Q3FieldKind::valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                                        NSDictionary*, std::string* problem) const {
    if (as<NSString>(given)) return Ref<NSObject>(given);
    if (problem) *problem = "field '" + field.name()->stdString() + "' takes a text";
    return {};
}

Ref<NSObject> Q3FieldKind::shownValue(const Q3FieldDefinition&, NSObject* value, NSDictionary*,
                                      Use) const {
    return Ref<NSObject>(value);
}
