/*
 * Hands out pairs of origin and sequence that stay unique across restarts. nextIdentity takes the
 * lock, lets load() read or create the origin once, and writes a higher reservation to the
 * container whenever the numbers in memory run out. A restart continues after the stored
 * reservation, so it may leave gaps but does not reuse a number.
 */
#include "workspace/Q3DeltaOrigin.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

QEL_DEFINE_CLASS(Q3DeltaOrigin)

namespace {

// 128 random bits as 32 hexadecimal digits.
Ref<NSString> randomOrigin() {
    std::random_device device;
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        // Padding to eight digits keeps the length fixed: 0x1f becomes "0000001f". The buffer's
        // ninth byte is for the terminator.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        text += part;
    }
    return NSString::stringWithStdString(text);
}

} // namespace

Q3DeltaOrigin::Q3DeltaOrigin() = default;
Q3DeltaOrigin::~Q3DeltaOrigin() = default;

Ref<Q3DeltaOrigin> Q3DeltaOrigin::init() {
    return initWithName(NSSTR("_origin_"));
}

Ref<Q3DeltaOrigin> Q3DeltaOrigin::initWithName(NSString* name) {
    name_ = name;
    return Ref<Q3DeltaOrigin>(this);
}

std::string Q3DeltaOrigin::currentPlace() {
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends even a host name that
    // was cut short.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    return std::string(host) + ":" + (error ? std::string("?") : here.string());
}

// Runs with mutex_ held by nextIdentity and must not lock it again. A set origin_ marks the work
// as done; after a failed open it stays null, so the next call tries again.
Status Q3DeltaOrigin::load() {
    if (origin_) return Status::OK();
    if (!container_) container_ = LXContainer::containerWithName(name_);
    if (!container_) return Status::Error("cannot open " + name_->stdString());
    Ref<NSMutableArray> stored = container_->query(NSMutableDictionary::classObject());
    if (stored->count() > 0) stored_ = as<NSMutableDictionary>(stored->objectAtIndex(0));
    std::string place = currentPlace();
    auto* origin = stored_ ? as<NSString>(stored_->objectForStringKey("origin")) : nullptr;
    auto* storedPlace = stored_ ? as<NSString>(stored_->objectForStringKey("place")) : nullptr;
    auto* reserved = stored_ ? as<NSNumber>(stored_->objectForStringKey("reserved")) : nullptr;
    if (!stored_) stored_ = NSMutableDictionary::dictionary();
    if (origin && storedPlace && storedPlace->stdString() == place && reserved &&
        reserved->doubleValue() >= 0) {
        origin_ = origin;
        // A stored 1000 gives limit_ 1000 and next_ 1001, so the first request of this run
        // reserves up to 2000 before it gets 1001.
        limit_ = static_cast<int64_t>(reserved->doubleValue());
    } else {
        // A copy of another installation must not speak with its origin:
        // its receivers would take our changes for repeats.
        if (origin) LogMessage("installation moved or copied: a new delta origin");
        origin_ = randomOrigin();
        // Nothing is written here. With limit_ 0 and next_ 1 the first request has to reserve a
        // block, and that write stores the new origin and place too, before either is used.
        limit_ = 0;
        stored_->setObject_forKey(origin_, NSSTR("origin"));
        stored_->setObject_forKey(NSString::stringWithStdString(place), NSSTR("place"));
    }
    // What the last run may have handed out stays used.
    next_ = limit_ + 1;
    return Status::OK();
}

Status Q3DeltaOrigin::nextIdentity(Ref<NSString>* origin, int64_t* sequence) {
    std::lock_guard<std::mutex> hold(mutex_);
    Status loaded = load();
    if (!loaded) return loaded;
    if (next_ > limit_) {
        // limit_ is raised only after the write succeeded. On failure it keeps its value, so the
        // next call tries the same block again and no unreserved number gets out.
        int64_t limit = limit_ + kBlock;
        stored_->setObject_forKey(NSNumber::numberWithDouble(static_cast<double>(limit)),
                                  NSSTR("reserved"));
        // Cleared so that the message below does not report an error left by some earlier call.
        errno = 0;
        if (container_->set(stored_) < 0)
            return Status::Error("cannot write " + name_->stdString() + ": " +
                                 (errno ? std::strerror(errno) : "the store refused to write"));
        limit_ = limit;
    }
    *origin = origin_;
    *sequence = next_++;
    return Status::OK();
}
