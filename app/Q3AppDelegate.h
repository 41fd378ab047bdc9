// Q3AppDelegate: the application's delegate. Every orderly end of the
// client (Quit, closing the main window, SIGTERM) asks it first; it takes
// the status item out of the notification area and deletes "qel.lock".
//
// Refers to the start-up state that holds the lock and keeps the status
// item made at login. Interface thread only.
#pragma once

#include "foundation/NSObject.h"

class NSStatusItem;
class Q3StartUp;

class Q3AppDelegate : public NSObject {
    QEL_CLASS(Q3AppDelegate, NSObject)
public:
    Q3AppDelegate();
    ~Q3AppDelegate() override;

    Ref<Q3AppDelegate> initWithStartUp(Q3StartUp* startUp);

    // Ends the transceiver's run loop after its cycle (once it was started),
    // releases the status item, deletes the lock; always true.
    bool applicationShouldTerminate(NSObject* application);
    // Does nothing: the status item has no menu.
    void statusItemClicked(NSObject* sender);

    void setStatusItem(NSStatusItem* item);
    NSStatusItem* statusItem() const { return statusItem_.get(); }

private:
    Q3StartUp* startUp_ = nullptr; // not owned
    Ref<NSStatusItem> statusItem_;
};
