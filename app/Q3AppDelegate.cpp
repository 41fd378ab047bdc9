#include "app/Q3AppDelegate.h"

#include "app/Q3StartUp.h"
#include "sync/LXTransceiver.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "workspace/Q3Workspace.h"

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
    // No new cycle may start while the process ends and the lock goes.
    Q3Workspace* workspace = startUp_ ? startUp_->workspace() : nullptr;
    if (workspace && workspace->pool()) LXTransceiver::defaultTransceiver()->stop();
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
