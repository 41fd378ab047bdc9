#include "app/Q3AppDelegate.h"

#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "store/LXContainer.h"
#include "sync/LXTransceiver.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "workspace/Q3Workspace.h"

#include <QCoreApplication>

#include <chrono>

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

namespace {

// Ends the transceiver's run loop and waits (bounded by the connections'
// timeouts) for a cycle that is running. The cycle may be waiting for this
// thread to apply a delta, so the wait serves this thread's calls.
void stopTransceiver() {
    LXTransceiver* transceiver = LXTransceiver::defaultTransceiver();
    transceiver->stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!transceiver->waitUntilIdle(0.02) && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

bool Q3AppDelegate::applicationShouldTerminate(NSObject*) {
    // Events served while waiting may ask again.
    if (terminating_) return true;
    if (!endsWithoutQuestions_ && windows_ && !windows_->mayLeaveEveryRecord()) return false;
    terminating_ = true;
    Q3Workspace* workspace = startUp_ ? startUp_->workspace() : nullptr;
    if (workspace && workspace->pool()) stopTransceiver();
    if (statusItem_) {
        NSStatusBar::systemStatusBar()->removeStatusItem(statusItem_);
        statusItem_ = nullptr;
    }
    // The process ends right after this answer: every pair is written whole
    // now, before the lock goes.
    Status closed = LXContainer::closeAll();
    if (!closed.ok()) LogWarning("%s", closed.message().c_str());
    if (startUp_) startUp_->removeLock();
    return true;
}

void Q3AppDelegate::statusItemClicked(NSObject*) {}

void Q3AppDelegate::setStatusItem(NSStatusItem* item) {
    statusItem_ = item;
}
