// NSDatePickerCell: the action cell of a date picker; adds nothing.
#pragma once

#include "ui/NSActionCell.h"

class NSDatePickerCell : public NSActionCell {
    QEL_CLASS(NSDatePickerCell, NSActionCell)
public:
    Ref<NSDatePickerCell> init() { return Ref<NSDatePickerCell>(this); }
};
