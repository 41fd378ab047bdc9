/*
 * Hands out the one shared date-and-time kind, built on first use.
 */
#include "sheets/Q3DateTimeKind.h"

const Q3DateTimeKind& Q3DateTimeKind::shared() {
    static const Q3DateTimeKind kind;
    return kind;
}
