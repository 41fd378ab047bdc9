// Q3ParkedDeltas: incoming deltas that could not be applied when they came
// (a sheet this configuration lacks, an unknown action, a refusal, contents
// or bytes that do not decode), kept durably so the relay can forget them
// and the deltas behind them are applied. They are tried again when the
// workspace starts synchronising and on "qel-admin parked DIR --retry";
// only "--discard" removes one without applying it.
//
// Owns the container "_parked_" (working directory), opened on first use;
// a reader that finds no container writes nothing. Each entry is a
// dictionary: "sender" (user string), "sheet", "action", "reason", "time"
// (date parked), "tried" (date of the last retry) and either "contents"
// (the delta's contents as they came) or "raw" (the bytes that did not
// decode). Used on the thread that applies incoming deltas, or by a tool.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <cstdint>
#include <string>
#include <vector>

class LXContainer;
class NSData;
class NSDictionary;
class NSMutableDictionary;
class NSString;

class Q3ParkedDeltas : public NSObject {
    QEL_CLASS(Q3ParkedDeltas, NSObject)
public:
    // More are not kept: the delta then stays on the relay.
    static constexpr uint32_t kMaxParked = 10000;

    Q3ParkedDeltas();
    ~Q3ParkedDeltas() override;
    // On the container of that name (init uses "_parked_").
    Ref<Q3ParkedDeltas> init();
    Ref<Q3ParkedDeltas> initWithName(NSString* name);

    // Keeps the delta (contents, or raw bytes when there are none) with the
    // reason; its id in *identifier. An error with the cause when it could
    // not be stored (the caller then leaves the delta on the relay).
    Status park(NSString* sender, NSDictionary* contents, NSData* raw, const std::string& reason,
                int32_t* identifier);
    // The ids of the parked entries, in parking order.
    std::vector<int32_t> identifiers();
    // The entry of that id, or nothing.
    Ref<NSMutableDictionary> entryWithId(int32_t identifier);
    // Notes a retry that did not apply it (a new reason, the time).
    Status setReason_ofEntry(const std::string& reason, int32_t identifier);
    // Forgets the entry; an error for an unknown id or a failed write.
    Status discard(int32_t identifier);
    uint32_t count();

private:
    // The container; nothing when it does not exist and create is false.
    LXContainer* container(bool create);

    Ref<NSString> name_;
    Ref<LXContainer> container_;
};
