// Q3MultilineKind: the "multiline" kind: a text of several lines, typed
// into a text view. Otherwise a text as Q3TextKind.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3TextKind.h"

class Q3MultilineKind : public Q3TextKind {
public:
    static const Q3MultilineKind& shared();

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::Multiline; }
    const char* word() const override { return "multiline"; }
    int advance() const override { return 125; }
    Ref<NSControl> makeControl(NSRect line, NSRect tall) const override;
};
