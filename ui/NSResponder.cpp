#include "ui/NSResponder.h"

#include "ui/NSMenu.h"

QEL_DEFINE_CLASS(NSResponder)

NSResponder::NSResponder() = default;

NSResponder::~NSResponder() {
    if (menu_) menu_->release();
}

void NSResponder::setNextResponder(NSResponder* responder) {
    nextResponder_ = responder;
    if (responder) responder->setPreviousResponder(this);
}

void NSResponder::setMenu(NSMenu* menu) {
    if (menu) menu->retain();
    if (menu_) menu_->release();
    menu_ = menu;
}

NSMenu* NSResponder::menu() const {
    return menu_;
}
