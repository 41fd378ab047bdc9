// The change the benchmarks send: a "set" delta of one sample record, as
// the workspace builds it for another member.
#pragma once

#include "SampleRecords.h"

#include "foundation/NSMutableArray.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXUser.h"

namespace bench {

// The change of sample record i from sender; no addressee yet.
inline Ref<LXDelta> setDelta(int i, LXUser* from) {
    static LXPool* const pool = LXPool::poolWithName(NSSTR("TRBk9d")).leak();
    Ref<NSMutableArray> fields = NSMutableArray::array();
    fields->addObject(NSSTR("name"));
    fields->addObject(NSSTR("note"));
    Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
    contents->setObject_forKey(NSSTR("set"), NSSTR("action"));
    contents->setObject_forKey(NSSTR("customer"), NSSTR("sheet"));
    contents->setObject_forKey(fields, NSSTR("fields"));
    contents->setObject_forKey(makeRecord(fieldValues(i)), NSSTR("object"));
    return LXDelta::deltaWithPool_sender_contents(pool, from, contents);
}

} // namespace bench
