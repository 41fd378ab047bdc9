// LXDelta: one change on its way from a sender to an addressee, in a pool,
// with a contents object (a dictionary in this program: "set" or "delete").
//
// Owns (retains) its pool, sender, addressee and contents. Containers store
// it under the attributes "pool", "from", "to", "contents". Not shared for
// writing: the thread that builds a delta posts it and lets go.
#pragma once

#include <string>

#include "foundation/NSObject.h"
#include "foundation/Status.h"

class LXPool;
class LXUser;
class NSString;

class LXDelta : public NSObject {
    QEL_CLASS(LXDelta, NSObject)
public:
    static Ref<LXDelta> deltaWithPool_sender_contents(LXPool* pool, LXUser* sender,
                                                      NSObject* contents);
    // A delta without addressee.
    Ref<LXDelta> initWithPool_sender_contents(LXPool* pool, LXUser* sender, NSObject* contents);
    Ref<LXDelta> init() { return Ref<LXDelta>(this); }

    LXPool* pool() const { return pool_.get(); }
    LXUser* sender() const { return from_.get(); }
    LXUser* addressee() const { return to_.get(); }
    NSObject* contents() const { return contents_.get(); }
    // Retains the user, releases the previous addressee.
    void setAddressee(LXUser* user);

    // Queues the delta for user through its pool; a delta addressed to its
    // own sender is dropped with "cannot post delta to the same user as
    // sender" (that is no failure: nobody was to receive it). Fails, with
    // the cause, without a pool or when the queue cannot store it.
    [[nodiscard]] Status postTo(LXUser* user);

    // "(pool) sender -> addressee (contents class)"; "(null)" for an absent
    // part.
    Ref<NSString> description() override;
    // "pool: sender -> addressee (contents class)" for log lines: the pool
    // by its log name (never a key), peer text made loggable.
    std::string logDescription();

    // "pool", "from", "to", "contents".
    Ref<NSArray> attributeKeys() override;
    Ref<NSObject> valueForKey(NSString* key) override;
    void setValue_forKey(NSObject* value, NSString* key) override;

    // Four objects: pool, sender, addressee, contents. An absent part is
    // written as the null marker and read back as absent, so the archive
    // stays readable.
    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

private:
    Ref<LXPool> pool_;
    Ref<LXUser> from_;
    Ref<LXUser> to_;
    Ref<NSObject> contents_;
};
