/*
 * Supplies the class definition; the behaviour is inline in the header.
 */
#include "foundation/NSConstantString.h"

QEL_DEFINE_CLASS(NSConstantString)
