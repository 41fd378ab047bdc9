// NSStatusBar: the notification area's items. One instance, the system
// status bar, made on first use. Event-loop thread only.
#pragma once

#include "foundation/NSObject.h"

class NSMutableArray;
class NSStatusItem;

class NSStatusBar : public NSObject {
    QEL_CLASS(NSStatusBar, NSObject)
public:
    NSStatusBar();
    ~NSStatusBar() override;

    static NSStatusBar* systemStatusBar();

    // A new item, kept in items; it shows nothing until it has an image.
    Ref<NSStatusItem> statusItemWithLength(float length);
    // Removes the item's icon; the item stays in items.
    void removeStatusItem(NSStatusItem* item);
    NSMutableArray* items() const { return items_.get(); }

private:
    Ref<NSMutableArray> items_;
};
