/*
 * Queues the records of a workspace's primary sheets for one user. perform() turns the selected
 * row into a user string and passes it to pushToUser_inWorkspace(), which counts the records
 * first, then hands them one by one to the workspace and reports on the way through
 * reportProgress(). The first record refused ends the run, and its cause travels back through the
 * Status pointer to perform(), which gives it to the sheet.
 */
#include "workspace/Q3ActionPushSpaces.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3Workspace.h"

QEL_DEFINE_CLASS(Q3ActionPushSpaces, QEL_METHOD("perform::", &Q3ActionPushSpaces::perform))

namespace {

constexpr uint32_t kLogEvery = 500;

const char* textIn(NSDictionary* record, const char* key) {
    // A value that is not a string also reads as "(null)".
    auto* s = as<NSString>(record ? record->objectForStringKey(key) : nullptr);
    return s ? s->UTF8String() : "(null)";
}

// The names of the sheet's declared fields, in declaration order.
Ref<NSMutableArray> declaredFieldNames(Q3Sheet* sheet) {
    Ref<NSMutableArray> names = NSMutableArray::array();
    for (NSObject* item : *sheet->fields()) {
        // A field is declared as an array with its name first; entries of another kind and empty
        // ones are passed over.
        auto* fieldSpec = as<NSArray>(item);
        if (fieldSpec && fieldSpec->count() > 0) names->addObject(fieldSpec->objectAtIndex(0));
    }
    return names;
}

} // namespace

Ref<NSString> Q3ActionPushSpaces::userStringForRecord(NSDictionary* record) {
    return NSString::stringWithFormat("%s %s/%s/%s-%s", textIn(record, "firstName"),
                                      textIn(record, "lastName"), textIn(record, "orgUnit"),
                                      textIn(record, "company"), textIn(record, "__recordId"));
}

void Q3ActionPushSpaces::perform(NSNumber* row, NSObject* parameters) {
    auto* matrix = as<Q3Matrix>(parameters);
    if (auto* list = as<NSArray>(parameters); list && list->count() > 0)
        matrix = as<Q3Matrix>(list->objectAtIndex(0));
    if (!row || !matrix || !Q3Workspace::ofHost(matrix->workspace())) return;
    // The row counts positions in the sorted order, so the record must be looked up in this same
    // list.
    NSMutableArray* records = matrix->allObjectsSorted();
    int index = row->intValue();
    // With three records, rows 0 to 2 pass. The sign is tested before the cast to an unsigned
    // type.
    if (!records || index < 0 || static_cast<uint32_t>(index) >= records->count()) return;
    Ref<NSString> userString =
        userStringForRecord(as<NSDictionary>(records->objectAtIndex(static_cast<uint32_t>(index))));
    Status failure;
    (void)pushToUser_inWorkspace(userString, Q3Workspace::ofHost(matrix->workspace()), &failure);
    // Called after a successful push too, with the Status as it was constructed.
    if (Q3Sheet* sheet = matrix->sheet()) sheet->reportFailure(failure);
}

uint32_t Q3ActionPushSpaces::pushToUser_inWorkspace(NSString* userString, Q3Workspace* workspace,
                                                    Status* failure) {
    // A result of 0 is ambiguous: no pool, no records, or a refusal of the very first one. Only
    // the last sets *failure.
    if (!userString || !workspace) return 0;
    LogMessage("Pushing to user: %s", userString->UTF8String());
    if (!workspace->pool()) {
        LogMessage("no synchronisation pool: nothing pushed");
        return 0;
    }
    Ref<NSMutableArray> users = NSMutableArray::array();
    users->addObject(userString);

    // The total first, so progress can say "of how many".
    Ref<NSMutableArray> primary = NSMutableArray::array();
    uint32_t total = 0;
    for (NSObject* item : *workspace->listOfSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        // This filter is what allows the second loop to cast without checking and to use matrix()
        // directly.
        if (!sheet || !sheet->isPrimary() || !sheet->matrix()) continue;
        primary->addObject(sheet);
        // Counts list entries of any kind, taken before the copies below, so it is an estimate
        // that the number queued may miss or pass.
        total += sheet->matrix()->allObjectsSorted()->count();
    }
    uint32_t queued = 0;
    // Tells the receiver the total before the first record is queued.
    reportProgress(0, total);
    for (NSObject* item : *primary) {
        auto* sheet = static_cast<Q3Sheet*>(item);
        LogMessage("Pushing sheet: %s", sheet->name()->UTF8String());
        Ref<NSMutableArray> fields = declaredFieldNames(sheet);
        // A copy: applying incoming changes on another thread may grow the
        // live list meanwhile.
        Ref<NSMutableArray> records =
            NSMutableArray::arrayWithArray(sheet->matrix()->allObjectsSorted());
        for (NSObject* record : *records) {
            auto* r = as<NSDictionary>(record);
            if (!r) continue;
            Status posted =
                workspace->synchronizeFields_ofObject_inSheet_toUsers(fields, r, sheet, users);
            if (!posted.ok()) {
                // A queue that cannot store one record takes no more: stop.
                if (failure) *failure = posted.prefixed("sheet " + sheet->name()->stdString());
                // Reports the partial count, which need not fall on a multiple of kLogEvery.
                reportProgress(queued, total);
                return queued;
            }
            ++queued;
            // With 1200 records this reports at 500, 1000 and 1200.
            if (queued % kLogEvery == 0 || queued == total) reportProgress(queued, total);
        }
    }
    // Closes the progress when the estimate was off: if one of 1200 entries is no dictionary, the
    // loop last reports 1000 and this line reports 1199.
    if (queued != total) reportProgress(queued, total);
    return queued;
}

void Q3ActionPushSpaces::reportProgress(uint32_t queued, uint32_t total) {
    // A handler replaces both the log line and the notification.
    if (progress_) {
        progress_(queued, total);
        return;
    }
    // Limits the log alone; the notification below goes out on each call. A start at 0 is logged,
    // while a push that stops at 730 of 1200 is notified but not logged.
    if (queued % kLogEvery == 0 || queued == total)
        LogMessage("pushed %u of %u records", queued, total);
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(NSNumber::numberWithUnsignedInt(queued), NSSTR("queued"));
    info->setObject_forKey(NSNumber::numberWithUnsignedInt(total), NSSTR("total"));
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSSTR("Q3PushProgressNotification"), info);
}
