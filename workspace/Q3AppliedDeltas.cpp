/*
 * Tells repeated deltas from new ones by comparing a sequence with the highest one kept for its
 * origin. Lookups go through table(), which loads the stored entries once; markTaken changes an
 * entry in that table and passes the same object to the container to be written. Since one number
 * stands for all earlier ones, marking 7 also marks 5 and 6 as taken, so deltas of an origin have
 * to be marked in ascending order.
 */
#include "workspace/Q3AppliedDeltas.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"

QEL_DEFINE_CLASS(Q3AppliedDeltas)

namespace {

// A null entry, a missing key or a value that is no number reads as 0.
double numberIn(NSDictionary* entry, const char* key) {
    auto* number = entry ? as<NSNumber>(entry->objectForStringKey(key)) : nullptr;
    return number ? number->doubleValue() : 0;
}

} // namespace

Q3AppliedDeltas::Q3AppliedDeltas() = default;
Q3AppliedDeltas::~Q3AppliedDeltas() = default;

Ref<Q3AppliedDeltas> Q3AppliedDeltas::init() {
    return initWithName_limit(NSSTR("_applied_"), kMaxOrigins);
}

Ref<Q3AppliedDeltas> Q3AppliedDeltas::initWithName_limit(NSString* name, uint32_t limit) {
    name_ = name;
    limit_ = limit > 0 ? limit : 1;
    return Ref<Q3AppliedDeltas>(this);
}

NSMutableDictionary* Q3AppliedDeltas::table() {
    if (table_) return table_.get();
    // Set before the container is opened, so after a failed open the table is merely empty; a null
    // container_ is what tells markTaken that nothing can be stored.
    table_ = NSMutableDictionary::dictionary();
    container_ = LXContainer::containerWithName(name_);
    if (!container_) return table_.get();
    Ref<NSMutableArray> stored = container_->query(NSMutableDictionary::classObject());
    for (NSObject* item : *stored) {
        auto* entry = as<NSMutableDictionary>(item);
        auto* origin = entry ? as<NSString>(entry->objectForStringKey("origin")) : nullptr;
        if (origin) table_->setObject_forKey(entry, origin);
    }
    return table_.get();
}

int64_t Q3AppliedDeltas::highestFrom(NSString* origin) {
    if (!origin) return 0;
    return static_cast<int64_t>(
        numberIn(as<NSDictionary>(table()->objectForKey(origin)), "sequence"));
}

// With 7 as the highest, 7 and 5 are taken and 8 is new. An unknown origin has 0, so its sequence
// 1 is new; a null origin has never taken anything.
bool Q3AppliedDeltas::hasTaken(NSString* origin, int64_t sequence) {
    return origin && sequence <= highestFrom(origin);
}

Status Q3AppliedDeltas::markTaken(NSString* origin, int64_t sequence) {
    if (!origin) return Status::OK();
    // Must come before the check of container_, which table() opens.
    NSMutableDictionary* known = table();
    if (!container_) return Status::Error("cannot open " + name_->stdString());
    if (sequence <= highestFrom(origin)) return Status::OK();
    Ref<NSMutableDictionary> entry = as<NSMutableDictionary>(known->objectForKey(origin));
    if (!entry && known->count() >= limit_) {
        // The origin silent for longest goes: its repeats would be taken
        // again, which only a delta kept on a relay for that long could cause.
        Ref<NSObject> oldest;
        double oldestTime = 0;
        Ref<NSMutableArray> keys = known->allKeys();
        for (NSObject* key : *keys) {
            double seen = numberIn(as<NSDictionary>(known->objectForKey(key)), "seen");
            // The first key is accepted whatever its time, so the initial 0 is never compared.
            // With a limit of 2 and origins seen at 100 and 50, a third origin pushes out the one
            // seen at 50.
            if (!oldest || seen < oldestTime) {
                oldest = key;
                oldestTime = seen;
            }
        }
        if (oldest) {
            container_->delete_(known->objectForKey(oldest));
            known->removeObjectForKey(oldest);
        }
    }
    if (!entry) {
        entry = NSMutableDictionary::dictionary();
        entry->setObject_forKey(origin, NSSTR("origin"));
        known->setObject_forKey(entry, origin);
    }
    // A double holds whole numbers exactly up to 2^53.
    entry->setObject_forKey(NSNumber::numberWithDouble(static_cast<double>(sequence)),
                            NSSTR("sequence"));
    entry->setObject_forKey(
        NSNumber::numberWithDouble(NSDate::currentTimeIntervalSinceReferenceDate()), NSSTR("seen"));
    if (container_->set(entry) < 0)
        return Status::Error("cannot write " + name_->stdString() +
                             ": a repeat of this delta would be applied again");
    return Status::OK();
}
