/*
 * Supplies the shared multiline kind and its control, a text view in the second frame offered.
 */
#include "sheets/Q3MultilineKind.h"

#include "ui/NSTextView.h"

const Q3MultilineKind& Q3MultilineKind::shared() {
    static const Q3MultilineKind kind;
    return kind;
}

Ref<NSControl> Q3MultilineKind::makeControl(NSRect, NSRect tall) const {
    return Ref<NSControl>(NSTextView::alloc()->initWithFrame(tall));
}
