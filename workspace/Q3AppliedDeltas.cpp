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

double numberAt(NSArray* entry, uint32_t index) {
    auto* number = entry && entry->count() > index ? as<NSNumber>(entry->objectAtIndex(index))
                                                   : nullptr;
    return number ? number->doubleValue() : 0;
}

} // namespace

Q3AppliedDeltas::Q3AppliedDeltas() = default;
Q3AppliedDeltas::~Q3AppliedDeltas() = default;

Ref<Q3AppliedDeltas> Q3AppliedDeltas::init() {
    return initWithName(NSSTR("_applied_"));
}

Ref<Q3AppliedDeltas> Q3AppliedDeltas::initWithName(NSString* name) {
    name_ = name;
    return Ref<Q3AppliedDeltas>(this);
}

NSMutableDictionary* Q3AppliedDeltas::table() {
    if (table_) return table_.get();
    container_ = LXContainer::containerWithName(name_);
    if (container_) {
        Ref<NSMutableArray> stored = container_->query(NSMutableDictionary::classObject());
        if (stored->count() > 0) table_ = as<NSMutableDictionary>(stored->objectAtIndex(0));
    }
    if (!table_) table_ = NSMutableDictionary::dictionary();
    return table_.get();
}

int64_t Q3AppliedDeltas::highestFrom(NSString* origin) {
    if (!origin) return 0;
    return static_cast<int64_t>(numberAt(as<NSArray>(table()->objectForKey(origin)), 0));
}

bool Q3AppliedDeltas::hasTaken(NSString* origin, int64_t sequence) {
    return origin && sequence <= highestFrom(origin);
}

Status Q3AppliedDeltas::markTaken(NSString* origin, int64_t sequence) {
    if (!origin) return Status::OK();
    NSMutableDictionary* known = table();
    if (sequence <= highestFrom(origin)) return Status::OK();
    double now = NSDate::date()->timeIntervalSince1970();
    if (!known->objectForKey(origin) && known->count() >= kMaxOrigins) {
        // The origin silent for longest goes: its repeats would be taken
        // again, which only a delta years old could still cause.
        Ref<NSObject> oldest;
        double oldestTime = 0;
        Ref<NSMutableArray> keys = known->allKeys();
        for (NSObject* key : *keys) {
            double seen = numberAt(as<NSArray>(known->objectForKey(key)), 1);
            if (!oldest || seen < oldestTime) {
                oldest = key;
                oldestTime = seen;
            }
        }
        if (oldest) known->removeObjectForKey(oldest);
    }
    Ref<NSMutableArray> entry = NSMutableArray::array();
    entry->addObject(NSNumber::numberWithDouble(static_cast<double>(sequence)));
    entry->addObject(NSNumber::numberWithDouble(now));
    known->setObject_forKey(entry, origin);
    if (!container_ || container_->set(known) < 0)
        return Status::Error("cannot write " + name_->stdString() +
                             ": a repeat of this delta would be applied again");
    return Status::OK();
}
