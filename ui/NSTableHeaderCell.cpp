/*
 * Holds the class definition alone; behaviour is inline or inherited.
 */
#include "ui/NSTableHeaderCell.h"

QEL_DEFINE_CLASS(NSTableHeaderCell)
