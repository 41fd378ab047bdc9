/*
 * Sets up a column with its identifier and a new header cell, ready to take a title.
 */
#include "ui/NSTableColumn.h"

#include "ui/NSTableHeaderCell.h"

QEL_DEFINE_CLASS(NSTableColumn)

NSTableColumn::NSTableColumn() = default;
NSTableColumn::~NSTableColumn() = default;

Ref<NSTableColumn> NSTableColumn::initWithIdentifier(NSObject* identifier) {
    identifier_ = identifier;
    headerCell_ = NSTableHeaderCell::alloc()->init();
    return Ref<NSTableColumn>(this);
}
