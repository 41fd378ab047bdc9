/*
 * Binds a text to a control; the text stays in the cell and is not passed on.
 */
#include "ui/NSCell.h"

#include "foundation/NSString.h"
#include "ui/NSControl.h"

QEL_DEFINE_CLASS(NSCell)

NSCell::NSCell() = default;
NSCell::~NSCell() = default;

Ref<NSCell> NSCell::initWithControl(NSControl* control) {
    control_ = control;
    return Ref<NSCell>(this);
}

void NSCell::setStringValue(NSString* value) {
    stringValue_ = value;
}
