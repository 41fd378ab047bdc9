/*
 * Takes the client through an orderly end and shows arriving messages beside the status icon. The
 * end has a fixed order: unsaved forms are asked about, the transceiver is stopped, the status
 * item is removed, the containers are closed and the lock is deleted. Both jobs share statusItem_,
 * so a message that arrives while the transceiver is still winding down is shown, and one that
 * comes after the item is gone is ignored. Observing starts with the first status item and is not
 * started again.
 */
#include "app/Q3AppDelegate.h"

#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSNotification.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"
#include "sync/LXTransceiver.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "workspace/Q3Workspace.h"

#include <QCoreApplication>

#include <chrono>

// These strings are the selectors by which the methods are found at run time; "messageArrived:"
// must stay the same as the SELNAME in setStatusItem().
QEL_DEFINE_CLASS(Q3AppDelegate,
                 QEL_METHOD("applicationShouldTerminate:",
                            &Q3AppDelegate::applicationShouldTerminate)
                     QEL_METHOD("statusItemClicked:", &Q3AppDelegate::statusItemClicked)
                         QEL_METHOD("messageArrived:", &Q3AppDelegate::messageArrived))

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
    // Alternates short waits of 0.02 s with up to 20 ms of event handling. Waiting in one piece
    // would block a cycle that needs this thread until the 40 s deadline; past that deadline the
    // client ends anyway.
    while (!transceiver->waitUntilIdle(0.02) && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

bool Q3AppDelegate::applicationShouldTerminate(NSObject*) {
    // Events served while waiting may ask again.
    if (terminating_) return true;
    // Asked before terminating_ is set and before anything is torn down, so after a Cancel the
    // client goes on unchanged and a later request asks again.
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
    // A failed close is logged and does not hold up the end.
    if (!closed.ok()) LogWarning("%s", closed.message().c_str());
    // Last, so that another client cannot get past the lock while pairs are still being written.
    if (startUp_) startUp_->removeLock();
    return true;
}

void Q3AppDelegate::statusItemClicked(NSObject*) {}

void Q3AppDelegate::setStatusItem(NSStatusItem* item) {
    statusItem_ = item;
    // observing_ stays set when the item is later replaced or cleared, so the observer is
    // registered once.
    if (item && !observing_) {
        observing_ = true;
        NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
            this, SELNAME("messageArrived:"), NSSTR("Q3MessageArrivedNotification"), nullptr);
    }
}

// Collects at most maxCharacters UTF-16 units and then backs up to a word end. With a limit of 8,
// "Hello big world" stops at "Hello bi" and becomes "Hello…". The ellipsis comes on top of the
// limit.
Ref<NSString> Q3AppDelegate::firstWordsOf(NSString* text, size_t maxCharacters) {
    if (!text) return NSString::string();
    // Whitespace (line breaks too) becomes single blanks.
    std::u16string all(text->UTF16String());
    std::u16string words;
    bool cut = false;
    for (char16_t c : all) {
        bool blank = c == u' ' || c == u'\n' || c == u'\r' || c == u'\t';
        if (blank) {
            // A blank is added just after a non-blank, which drops leading blanks and folds runs
            // into one.
            if (!words.empty() && words.back() != u' ') words += u' ';
            continue;
        }
        // Tested for non-blank characters alone, so a text that exactly fills the limit and ends
        // in line breaks is not marked as cut.
        if (words.size() >= maxCharacters) {
            cut = true;
            break;
        }
        words += c;
    }
    if (cut) {
        // Back to the last whole word, unless it is one long word.
        size_t blank = words.rfind(u' ');
        if (blank != std::u16string::npos && blank > 0) words.resize(blank);
        while (!words.empty() && words.back() == u' ')
            words.pop_back();
        words += u'\u2026';
    }
    while (!words.empty() && words.back() == u' ')
        words.pop_back();
    return NSString::stringWithUTF16String(words.c_str());
}

void Q3AppDelegate::messageArrived(NSNotification* notification) {
    auto* record = notification ? as<NSDictionary>(notification->object()) : nullptr;
    // A notification whose object is not a dictionary ends here too, since as<> then gives null.
    if (!record || !statusItem_) return;
    auto* creator = as<NSString>(record->objectForStringKey("__creator"));
    NSObject* message = record->objectForStringKey("message");
    Ref<NSString> text = message ? message->description() : Ref<NSString>();
    Ref<NSString> title = LocalizedString("message_arrived");
    if (creator) {
        std::string from = LocalizedString("message_from")->stdString();
        // The name is put in by plain replacement, not by formatting, so a "%" inside it does no
        // harm. "Message from %s" has its marker at 13; a text without a marker is used as it is.
        if (size_t at = from.find("%s"); at != std::string::npos)
            from.replace(at, 2, creator->stdString());
        title = NSString::stringWithStdString(std::move(from));
    }
    (void)statusItem_->showMessage(title, firstWordsOf(text));
}
