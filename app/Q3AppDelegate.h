// Q3AppDelegate: the application's delegate. Every orderly end of the
// client (Quit, closing the main window, SIGTERM) asks it first; it takes
// the status item out of the notification area and deletes "qel.lock".
//
// Refers to the start-up state that holds the lock and keeps the status
// item made at login, through which an arriving message is told as a
// notification beside the icon. Interface thread only.
#pragma once

#include "foundation/NSObject.h"

#include <cstddef>

class NSNotification;
class NSString;
class NSStatusItem;
class Q3MainWindows;
class Q3StartUp;

class Q3AppDelegate : public NSObject {
    QEL_CLASS(Q3AppDelegate, NSObject)
public:
    Q3AppDelegate();
    ~Q3AppDelegate() override;

    Ref<Q3AppDelegate> initWithStartUp(Q3StartUp* startUp);

    // First, unless the end was asked by a signal, the unsaved changes of
    // every form are asked about (Save / Discard / Cancel): Cancel, or a
    // save that failed, answers false and the client goes on. Then, once
    // the transceiver was started: ends its run loop and waits for a
    // running cycle (serving the deltas it hands to this thread), releases
    // the status item and deletes the lock; true.
    bool applicationShouldTerminate(NSObject* application);
    // A signal ends the client without questions: nobody may be there.
    void setEndsWithoutQuestions(bool ends) { endsWithoutQuestions_ = ends; }
    // The windows whose forms are asked (not owned).
    void setWindows(Q3MainWindows* windows) { windows_ = windows; }
    // Does nothing: the status item has no menu.
    void statusItemClicked(NSObject* sender);

    // The first item set also starts the observing of arriving messages.
    void setStatusItem(NSStatusItem* item);
    // Observer of "Q3MessageArrivedNotification": a notification "Message
    // from <creator>" with the first words of the message; nothing without
    // a status item.
    void messageArrived(NSNotification* notification);
    // The first words of text, at most maxCharacters, "…" when cut.
    static Ref<NSString> firstWordsOf(NSString* text, size_t maxCharacters = 80);
    NSStatusItem* statusItem() const { return statusItem_.get(); }

private:
    Q3StartUp* startUp_ = nullptr;     // not owned
    Q3MainWindows* windows_ = nullptr; // not owned
    Ref<NSStatusItem> statusItem_;
    bool terminating_ = false;
    bool observing_ = false;
    bool endsWithoutQuestions_ = false;
};
