/*
 * Holds only the class definition; raising is inline in the header.
 */
#include "foundation/NSInvalidArgumentException.h"

QEL_DEFINE_CLASS(NSInvalidArgumentException)
