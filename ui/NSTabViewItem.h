// NSTabViewItem: one tab: its identifier (also its label) and its page view.
#pragma once

#include "foundation/NSObject.h"

#include <string>

class NSString;
class NSView;

class NSTabViewItem : public NSObject {
    QEL_CLASS(NSTabViewItem, NSObject)
public:
    // What the native tab control is given: the label, no image.
    struct NativeItem {
        std::u16string text;
        int image = -1;
    };

    NSTabViewItem();
    ~NSTabViewItem() override;

    Ref<NSTabViewItem> initWithIdentifier(NSString* identifier);

    NSString* identifier() const { return identifier_.get(); }
    NSView* view() const { return view_.get(); }
    void setView(NSView* view);
    const NativeItem& nativeItem() const { return tie_; }

private:
    Ref<NSString> identifier_;
    NativeItem tie_;
    Ref<NSView> view_;
};
