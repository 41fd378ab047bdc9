// NSTabView: a notebook of pages, one per item.
//
// Each page is a native child window with a 100 ms timer that creates the
// controls added to the page (deferred creation); only the page of the
// current tab is shown. Switching tabs hides the page left and shows the page
// entered (routed by the application).
#pragma once

#include "ui/NSControl.h"

class NSMutableArray;
class NSTabViewItem;

class NSTabView : public NSControl {
    QEL_CLASS(NSTabView, NSControl)
public:
    NSTabView();
    ~NSTabView() override;

    // Page geometry inside the tab control: x, y, and what the width and
    // height lose against the tab control's outer size.
    static constexpr int kPageX = 1, kPageY = 23, kPageWidthLoss = 4, kPageHeightLoss = 26;

    Ref<NSTabView> initWithFrame(NSRect frame);

    QWidget* hWnd() override;

    void addTabViewItem(NSTabViewItem* item);
    NSTabViewItem* tabViewItemAtIndex(uint32_t index) const;
    uint32_t numberOfTabViewItems() const;

    // The native tab control's current selection, -1 before the first tab.
    int nativeSelectedIndex() const { return nativeSelection_; }

    // Asked "tabView:shouldSelectTabViewItem:" (this view, the item the user
    // chose) before a tab the user chose is entered; a false answer keeps
    // the current tab. Not retained.
    void setDelegate(NSObject* delegate) { delegate_ = delegate; }
    NSObject* delegate() const { return delegate_; }
    // Changes the text the tab of that item shows (its identifier stays).
    void setLabel_ofItemAtIndex(NSString* label, uint32_t index);
    // Selects the tab as a click on it does (the delegate is asked).
    void selectTabViewItemAtIndex(uint32_t index);

private:
    Ref<NSMutableArray> items_;
    int nativeSelection_ = -1;
    NSObject* delegate_ = nullptr; // not retained
};
