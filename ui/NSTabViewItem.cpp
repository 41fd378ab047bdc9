/*
 * Turns a tab's identifier into the UTF-16 label for the native tab, empty when there is none, and
 * holds the page view set later.
 */
#include "ui/NSTabViewItem.h"

#include "foundation/NSString.h"
#include "ui/NSView.h"

QEL_DEFINE_CLASS(NSTabViewItem)

NSTabViewItem::NSTabViewItem() = default;
NSTabViewItem::~NSTabViewItem() = default;

Ref<NSTabViewItem> NSTabViewItem::initWithIdentifier(NSString* identifier) {
    identifier_ = identifier;
    tie_.text = identifier ? std::u16string(identifier->UTF16String()) : std::u16string();
    tie_.image = -1;
    return Ref<NSTabViewItem>(this);
}

void NSTabViewItem::setView(NSView* view) {
    view_ = view;
}
