/*
 * Links responders in both directions with plain pointers and holds a reference to a menu; a null
 * next responder ends the chain here.
 */
#include "ui/NSResponder.h"

#include "ui/NSMenu.h"

QEL_DEFINE_CLASS(NSResponder)

NSResponder::NSResponder() = default;

NSResponder::~NSResponder() = default;

void NSResponder::setNextResponder(NSResponder* responder) {
    nextResponder_ = responder;
    if (responder) responder->setPreviousResponder(this);
}

void NSResponder::setMenu(NSMenu* menu) {
    menu_ = menu;
}

NSMenu* NSResponder::menu() const {
    return menu_.get();
}
