/*
 * Expands the class-definition macro once; the methods are inline in the header.
 */
#include "foundation/NSWindowDidResizeNotification.h"

QEL_DEFINE_CLASS(NSWindowDidResizeNotification)
