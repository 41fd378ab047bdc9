// LXPool: the named channel a delta travels in; the receiving side hands
// every delta of the pool to the pool's delegate ("processDelta:").
//
// Owns its name and retains its delegate. The delegate is not archived: a
// decoded pool has none. Set up before the transceiver thread starts, then
// only read.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <string>

class LXDelta;
class LXUser;
class NSString;

class LXPool : public NSObject {
    QEL_CLASS(LXPool, NSObject)
public:
    static Ref<LXPool> poolWithName(NSString* name);
    Ref<LXPool> initWithName(NSString* name);
    Ref<LXPool> init() { return Ref<LXPool>(this); }

    NSString* poolName() const { return name_.get(); }
    NSObject* delegate() const { return delegate_.get(); }
    // Retains the new delegate, releases the previous one.
    void setDelegate(NSObject* delegate) { delegate_ = delegate; }

    // Queues the delta for the user in the default transceiver; fails with
    // the cause when the queue cannot store it.
    [[nodiscard]] Status post_to(LXDelta* delta, LXUser* user);

    // True for an LXPool with an equal name.
    bool isEqual(NSObject* other) override;
    uint32_t hash() override;
    Ref<NSString> description() override;
    // The pool as a log line names it: by its name, unless that name is the
    // text of a key (the workspace's pool is named after the built-in file
    // key's default), which no log may show. Peer text is made loggable.
    static std::string logNameOf(NSString* name);
    std::string logName() const { return logNameOf(name_.get()); }

    // One object: the name.
    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

private:
    Ref<NSString> name_;
    Ref<NSObject> delegate_;
};
