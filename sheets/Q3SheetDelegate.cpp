/*
 * Fits native controls to a window's outer size. A resize notification hands its window to
 * layoutWindow, which takes one of two paths: with a sheet set it places that sheet's table and
 * stops, otherwise it places the tab view and its pages, the hint field and the tables of the
 * visible sheets. Both paths use placeTable, which records the new place in view coordinates as
 * well as in native ones.
 */
#include "sheets/Q3SheetDelegate.h"

#include "foundation/Functions.h"
#include "foundation/NSNotification.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

QEL_DEFINE_CLASS(Q3SheetDelegate,
                 QEL_METHOD("windowShouldClose:", &Q3SheetDelegate::windowShouldClose)
                     QEL_METHOD("windowDidBecomeKey:", &Q3SheetDelegate::windowDidBecomeKey)
                         QEL_METHOD("windowDidResize:", &Q3SheetDelegate::windowDidResize))

namespace {

// Moves the table's native list and keeps its frame in step, so a list
// that is made later (on a tab page) appears at the same place.
void placeTable(NSTableView* table, int x, int y, int width, int height) {
    if (!table) return;
    // View coordinates count from the bottom, native ones from the top. In a superview 680 high, y
    // 70 and height 600 give a view origin of 680 - 670 = 10.
    if (NSView* super = table->superview()) {
        float superHeight = super->bounds().size.height;
        table->setBounds(MakeRect(static_cast<float>(x),
                                  superHeight - static_cast<float>(y + height),
                                  static_cast<float>(width), static_cast<float>(height)));
    }
    table->setNativeFrame(x, y, width, height);
    if (table->currentHWnd()) table->relayoutColumns();
}

} // namespace

Q3SheetDelegate::Q3SheetDelegate() = default;
Q3SheetDelegate::~Q3SheetDelegate() = default;

Ref<Q3SheetDelegate> Q3SheetDelegate::initWithSheet(Q3Sheet* sheet) {
    sheet_ = sheet;
    return Ref<Q3SheetDelegate>(this);
}

bool Q3SheetDelegate::windowShouldClose(NSObject*) {
    return true;
}

void Q3SheetDelegate::windowDidBecomeKey(NSNotification*) {}

void Q3SheetDelegate::windowDidResize(NSNotification* notification) {
    if (notification) layoutWindow(as<NSWindow>(notification->object()));
}

void Q3SheetDelegate::layoutWindow(NSWindow* window) {
    if (!window) return;
    NSRect outer = window->frame();
    int ww = static_cast<int>(outer.size.width);
    int wh = static_cast<int>(outer.size.height);
    // Without a content view its height is estimated from the outer height.
    int hc = window->contentView() ? static_cast<int>(window->contentView()->bounds().size.height)
                                   : wh - NSWindow::kFrameAllowance;
    // A content height of 680 puts the table at y 70.
    int tableY = hc - kTableTopAllowance;
    if (sheet_) {
        placeTable(sheet_->tableView(), kTableX, tableY, ww - kTableWidthLoss,
                   wh - kSheetTableHeightLoss);
        // With a sheet set, the main window's children below are not touched.
        return;
    }
    if (tabView_) {
        tabView_->setNativeFrame(-1, 0, ww - 7, wh - 79);
        for (uint32_t i = 0; i < tabView_->numberOfTabViewItems(); ++i)
            if (NSView* page = tabView_->tabViewItemAtIndex(i)->view())
                page->setNativeFrame(0, 20, ww - 8, wh - 100);
    }
    if (hintField_) hintField_->setNativeFrame(5, wh - 74, ww - 18, 20);
    if (!visibleSheets_) return;
    for (NSObject* item : *visibleSheets_)
        if (auto* sheet = as<Q3Sheet>(item))
            placeTable(sheet->tableView(), kTableX, tableY, ww - kTableWidthLoss,
                       wh - kMainTableHeightLoss);
}
