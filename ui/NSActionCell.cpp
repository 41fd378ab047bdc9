/*
 * Registers a cell class whose retained target pairs with an action selector.
 */
#include "ui/NSActionCell.h"

QEL_DEFINE_CLASS(NSActionCell)
