// Q3AppliedDeltas: the receiver's memory of the deltas it has taken, so a
// delta delivered again (the relay may repeat one after a crash between its
// steps) is acknowledged without being applied twice.
//
// Per origin (the sender installation's random id) it keeps the highest
// sequence taken (applied or parked) and when it was last seen: senders
// number their deltas in queue order and the relay keeps that order per
// addressee, so "not higher" means "seen". Bounded: at most kMaxOrigins
// origins; beyond, the one silent for longest is forgotten.
//
// Owns the container "_applied_" (working directory; one small dictionary
// per origin: "origin", "sequence", "seen" (seconds since 2001)), opened on
// first use; taking a delta rewrites only its origin's entry. Used on the
// thread that applies incoming deltas.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <cstdint>

class LXContainer;
class NSMutableDictionary;
class NSString;

class Q3AppliedDeltas : public NSObject {
    QEL_CLASS(Q3AppliedDeltas, NSObject)
public:
    static constexpr uint32_t kMaxOrigins = 4096;

    Q3AppliedDeltas();
    ~Q3AppliedDeltas() override;
    // On the container of that name (init uses "_applied_"), keeping at
    // most limit origins (init: kMaxOrigins).
    Ref<Q3AppliedDeltas> init();
    Ref<Q3AppliedDeltas> initWithName_limit(NSString* name, uint32_t limit);

    // True when a delta of that origin with this sequence or a higher one
    // has been taken.
    bool hasTaken(NSString* origin, int64_t sequence);
    // Remembers the sequence as taken, durably; an error with its cause
    // when it could not be written.
    Status markTaken(NSString* origin, int64_t sequence);
    // The highest sequence taken from the origin; 0 for none.
    int64_t highestFrom(NSString* origin);

private:
    // Origin -> its stored entry, loaded on first use.
    NSMutableDictionary* table();

    Ref<NSString> name_;
    uint32_t limit_ = kMaxOrigins;
    Ref<LXContainer> container_;
    Ref<NSMutableDictionary> table_;
};
