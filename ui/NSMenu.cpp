/*
 * Keeps a list of items and mirrors them as Qt actions in the menu's own QMenu, made on the first
 * hMenu call, and in the widgets given to addNativeItemsTo. A chosen action goes to
 * NSApplication::handleCommand with its item's identifier; trigger leads from an identifier to the
 * targets' actions. An init method must run first, since it creates items_.
 */
#include "ui/NSMenu.h"

#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSControl.h"
#include "ui/NSMenuItem.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QVariant>

#include <algorithm>

QEL_DEFINE_CLASS(NSMenu)

NSMenu::NSMenu() = default;

NSMenu::~NSMenu() {
    // This menu is the context of the connections made in addNative, so deleting it also drops the
    // lambdas that hold a bare this.
    delete hMenu_;
}

Ref<NSMenu> NSMenu::initWithTitle(NSString* title) {
    title_ = title;
    items_ = NSMutableArray::array();
    return Ref<NSMenu>(this);
}

Ref<NSMenu> NSMenu::initPopupMenuWithTitle(NSString* title) {
    initWithTitle(title);
    popup_ = true;
    return Ref<NSMenu>(this);
}

void NSMenu::addItem(NSMenuItem* item) {
    if (!item) return;
    items_->addObject(item);
    // setCommandWindow reaches just the items present when it runs, so a submenu added later gets
    // the window here.
    if (item->submenu()) item->submenu()->setCommandWindow(commandWindow_);
    if (hMenu_) addNative(hMenu_, item);
    for (auto& owner : owners_)
        if (owner) addNative(owner, item);
}

void NSMenu::trigger(uint32_t command) {
    // Every item is visited, also after a match.
    for (uint32_t i = 0; i < items_->count(); ++i) {
        auto* item = as<NSMenuItem>(items_->objectAtIndex(i));
        if (!item) continue;
        // An item with a submenu passes the command down; its own identifier is not compared.
        if (NSMenu* submenu = item->submenu())
            submenu->trigger(command);
        else if (item->itemId() == command && item->target())
            item->target()->performSelector_withObject(item->action(), item);
    }
}

QMenu* NSMenu::hMenu() {
    if (hMenu_) return hMenu_;
    // QMenu is a widget and needs a QApplication; without one the next call tries again.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    hMenu_ = new QMenu(NSControl::toQString(title_));
    for (uint32_t i = 0; i < items_->count(); ++i)
        addNative(hMenu_, as<NSMenuItem>(items_->objectAtIndex(i)));
    return hMenu_;
}

void NSMenu::addNativeItemsTo(QWidget* menuOwner) {
    if (!menuOwner) return;
    owners_.erase(std::remove_if(owners_.begin(), owners_.end(), [](auto& o) { return !o; }),
                  owners_.end());
    owners_.emplace_back(menuOwner);
    for (uint32_t i = 0; i < items_->count(); ++i)
        addNative(menuOwner, as<NSMenuItem>(items_->objectAtIndex(i)));
}

void NSMenu::setCommandWindow(QWidget* window) {
    commandWindow_ = window;
    for (uint32_t i = 0; i < items_->count(); ++i) {
        auto* item = as<NSMenuItem>(items_->objectAtIndex(i));
        if (item && item->submenu()) item->submenu()->setCommandWindow(window);
    }
}

void NSMenu::addNative(QWidget* owner, NSMenuItem* item) {
    if (!owner || !item) return;
    if (NSMenu* submenu = item->submenu()) {
        QMenu* native = submenu->hMenu();
        if (!native) return;
        native->setTitle(NSControl::toQString(item->title()));
        owner->addAction(native->menuAction());
        return;
    }
    QAction* action = item->nativeAction();
    // This may build the menu's own QMenu, whose loop calls addNative for the same items. The
    // action can therefore be routed already when the call returns, and the property check below
    // keeps one choice from sending its command twice.
    QMenu* context = hMenu();
    if (!action || !context) return;
    owner->addAction(action);
    if (action->property("qelRouted").toBool()) return;
    // A chosen item arrives as a menu command at this menu's window.
    action->setProperty("qelRouted", true);
    // The identifier is fixed at connection time, while commandWindow_ is read when the item is
    // chosen, so a later setCommandWindow still takes effect.
    uint32_t command = item->itemId();
    QObject::connect(action, &QAction::triggered, context, [this, command] {
        if (NSApplication* app = NSApplication::shared())
            app->handleCommand(commandWindow_.data(), command, true);
    });
}
