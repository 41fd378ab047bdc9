/*
 * Holds just the QEL_DEFINE_CLASS entry for the date picker's cell.
 */
#include "ui/NSDatePickerCell.h"

QEL_DEFINE_CLASS(NSDatePickerCell)
