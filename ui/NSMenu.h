// NSMenu: a list of menu items, for a window's menu bar or as a pop-up.
//
// The native menu is made on first demand, so menus can be built and
// triggered without a display. A chosen native item arrives as a menu
// command at the window the menu belongs to (its menu bar's window, or the
// window that showed the pop-up) and is routed to that window's menu with
// trigger, which searches every submenu.
#pragma once

#include "foundation/NSObject.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <vector>

class NSMenuItem;
class NSMutableArray;
class NSString;
class QMenu;
class QWidget;

class NSMenu : public NSObject {
    QEL_CLASS(NSMenu, NSObject)
public:
    NSMenu();
    ~NSMenu() override;

    Ref<NSMenu> initWithTitle(NSString* title);
    Ref<NSMenu> initPopupMenuWithTitle(NSString* title);

    NSString* title() const { return title_.get(); }
    void addItem(NSMenuItem* item);
    NSMutableArray* itemArray() const { return items_.get(); }
    bool isPopup() const { return popup_; }

    // Performs the action of every item (in submenus too) with that command
    // identifier, with the item as sender.
    void trigger(uint32_t command);

    // The native menu, made on first call (nullptr without a Qt application).
    QMenu* hMenu();
    // Adds the items' native entries to a widget's menu bar or menu.
    void addNativeItemsTo(QWidget* menuOwner);
    // The window that receives this menu's commands; passed on to submenus.
    void setCommandWindow(QWidget* window);
    QWidget* commandWindow() const { return commandWindow_; }

private:
    void addNative(QWidget* owner, NSMenuItem* item);

    Ref<NSString> title_;
    Ref<NSMutableArray> items_;
    bool popup_ = false;
    QMenu* hMenu_ = nullptr; // owned
    std::vector<QPointer<QWidget>> owners_;
    QPointer<QWidget> commandWindow_;
};
