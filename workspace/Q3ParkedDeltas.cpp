/*
 * Keeps deltas as dictionary entries in one LXContainer and lists, reads, re-marks and removes
 * them by the container's integer ids. Reads and writes reach the store through container(), which
 * opens it lazily and keeps it in container_; only park() asks for it to be created.
 * setReason_ofEntry() and discard() look the entry up first, and a hit also proves that container_
 * is set before they write through it.
 */
#include "workspace/Q3ParkedDeltas.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "store/LXContainer.h"
#include "store/LXManagedObject.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

QEL_DEFINE_CLASS(Q3ParkedDeltas)

namespace {

constexpr auto stringIn = &TextValues::textIn;

} // namespace

Q3ParkedDeltas::Q3ParkedDeltas() = default;
Q3ParkedDeltas::~Q3ParkedDeltas() = default;

Ref<Q3ParkedDeltas> Q3ParkedDeltas::init() {
    return initWithName(NSSTR("_parked_"));
}

// container() dereferences the name, so an initialiser has to run before any other method.
Ref<Q3ParkedDeltas> Q3ParkedDeltas::initWithName(NSString* name) {
    name_ = name;
    return Ref<Q3ParkedDeltas>(this);
}

LXContainer* Q3ParkedDeltas::container(bool create) {
    if (container_) return container_.get();
    // Listing an installation that never parked anything writes nothing.
    Ref<NSString> index = NSString::stringWithStdString(name_->stdString() + ".qci");
    // The index file stands for the whole container: for "_parked_" the path tested is
    // "_parked_.qci". A null answer is not remembered, so a container made later is still found by
    // the next call.
    if (!create && !NSFileManager::defaultManager()->fileExistsAtPath(index)) return nullptr;
    container_ = LXContainer::containerWithName(name_);
    return container_.get();
}

Status Q3ParkedDeltas::park(NSString* sender, NSDictionary* contents, NSData* raw,
                            const std::string& reason, int32_t* identifier) {
    LXContainer* store = container(true);
    if (!store) return Status::Error("cannot open " + name_->stdString());
    if (count() >= kMaxParked)
        return Status::Error(name_->stdString() + " holds " + std::to_string(kMaxParked) +
                             " deltas already");
    Ref<NSMutableDictionary> entry = NSMutableDictionary::dictionary();
    if (sender) entry->setObject_forKey(sender, NSSTR("sender"));
    if (NSString* sheet = stringIn(contents, "sheet"))
        entry->setObject_forKey(sheet, NSSTR("sheet"));
    if (NSString* action = stringIn(contents, "action"))
        entry->setObject_forKey(action, NSSTR("action"));
    entry->setObject_forKey(NSString::stringWithStdString(reason), NSSTR("reason"));
    entry->setObject_forKey(NSDate::date(), NSSTR("time"));
    // Contents win over raw when both are given. With neither, the entry is still stored with its
    // reason and time.
    if (contents)
        entry->setObject_forKey(contents, NSSTR("contents"));
    else if (raw)
        entry->setObject_forKey(raw, NSSTR("raw"));
    // A negative id means the write failed; *identifier is left untouched then.
    int32_t id = store->set(entry);
    if (id < 0) return Status::Error("cannot write " + name_->stdString());
    if (identifier) *identifier = id;
    return Status::OK();
}

std::vector<int32_t> Q3ParkedDeltas::identifiers() {
    std::vector<int32_t> ids;
    LXContainer* store = container(false);
    if (!store) return ids;
    Ref<NSMutableArray> texts = store->idsForClass(NSMutableDictionary::classObject());
    for (NSObject* item : *texts) {
        auto* text = as<NSString>(item);
        // An item that is no string, or a text without a leading number, becomes 0. The range test
        // drops it together with negative ids and those above INT32_MAX, which keeps the cast from
        // changing a value.
        long id = text ? std::strtol(text->UTF8String(), nullptr, 10) : 0;
        if (id > 0 && id <= INT32_MAX) ids.push_back(static_cast<int32_t>(id));
    }
    // Sorted as numbers: as texts, "10" would come before "9".
    std::sort(ids.begin(), ids.end());
    return ids;
}

Ref<NSMutableDictionary> Q3ParkedDeltas::entryWithId(int32_t identifier) {
    LXContainer* store = container(false);
    if (!store) return {};
    return as<NSMutableDictionary>(
        store->queryById_class(identifier, NSMutableDictionary::classObject()).get());
}

Status Q3ParkedDeltas::setReason_ofEntry(const std::string& reason, int32_t identifier) {
    Ref<NSMutableDictionary> entry = entryWithId(identifier);
    if (!entry) return Status::Error("no parked delta " + std::to_string(identifier));
    // The loaded entry is changed and written back whole, so "sender", "contents" and "time"
    // survive a retry; "tried" holds the latest one only.
    entry->setObject_forKey(NSString::stringWithStdString(reason), NSSTR("reason"));
    entry->setObject_forKey(NSDate::date(), NSSTR("tried"));
    // Rewriting an entry must give back its own id. A different id, like a negative one, is
    // reported as a failed write.
    if (container_->set(entry) != identifier)
        return Status::Error("cannot write " + name_->stdString());
    return Status::OK();
}

Status Q3ParkedDeltas::discard(int32_t identifier) {
    std::vector<int32_t> ids = identifiers();
    if (std::find(ids.begin(), ids.end(), identifier) == ids.end())
        return Status::Error("no parked delta " + std::to_string(identifier));
    // Id and type under "__meta" are all the stub carries, so the entry's contents need not be
    // loaded to remove it.
    Ref<LXManagedObject> stub = LXManagedObject::managedObject();
    stub->setObject_forKeyPath(NSNumber::numberWithInt(identifier), "__meta.id");
    stub->setObject_forKeyPath(NSSTR("NSMutableDictionary"), "__meta.type");
    if (!container_->remove(stub)) return Status::Error("cannot write " + name_->stdString());
    return Status::OK();
}

uint32_t Q3ParkedDeltas::count() {
    LXContainer* store = container(false);
    return store ? store->count(NSMutableDictionary::classObject()) : 0;
}
