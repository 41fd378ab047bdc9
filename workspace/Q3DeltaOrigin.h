// Q3DeltaOrigin: who this installation is to its peers, and the number of
// each delta it sends. Every delta carries the origin (a random id of the
// installation) and a sequence that grows per origin in queue order, so a
// receiver can tell a repeat from a new change.
//
// Owns the container "_origin_" (working directory), opened on first use.
// It holds one dictionary: "origin", "place" (host and directory the origin
// was made in: a copied installation makes an origin of its own) and
// "reserved" (the highest sequence that may have been handed out).
// Sequences are reserved in blocks written before any of them is used, so a
// restart, even after a crash, never hands one out twice. Any thread (one
// internal lock); the senders call it on the committing thread.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <cstdint>
#include <mutex>
#include <string>

class LXContainer;
class NSMutableDictionary;
class NSString;

class Q3DeltaOrigin : public NSObject {
    QEL_CLASS(Q3DeltaOrigin, NSObject)
public:
    // Sequences reserved with one write.
    static constexpr int64_t kBlock = 1000;

    Q3DeltaOrigin();
    ~Q3DeltaOrigin() override;
    // On the container of that name (init uses "_origin_").
    Ref<Q3DeltaOrigin> init();
    Ref<Q3DeltaOrigin> initWithName(NSString* name);

    // The origin and the next sequence (1, 2, ...). Fails, with the cause,
    // when the origin or a new block could not be written durably; nothing
    // is handed out then.
    Status nextIdentity(Ref<NSString>* origin, int64_t* sequence);

private:
    Status load();
    static std::string currentPlace();

    std::mutex mutex_;
    Ref<NSString> name_;
    Ref<LXContainer> container_;
    Ref<NSMutableDictionary> stored_;
    Ref<NSString> origin_;
    int64_t next_ = 0;  // the next sequence to hand out
    int64_t limit_ = 0; // the last one reserved
};
