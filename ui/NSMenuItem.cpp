/*
 * Holds one menu entry's data and makes its QAction on demand from the title and key equivalent.
 */
#include "ui/NSMenuItem.h"

#include "foundation/NSString.h"
#include "ui/NSControl.h"
#include "ui/NSMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>

#include <atomic>

QEL_DEFINE_CLASS(NSMenuItem)

namespace {
// Handed out before use: the first item gets 15001.
std::atomic<uint32_t> lastItemId{15000};
} // namespace

NSMenuItem::NSMenuItem() = default;

NSMenuItem::~NSMenuItem() {
    delete action__;
}

Ref<NSMenuItem> NSMenuItem::initWithTitle_action_keyEquivalent(NSString* title, SEL action,
                                                               NSString* keyEquivalent) {
    title_ = title;
    keyEquivalent_ = keyEquivalent;
    action_ = action;
    // fetch_add returns the value before the addition, so the first call gets 15000 + 1 = 15001,
    // and two threads calling at once get different identifiers.
    itemId_ = lastItemId.fetch_add(1) + 1;
    return Ref<NSMenuItem>(this);
}

void NSMenuItem::setSubmenu(NSMenu* submenu) {
    submenu_ = submenu;
}

void NSMenuItem::setMenu(NSMenu* menu) {
    menu_ = menu;
}

QAction* NSMenuItem::nativeAction() {
    if (action__) return action__;
    // Nothing is stored in this case, so a later call can still make the action once a
    // QApplication exists.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    // The action has no Qt parent, so the destructor has to delete it.
    action__ = new QAction(NSControl::toQString(title_), nullptr);
    if (keyEquivalent_ && keyEquivalent_->byteLength() > 0)
        action__->setShortcut(QKeySequence(NSControl::toQString(keyEquivalent_)));
    return action__;
}
