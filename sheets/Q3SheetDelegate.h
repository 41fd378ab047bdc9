// Q3SheetDelegate: the window delegate of the windows that show sheets.
// On every resize it fits the native children to the window's new outer
// size: for the main window the tab view, the hint field, every tab page
// and the table of every visible sheet; for a sheet's own window that
// sheet's table. The form controls keep their places.
//
// Refers to its sheet, tab view and hint field without owning them; keeps
// the list of visible sheets. Holds no state between resizes. Interface
// thread only.
#pragma once

#include "foundation/NSArray.h"

class NSNotification;
class NSTabView;
class NSTextField;
class NSWindow;
class Q3Sheet;

class Q3SheetDelegate : public NSObject {
    QEL_CLASS(Q3SheetDelegate, NSObject)
public:
    Q3SheetDelegate();
    ~Q3SheetDelegate() override;

    // The delegate of the main window (no sheet).
    Ref<Q3SheetDelegate> init() { return Ref<Q3SheetDelegate>(this); }
    // The delegate of the sheet's own window.
    Ref<Q3SheetDelegate> initWithSheet(Q3Sheet* sheet);

    // For the main window: the children it lays out.
    void setTabView(NSTabView* tabView) { tabView_ = tabView; }
    void setHintField(NSTextField* hintField) { hintField_ = hintField; }
    void setVisibleSheets(NSArray* sheets) { visibleSheets_ = sheets; }

    // Always true: closing a sheet's window hides it.
    bool windowShouldClose(NSObject* window);
    void windowDidBecomeKey(NSNotification* notification);
    // Lays out the notification's window (its object) afresh.
    void windowDidResize(NSNotification* notification);
    // The same for a window directly.
    void layoutWindow(NSWindow* window);

    Q3Sheet* sheet() const { return sheet_; }

    // The main window's table: x 330, y Hc - 610, Ww - 350 wide, Wh - 150
    // high; a sheet window's: Wh - 80 high.
    static constexpr int kTableX = 330, kTableTopAllowance = 610, kTableWidthLoss = 350;
    static constexpr int kMainTableHeightLoss = 150, kSheetTableHeightLoss = 80;

private:
    Q3Sheet* sheet_ = nullptr;         // not owned
    NSTabView* tabView_ = nullptr;     // not owned
    NSTextField* hintField_ = nullptr; // not owned
    Ref<NSArray> visibleSheets_;
};
