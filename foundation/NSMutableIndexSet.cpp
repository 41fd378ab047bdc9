/*
 * Defines the growing index set's class; it lists no extra operations.
 */
#include "foundation/NSMutableIndexSet.h"

QEL_DEFINE_CLASS(NSMutableIndexSet)
