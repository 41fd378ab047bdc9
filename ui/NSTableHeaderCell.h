// NSTableHeaderCell: the title and the click target/action of a column
// header.
#pragma once

#include "ui/NSActionCell.h"

class NSTableHeaderCell : public NSActionCell {
    QEL_CLASS(NSTableHeaderCell, NSActionCell)
public:
    Ref<NSTableHeaderCell> init() { return Ref<NSTableHeaderCell>(this); }
};
