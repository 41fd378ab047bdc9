/*
 * Holds one change with its pool, sender, addressee and contents, and passes it to the pool for
 * queueing. The same four parts are reachable through key-value access and through the coder, and
 * the names and types in both must stay in step. An absent part is a null reference in memory and
 * the null marker in an archive, with orNull and fromNull converting between them.
 */
#include "sync/LXDelta.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNull.h"
#include "foundation/NSString.h"
#include "sync/LXPool.h"
#include "sync/LXUser.h"

QEL_DEFINE_CLASS(LXDelta, QEL_ARCHIVABLE)

namespace {

// The caller's keep owns the description, so the returned pointer stays valid as long as keep
// does. A temporary would be gone before the format call reads it.
const char* textOf(NSObject* o, Ref<NSString>* keep) {
    if (!o) return "(null)";
    *keep = o->description();
    return (*keep)->UTF8String();
}

// The archive reads an absent part back from the null marker.
NSObject* orNull(NSObject* o) {
    return o ? o : NSNull::null();
}

NSObject* fromNull(NSObject* o) {
    return o == NSNull::null() ? nullptr : o;
}

} // namespace

Ref<LXDelta> LXDelta::deltaWithPool_sender_contents(LXPool* pool, LXUser* sender,
                                                    NSObject* contents) {
    return alloc()->initWithPool_sender_contents(pool, sender, contents);
}

Ref<LXDelta> LXDelta::initWithPool_sender_contents(LXPool* pool, LXUser* sender,
                                                   NSObject* contents) {
    // The addressee is not set here; it comes later through setAddressee, key-value access or
    // decoding.
    pool_ = pool;
    from_ = sender;
    contents_ = contents;
    return Ref<LXDelta>(this);
}

void LXDelta::setAddressee(LXUser* user) {
    to_ = user;
}

Status LXDelta::postTo(LXUser* user) {
    // This test comes before the pool check, so a delta to its own sender succeeds even without a
    // pool. A null user skips the test and is passed on to the pool.
    if (user && user->isEqual(from_)) {
        LogMessage("cannot post delta to the same user as sender");
        return Status::OK();
    }
    if (!pool_) {
        LogMessage("cannot post delta without pool");
        return Status::Error("the change has no synchronisation pool");
    }
    return pool_->post_to(this, user);
}

Ref<NSString> LXDelta::description() {
    Ref<NSString> pool, from, to;
    Ref<NSString> kind = contents_ ? contents_->className() : Ref<NSString>();
    return NSString::stringWithFormat("(%s) %s -> %s (%s)", textOf(pool_, &pool),
                                      textOf(from_, &from), textOf(to_, &to),
                                      kind ? kind->UTF8String() : "(null)");
}

// Of the contents only the class name appears, so the changed data stays out of the log.
std::string LXDelta::logDescription() {
    auto loggable = [](NSObject* o) {
        return o ? LoggableText(o->description()->view()) : std::string("(null)");
    };
    return (pool_ ? pool_->logName() : std::string("(null)")) + ": " + loggable(from_) + " -> " +
           loggable(to_) + " (" +
           (contents_ ? contents_->className()->stdString() : std::string("(null)")) + ")";
}

Ref<NSArray> LXDelta::attributeKeys() {
    // Built once and leaked on purpose, so the shared array lives until the program ends.
    static NSArray* const keys =
        NSArray::arrayWithObjects({NSSTR("pool"), NSSTR("from"), NSSTR("to"), NSSTR("contents")})
            .leak();
    return keys;
}

Ref<NSObject> LXDelta::valueForKey(NSString* key) {
    // A null key becomes an empty name, which matches none of the four and goes to the base class.
    std::string_view k = key ? key->view() : std::string_view();
    if (k == "pool") return pool_;
    if (k == "from") return from_;
    if (k == "to") return to_;
    if (k == "contents") return contents_;
    return NSObject::valueForKey(key);
}

// For the pool and the two users, a value of another class is stored as absent. initWithCoder is
// stricter and refuses it.
void LXDelta::setValue_forKey(NSObject* value, NSString* key) {
    std::string_view k = key ? key->view() : std::string_view();
    if (k == "pool")
        pool_ = as<LXPool>(value);
    else if (k == "from")
        from_ = as<LXUser>(value);
    else if (k == "to")
        to_ = as<LXUser>(value);
    else if (k == "contents")
        contents_ = value;
    else
        NSObject::setValue_forKey(value, key);
}

// The order is the format: initWithCoder reads the parts back by position, so both must change
// together.
void LXDelta::encodeWithCoder(NSCoder* coder) {
    coder->encodeObject(orNull(pool_));
    coder->encodeObject(orNull(from_));
    coder->encodeObject(orNull(to_));
    coder->encodeObject(orNull(contents_));
}

Ref<NSObject> LXDelta::initWithCoder(NSCoder* coder) {
    Ref<NSObject> parts[4];
    for (auto& part : parts) {
        part = coder->decodeObject();
        // A null result means the read failed, because an absent part arrives as the null marker.
        if (!part) return {};
    }
    // A part of the wrong class is damage, not an absent part.
    NSObject* pool = fromNull(parts[0]);
    NSObject* from = fromNull(parts[1]);
    NSObject* to = fromNull(parts[2]);
    if ((pool && !as<LXPool>(pool)) || (from && !as<LXUser>(from)) || (to && !as<LXUser>(to)))
        return {};
    // The fields are assigned only after the class checks, so a refused archive leaves this delta
    // unchanged.
    pool_ = as<LXPool>(pool);
    from_ = as<LXUser>(from);
    to_ = as<LXUser>(to);
    contents_ = fromNull(parts[3]);
    return Ref<NSObject>(this);
}
