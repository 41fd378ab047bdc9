// Q3DateTimeKind: the "datetimepicker" kind: a date with its time, picked
// with both. Otherwise a date as Q3DateKind.
// Stateless; see Q3FieldKind for the threads.
#pragma once

#include "sheets/Q3DateKind.h"

class Q3DateTimeKind : public Q3DateKind {
public:
    static const Q3DateTimeKind& shared();

    Q3FieldDefinition::Kind kind() const override { return Q3FieldDefinition::Kind::DateTime; }
    const char* word() const override { return "datetimepicker"; }

protected:
    bool showsTime() const override { return true; }
};
