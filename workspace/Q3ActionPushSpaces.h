// Q3ActionPushSpaces: the "push" action of the "user" sheet. Sends every
// record of every primary sheet, with all its declared fields, to the user
// of the selected row, so that a new installation receives the whole
// database. Each record becomes one "set" delta in the outgoing queue; the
// transceiver sends them in its next cycles.
//
// Progress (records queued of the total) goes to the progress handler when
// one is set (qel-admin prints it), otherwise it is posted as the
// notification "Q3PushProgressNotification" whose object is a dictionary
// {"queued", "total"} (the client shows it), and logged every 500 records.
// Runs on the thread of the action (the main thread in the client).
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <cstdint>
#include <functional>

class NSDictionary;
class NSNumber;
class NSString;
class Q3Matrix;
class Q3Workspace;

class Q3ActionPushSpaces : public NSObject {
    QEL_CLASS(Q3ActionPushSpaces, NSObject)
public:
    using ProgressHandler = std::function<void(uint32_t queued, uint32_t total)>;

    Ref<Q3ActionPushSpaces> init() { return Ref<Q3ActionPushSpaces>(this); }

    // The action: row is the index in the user sheet's sorted records;
    // parameters is its matrix (or a list whose first element is the
    // matrix). A row outside the records does nothing. A record that could
    // not be queued is shown in an alert with the cause.
    void perform(NSNumber* row, NSObject* parameters);
    // Pushes to the user string ("First Last/Unit/Company-UniqueId"); the
    // number of records really queued. Nothing is queued while the
    // workspace has no pool (before login). A record the queue cannot store
    // ends the push, with the cause in *failure.
    uint32_t pushToUser_inWorkspace(NSString* userString, Q3Workspace* workspace,
                                    Status* failure = nullptr);
    // "%s %s/%s/%s-%s" from "firstName", "lastName", "orgUnit", "company"
    // and "__recordId" of a user record; absent fields print as "(null)".
    static Ref<NSString> userStringForRecord(NSDictionary* record);

    void setProgressHandler(ProgressHandler handler) { progress_ = std::move(handler); }

private:
    void reportProgress(uint32_t queued, uint32_t total);

    ProgressHandler progress_;
};
