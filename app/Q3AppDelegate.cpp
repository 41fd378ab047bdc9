#include "app/Q3AppDelegate.h"

#include "app/Q3StartUp.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"

QEL_DEFINE_CLASS(Q3AppDelegate,
                 QEL_METHOD("applicationShouldTerminate:",
                            &Q3AppDelegate::applicationShouldTerminate)
                     QEL_METHOD("statusItemClicked:", &Q3AppDelegate::statusItemClicked))

Q3AppDelegate::Q3AppDelegate() = default;
Q3AppDelegate::~Q3AppDelegate() = default;

Ref<Q3AppDelegate> Q3AppDelegate::initWithStartUp(Q3StartUp* startUp) {
    startUp_ = startUp;
    return Ref<Q3AppDelegate>(this);
}

bool Q3AppDelegate::applicationShouldTerminate(NSObject*) {
    if (statusItem_) {
        NSStatusBar::systemStatusBar()->removeStatusItem(statusItem_);
        statusItem_ = nullptr;
    }
    if (startUp_) startUp_->removeLock();
    return true;
}

void Q3AppDelegate::statusItemClicked(NSObject*) {}

void Q3AppDelegate::setStatusItem(NSStatusItem* item) {
    statusItem_ = item;
}
