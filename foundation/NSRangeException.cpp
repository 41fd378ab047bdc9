/*
 * Defines the class that lets range errors be told apart.
 */
#include "foundation/NSRangeException.h"

QEL_DEFINE_CLASS(NSRangeException)
