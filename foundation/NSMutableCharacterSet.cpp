/*
 * Defines the growing character set's class; it lists no extra operations.
 */
#include "foundation/NSMutableCharacterSet.h"

QEL_DEFINE_CLASS(NSMutableCharacterSet)
