/*
 * Initialises the text through NSControl and returns it under its own type.
 */
#include "ui/NSText.h"

QEL_DEFINE_CLASS(NSText)

Ref<NSText> NSText::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    return Ref<NSText>(this);
}
