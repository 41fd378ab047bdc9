/*
 * Gives a delta channel its identity: the name decides equality, hash, description and the
 * archived form. Posting goes through the shared default transceiver, so a pool holds no queue
 * itself. Archiving and decoding must keep to the same single object.
 */
#include "sync/LXPool.h"

#include "foundation/Functions.h"
#include "foundation/NSCoder.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"
#include "sync/LXTransceiver.h"

QEL_DEFINE_CLASS(LXPool, QEL_ARCHIVABLE)

Ref<LXPool> LXPool::poolWithName(NSString* name) {
    return alloc()->initWithName(name);
}

Ref<LXPool> LXPool::initWithName(NSString* name) {
    name_ = name ? name : NSString::string().get();
    return Ref<LXPool>(this);
}

Status LXPool::post_to(LXDelta* delta, LXUser* user) {
    return LXTransceiver::defaultTransceiver()->post_to(delta, user);
}

bool LXPool::isEqual(NSObject* other) {
    // A pool without a name, as init() leaves it, equals no pool, not even itself.
    auto* p = as<LXPool>(other);
    return p && name_ && p->name_ && name_->isEqualToString(p->name_);
}

uint32_t LXPool::hash() {
    return name_ ? name_->hash() : 0;
}

Ref<NSString> LXPool::description() {
    return name_ ? name_ : NSString::string();
}

std::string LXPool::logNameOf(NSString* name) {
    if (!name) return "(null)";
    std::string_view text = name->view();
    if (text == "TRBk9d" || text == Settings::fileKey()->view() ||
        text == Settings::relayKey()->view())
        return "workspace pool";
    return LoggableText(text);
}

void LXPool::encodeWithCoder(NSCoder* coder) {
    // A missing name is written as an empty string, because decoding rejects anything but a
    // string.
    coder->encodeObject(name_ ? name_.get() : NSString::string().get());
}

Ref<NSObject> LXPool::initWithCoder(NSCoder* coder) {
    Ref<NSObject> name = coder->decodeObject();
    auto* text = as<NSString>(name.get());
    if (!text) return {};
    name_ = text;
    return Ref<NSObject>(this);
}
