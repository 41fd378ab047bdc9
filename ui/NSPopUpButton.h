// NSPopUpButton: a drop-down list of titles that cannot be typed into.
//
// The frame's height is that of the dropped-down list; the closed field
// keeps its natural height at the frame's top. items holds the titles
// whether or not the native list exists, in list order. A user's choice
// sends no action; the application reads the selection when it needs it.
#pragma once

#include "ui/NSButton.h"

class NSMutableArray;

class NSPopUpButton : public NSButton {
    QEL_CLASS(NSPopUpButton, NSButton)
public:
    NSPopUpButton();
    ~NSPopUpButton() override;

    Ref<NSPopUpButton> initWithFrame(NSRect frame);

    QWidget* hWnd() override;

    void addItemWithTitle(NSString* title);
    void removeAllItems();
    NSMutableArray* itemArray() const { return items_.get(); }
    uint32_t numberOfItems() const;

    // -1 when nothing is selected.
    int indexOfSelectedItem();
    // nullptr when nothing is selected.
    NSString* titleOfSelectedItem();
    // -1 or an index past the end clears the selection.
    void selectItemAtIndex(int index);
    // A title that is not in the list clears the selection.
    void selectItemWithTitle(NSString* title);

private:
    Ref<NSMutableArray> items_;
    int selection_ = -1; // used while there is no native list
};
