/*
 * Hands out status items and keeps them in one shared array.
 */
#include "ui/NSStatusBar.h"

#include "foundation/NSMutableArray.h"
#include "ui/NSStatusItem.h"

QEL_DEFINE_CLASS(NSStatusBar)

NSStatusBar::NSStatusBar() = default;
NSStatusBar::~NSStatusBar() = default;

NSStatusBar* NSStatusBar::systemStatusBar() {
    static NSStatusBar* const bar = [] {
        // The reference is given up on purpose, so the bar lives until the process ends and the
        // returned plain pointer stays valid.
        NSStatusBar* made = NSStatusBar::alloc().leak();
        made->items_ = NSMutableArray::arrayWithCapacity(10);
        return made;
    }();
    return bar;
}

Ref<NSStatusItem> NSStatusBar::statusItemWithLength(float) {
    Ref<NSStatusItem> item = NSStatusItem::alloc()->init();
    // The array holds its own reference, so the item outlives the caller's.
    items_->addObject(item);
    return item;
}

void NSStatusBar::removeStatusItem(NSStatusItem* item) {
    if (item) item->removeIcon();
}
