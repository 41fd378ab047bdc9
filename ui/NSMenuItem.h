// NSMenuItem: a menu entry with a title, an action on a target, or a
// submenu. Every item takes the next menu command identifier from one
// process-wide counter, the first being 15001, so commands never meet the
// control identifiers of buttons (counted from 0). A key equivalent in the
// platform's words ("Ctrl+Q") is the item's shortcut in its window; the
// empty text gives none.
#pragma once

#include "foundation/NSObject.h"

#include <cstdint>

class NSMenu;
class NSString;
class QAction;

class NSMenuItem : public NSObject {
    QEL_CLASS(NSMenuItem, NSObject)
public:
    NSMenuItem();
    ~NSMenuItem() override;

    Ref<NSMenuItem> initWithTitle_action_keyEquivalent(NSString* title, SEL action,
                                                       NSString* keyEquivalent);

    NSString* title() const { return title_.get(); }
    uint32_t itemId() const { return itemId_; }
    SEL action() const { return action_; }
    NSString* keyEquivalent() const { return keyEquivalent_.get(); }
    NSObject* target() const { return target_.get(); }
    void setTarget(NSObject* target) { target_ = target; }
    NSMenu* submenu() const { return submenu_.get(); }
    void setSubmenu(NSMenu* submenu);
    bool hasSubmenu() const { return submenu_.get() != nullptr; }
    NSMenu* menu() const { return menu_.get(); }
    void setMenu(NSMenu* menu);

    // The native action of an item without a submenu, made on first call.
    QAction* nativeAction();

private:
    Ref<NSString> title_;
    SEL action_ = nullptr;
    uint32_t itemId_ = 0;
    Ref<NSMenu> submenu_;
    Ref<NSMenu> menu_;
    Ref<NSObject> target_;
    Ref<NSString> keyEquivalent_;
    QAction* action__ = nullptr; // owned
};
