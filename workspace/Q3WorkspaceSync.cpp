// The workspace's side of synchronisation: the pool "TRBk9d" and the
// transceiver thread started at login, the contents of outgoing deltas
// ("set" and "delete", each with this installation's origin and sequence),
// the frame around applying incoming deltas (repeats acknowledged, what
// cannot be applied parked), and the data server. Until the workspace has a
// pool these operations send nothing: a commit before login, or in a tool
// without synchronisation, stays local.
#include "workspace/Q3Workspace.h"

#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSThread.h"
#include "foundation/Settings.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3Tombstones.h"
#include "store/LXContainer.h"
#include "store/LXStoreBatch.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXTransceiver.h"
#include "sync/LXUser.h"
#include "sync/Q3DataServer.h"
#include "ui/QtGuiThread.h"
#include "workspace/Q3AppliedDeltas.h"
#include "workspace/Q3DeltaOrigin.h"
#include "workspace/Q3DeltaSealer.h"
#include "workspace/Q3ParkedDeltas.h"
#include "workspace/Q3RelayStatus.h"

#include <cctype>
#include <cmath>
#include <memory>

namespace {

// The longest origin a peer may send: ours are 32 characters.
constexpr size_t kMaxOriginLength = 64;
// Sequences stay exact in a number.
constexpr double kMaxSequence = 9007199254740992.0;

enum class Identity { none, valid, malformed };

// The delta's "origin" and "sequence": none (an older peer), valid, or
// malformed (present but not a bounded word and a whole number from 1).
Identity identityOf(NSDictionary* contents, Ref<NSString>* origin, int64_t* sequence) {
    NSObject* originValue = contents->objectForStringKey("origin");
    NSObject* sequenceValue = contents->objectForStringKey("sequence");
    if (!originValue && !sequenceValue) return Identity::none;
    auto* text = as<NSString>(originValue);
    auto* number = as<NSNumber>(sequenceValue);
    if (!text || !number || text->view().empty() || text->view().size() > kMaxOriginLength)
        return Identity::malformed;
    for (char c : text->view())
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return Identity::malformed;
    double value = number->doubleValue();
    if (!(value >= 1) || value > kMaxSequence || std::floor(value) != value)
        return Identity::malformed;
    *origin = text;
    *sequence = static_cast<int64_t>(value);
    return Identity::valid;
}

// The hand-off of the commit running on this thread: how deep it nests,
// the batch its deltas go into while the queue is held, and who sends them
// to whom, asked once for all its changes (the commit is over: nothing
// changes the users meanwhile).
struct HandOff {
    int depth = 0;
    std::unique_ptr<LXStoreBatch> batch;
    LXTransceiver* held = nullptr;
    Q3Workspace* workspace = nullptr;
    Ref<NSMutableArray> others;
    Ref<LXUser> sender;
    // The deltas of the hand-off, queued together at its end: their
    // archives are made side by side and written at once.
    std::vector<LXTransceiver::Posting> gathered;
    // The addressees read from their strings (in others) once.
    std::vector<std::pair<Ref<NSString>, Ref<LXUser>>> addressees;
};
thread_local HandOff handOff;
// A hand-off queues its deltas in runs of this many.
constexpr size_t kGatheredDeltas = 1024;

} // namespace

Q3Workspace::Q3Workspace() = default;

Q3Workspace::~Q3Workspace() = default;

Ref<NSString> Q3Workspace::prepareTransceiver() {
    if (pool_) return relayHost_;
    // The pool's name is what every peer speaks: it stays as it is.
    Ref<LXPool> pool = LXPool::poolWithName(NSSTR("TRBk9d"));
    pool->setDelegate(this);
    // Incoming changes touch sheets and alerts: only where the event loop
    // runs (at once in a process without one).
    LXTransceiver::setDispatcher(&QtGuiThread::now);
    LXTransceiver* transceiver = LXTransceiver::defaultTransceiver();
    transceiver->registerPool(pool);
    transceiver->setUser(LXUser::userWithString(currentUserUniqueId()));
    // A key file with the pool's certificate speaks the secure protocol;
    // one of the written form the written one.
    if (sealer()->canSeal()) transceiver->setCredentials(sealer()->credentials());
    Ref<NSData> text = NSData::dataWithContentsOfFile(NSSTR("transceiver.txt"));
    relayHost_ = NSString::stringWithStdString(std::string(text ? text->view() : ""))->trim();
    // What no pool can take is kept aside rather than blocking the inbox.
    Ref<Q3Workspace> self(this);
    transceiver->setUndeliverable([self](NSData* raw, LXDelta* delta, const std::string& reason) {
        Ref<NSString> sender =
            delta && delta->sender() ? delta->sender()->description() : Ref<NSString>();
        // Kept as it came: it is no change of this pool to apply on a retry.
        return self->parkDelta(sender, nullptr, raw, reason);
    });
    pool_ = pool;
    return relayHost_;
}

void Q3Workspace::startTransceiver() {
    if (transceiverStarted_) return;
    Ref<NSString> host = prepareTransceiver();
    // The configuration may have changed since they were parked (a released
    // form brings its sheet): tried before new ones come.
    uint32_t applied = 0;
    Status retried = retryParkedDeltas(&applied);
    if (!retried) LogMessage("parked deltas: %s", retried.message().c_str());
    if (uint32_t waiting = parkedDeltas()->count())
        NSNotificationCenter::defaultCenter()->postNotificationName_object(
            NSSTR("Q3ParkedDeltasNotification"), NSNumber::numberWithUnsignedInt(waiting));
    // A relay that cannot be reached or refuses this user is told in the
    // hint line, once per cause, and again when it works.
    LXTransceiver::defaultTransceiver()->setCycleObserver(
        [status = Q3RelayStatus()](const LXTransceiver::CycleResult& result) mutable {
            std::optional<std::string> line = status.noteCycle(result);
            if (!line) return;
            Ref<NSString> text = NSString::stringWithStdString(*line);
            if (!QtGuiThread::now([&] {
                    NSNotificationCenter::defaultCenter()->postNotificationName_object(
                        NSSTR("Q3RelayStatusNotification"), text);
                }))
                LogMessage("%s", line->c_str());
        });
    static const SEL runWithHost = Selector::named("runWithHost:");
    // The transceiver lives for the process and the host in relayHost_.
    transceiverStarted_ = NSThread::detachNewThreadSelector_toTarget_withObject(
        runWithHost, LXTransceiver::defaultTransceiver(), host);
}

bool Q3Workspace::processDelta(LXDelta* delta) {
    if (!delta) return false;
    Ref<NSString> sender = delta->sender() ? delta->sender()->description() : Ref<NSString>();
    auto* contents = as<NSDictionary>(delta->contents());
    const char* unusable = !contents ? "the delta's contents are no dictionary"
                           : !sender ? "the delta names no sender"
                                     : nullptr;
    if (unusable) {
        // Kept whole, as it came, for whoever looks into it; never retried.
        Ref<NSMutableData> whole = NSArchiver::archivedDataWithRootObject(delta);
        return parkDelta(sender, nullptr, whole, unusable);
    }
    if (Q3DeltaSealer::isSealed(contents)) {
        Ref<NSDictionary> opened;
        Status checked = sealer()->open(contents, delta->sender()->uniqueId(), &opened);
        if (!checked) {
            // Kept as it came, never applied: its seal or signer failed.
            Ref<NSMutableData> whole = NSArchiver::archivedDataWithRootObject(delta);
            return parkDelta(sender, nullptr, whole,
                             "a sealed delta refused: " + checked.message());
        }
        return receiveDeltaContents(opened, sender, true);
    }
    return receiveDeltaContents(contents, sender, true);
}

Q3DeltaSealer* Q3Workspace::sealer() {
    if (!sealer_) sealer_ = Q3DeltaSealer::sealerForWorkspace(this);
    return sealer_.get();
}

Status Q3Workspace::post(NSDictionary* contents, LXUser* sender, NSString* userString,
                         std::vector<NSObject*> shared) {
    Ref<LXUser> addressee;
    if (handOff.workspace == this)
        for (const auto& [text, user] : handOff.addressees)
            if (text.get() == userString || (userString && text->isEqualToString(userString)))
                addressee = user;
    if (!addressee) {
        addressee = LXUser::userWithString(userString);
        if (handOff.workspace == this && userString)
            handOff.addressees.emplace_back(Ref<NSString>(userString), addressee);
    }
    Ref<NSDictionary> outgoing;
    if (Status sealed = sealer()->contentsFor(contents, addressee->uniqueId(), &outgoing); !sealed)
        return sealed;
    Ref<LXDelta> delta = LXDelta::deltaWithPool_sender_contents(pool_, sender, outgoing);
    // Gathered only where the hand-off holds the queue and its batch: the
    // records do not change before its end, which queues them in this
    // order. A delta to its own sender, or without a pool, is refused by
    // postTo as ever.
    if (handOff.batch && pool_ && addressee && !addressee->isEqual(sender)) {
        handOff.gathered.push_back({delta, addressee, std::move(shared)});
        // Queued in runs: the deltas waiting stay few.
        if (handOff.gathered.size() < kGatheredDeltas) return Status::OK();
        std::vector<LXTransceiver::Posting> gathered = std::move(handOff.gathered);
        handOff.gathered.clear();
        return LXTransceiver::defaultTransceiver()->postAll(gathered);
    }
    // The queue archives the contents now: later local changes do not
    // alter a delta already queued.
    return delta->postTo(addressee);
}

bool Q3Workspace::processDeltaContents(NSDictionary* contents) {
    return receiveDeltaContents(contents, nullptr, false);
}

bool Q3Workspace::receiveDeltaContents(NSDictionary* contents, NSString* sender, bool checkRights) {
    if (!contents) return false;
    Ref<NSString> origin;
    int64_t sequence = 0;
    Identity identity = identityOf(contents, &origin, &sequence);
    if (identity == Identity::malformed)
        return parkDelta(sender, contents, nullptr, "its origin or sequence is not well-formed");
    bool identified = identity == Identity::valid;
    if (identified && appliedDeltas()->hasTaken(origin, sequence)) {
        LogMessage("delta %s #%lld taken before: acknowledged, not applied again",
                   origin->UTF8String(), static_cast<long long>(sequence));
        return true;
    }
    Applying applying = applyDeltaContents(contents, sender, checkRights);
    if (applying.refused) {
        LogWarning("incoming change not applied: %s", applying.reason.c_str());
        return false;
    }
    if (!applying.applied && !parkDelta(sender, contents, nullptr, applying.reason)) return false;
    if (identified) {
        // Marked once it is applied or kept: a crash in between repeats it.
        Status marked = appliedDeltas()->markTaken(origin, sequence);
        if (!marked) LogMessage("%s", marked.message().c_str());
    }
    return true;
}

bool Q3Workspace::parkDelta(NSString* sender, NSDictionary* contents, NSData* raw,
                            const std::string& reason) {
    int32_t id = 0;
    Status parked = parkedDeltas()->park(sender, contents, raw, reason, &id);
    if (!parked) {
        LogWarning("incoming delta could not be parked (%s): left on the relay",
                   parked.message().c_str());
        return false;
    }
    ++parkedSinceStart_;
    LogWarning("incoming delta parked as %d: %s", id, reason.c_str());
    // The client's hint line says how many wait; no question every cycle.
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSSTR("Q3ParkedDeltasNotification"),
        NSNumber::numberWithUnsignedInt(parkedDeltas()->count()));
    return true;
}

Q3ParkedDeltas* Q3Workspace::parkedDeltas() {
    if (!parkedDeltas_) parkedDeltas_ = Q3ParkedDeltas::alloc()->init();
    return parkedDeltas_.get();
}

Q3AppliedDeltas* Q3Workspace::appliedDeltas() {
    if (!appliedDeltas_) appliedDeltas_ = Q3AppliedDeltas::alloc()->init();
    return appliedDeltas_.get();
}

Q3DeltaOrigin* Q3Workspace::deltaOrigin() {
    if (!deltaOrigin_) deltaOrigin_ = Q3DeltaOrigin::alloc()->init();
    return deltaOrigin_.get();
}

Status Q3Workspace::retryParkedDeltas(uint32_t* applied) {
    uint32_t count = 0;
    Status result;
    Q3ParkedDeltas* parked = parkedDeltas();
    // A change applied here (a user record) may let an earlier one pass:
    // again until a round applies nothing.
    bool outer = !retryingParked_;
    retryingParked_ = true;
    for (bool again = true; again;) {
        again = false;
        for (int32_t id : parked->identifiers()) {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            Ref<NSMutableDictionary> entry = parked->entryWithId(id);
            auto* contents =
                entry ? as<NSDictionary>(entry->objectForStringKey("contents")) : nullptr;
            // Bytes that did not decode never will, and an identity that is
            // not well-formed stays one: they wait for a discard.
            Ref<NSString> origin;
            int64_t sequence = 0;
            if (!contents || identityOf(contents, &origin, &sequence) == Identity::malformed)
                continue;
            // Kept from a peer: judged by that sender's rights as when it came.
            auto* sender = as<NSString>(entry->objectForStringKey("sender"));
            Applying applying = applyDeltaContents(contents, sender, sender != nullptr);
            if (!applying.applied) {
                result.update(parked->setReason_ofEntry(applying.reason, id));
                continue;
            }
            Status gone = parked->discard(id);
            if (!gone) {
                result.update(gone.prefixed("parked delta " + std::to_string(id) + " applied"));
                continue;
            }
            LogMessage("parked delta %d applied", id);
            ++count;
            again = outer;
        }
    }
    if (outer) retryingParked_ = false;
    if (applied) *applied = count;
    return result;
}

void Q3Workspace::retryAfterRightsChanged() {
    // Within a retry the round after this one takes them.
    if (retryingParked_ || parkedDeltas()->count() == 0) return;
    uint32_t applied = 0;
    Status retried = retryParkedDeltas(&applied);
    if (!retried) LogMessage("parked deltas: %s", retried.message().c_str());
    if (applied > 0)
        NSNotificationCenter::defaultCenter()->postNotificationName_object(
            NSSTR("Q3ParkedDeltasNotification"),
            NSNumber::numberWithUnsignedInt(parkedDeltas()->count()));
}

Status Q3Workspace::newDeltaContents(NSString* action, Q3Sheet* sheet,
                                     Ref<NSMutableDictionary>* contents) {
    Ref<NSString> origin;
    int64_t sequence = 0;
    Status reserved = deltaOrigin()->nextIdentity(&origin, &sequence);
    if (!reserved) return reserved.prefixed("the change's identity could not be reserved");
    *contents = NSMutableDictionary::dictionary();
    (*contents)->setObject_forKey(action, NSSTR("action"));
    // The data, not the view: a peer without this view has its source.
    NSString* name = sheet->primarySourceName();
    (*contents)->setObject_forKey(name ? name : sheet->name(), NSSTR("sheet"));
    (*contents)->setObject_forKey(origin, NSSTR("origin"));
    (*contents)->setObject_forKey(NSNumber::numberWithDouble(static_cast<double>(sequence)),
                                  NSSTR("sequence"));
    return Status::OK();
}

Status Q3Workspace::synchronizeFields_ofObject_inSheet(NSArray* fields, NSDictionary* object,
                                                       Q3Sheet* sheet) {
    if (!pool_) return Status::OK();
    return synchronizeFields_ofObject_inSheet_toUsers(fields, object, sheet, addresseesOfChanges());
}

Status Q3Workspace::synchronizeFields_ofObject_inSheet_toUsers(NSArray* fields,
                                                               NSDictionary* object, Q3Sheet* sheet,
                                                               NSArray* users) {
    if (!pool_ || !sheet || !object || !users || users->count() == 0) return Status::OK();
    Ref<LXUser> sender = senderOfChanges();
    Ref<NSObject> changed(fields ? static_cast<NSObject*>(fields) : NSMutableArray::array().get());
    // Every addressee's delta holds the same record and fields: they are
    // archived once, for the first, and copied into the others.
    NSArchiver::Reuse reuse;
    reuse.add(object);
    reuse.add(changed);
    Status result;
    for (NSObject* item : *users) {
        auto* userString = as<NSString>(item);
        if (!userString) continue;
        Ref<NSMutableDictionary> contents;
        if (Status made = newDeltaContents(NSSTR("set"), sheet, &contents); !made) return made;
        contents->setObject_forKey(changed, NSSTR("fields"));
        contents->setObject_forKey(object, NSSTR("object"));
        result.update(post(contents, sender, userString, {object, changed.get()}));
    }
    return result;
}

Ref<NSMutableArray> Q3Workspace::addresseesOfChanges() {
    if (handOff.depth == 1 && handOff.workspace == this) return handOff.others;
    return allOtherUsersWithUniqueID();
}

Ref<LXUser> Q3Workspace::senderOfChanges() {
    if (handOff.depth == 1 && handOff.workspace == this) return handOff.sender;
    return LXUser::userWithString(currentUserUniqueId());
}

void Q3Workspace::willHandOffChanges(size_t count) {
    if (handOff.depth++ > 0 || !pool_) return;
    handOff.workspace = this;
    handOff.others = allOtherUsersWithUniqueID();
    handOff.sender = LXUser::userWithString(currentUserUniqueId());
    if (count * handOff.others->count() < 2) return;
    handOff.held = LXTransceiver::defaultTransceiver();
    handOff.held->holdQueue();
    handOff.batch = std::make_unique<LXStoreBatch>();
}

Status Q3Workspace::didHandOffChanges() {
    if (handOff.depth == 0 || --handOff.depth > 0) return Status::OK();
    handOff.workspace = nullptr;
    handOff.others = nullptr;
    handOff.sender = nullptr;
    handOff.addressees.clear();
    Status done;
    if (!handOff.gathered.empty()) {
        std::vector<LXTransceiver::Posting> gathered = std::move(handOff.gathered);
        handOff.gathered.clear();
        done = LXTransceiver::defaultTransceiver()->postAll(gathered);
    }
    if (handOff.batch) {
        done.update(handOff.batch->end());
        handOff.batch.reset();
    }
    if (handOff.held) {
        handOff.held->releaseQueue();
        handOff.held = nullptr;
    }
    return done;
}

Status Q3Workspace::synchronizeDeletionOfObjectWithId_inSheet(NSString* recordId, Q3Sheet* sheet) {
    if (!pool_ || !sheet || !recordId) return Status::OK();
    Ref<LXUser> sender = senderOfChanges();
    Ref<NSMutableArray> users = addresseesOfChanges();
    Status result;
    for (NSObject* item : *users) {
        auto* userString = as<NSString>(item);
        if (!userString) continue;
        Ref<NSMutableDictionary> contents;
        if (Status made = newDeltaContents(NSSTR("delete"), sheet, &contents); !made) return made;
        contents->setObject_forKey(recordId, NSSTR("objectId"));
        // The commit kept the tombstone: its version and what the deleter
        // knew travel with the deletion.
        if (tombstones_ && sheet->matrix())
            tombstones_->addDeletionKeys(contents, sheet->matrix()->name(), recordId);
        result.update(post(contents, sender, userString));
    }
    return result;
}

void Q3Workspace::startDataServer() {
    if (dataServerStarted_) return;
    static const SEL run = Selector::named("runDataServer");
    if (!respondsToSelector(run)) {
        LogMessage("data server thread could not start");
        return;
    }
    dataServerStarted_ = NSThread::detachNewThreadSelector_toTarget_withObject(run, this, nullptr);
}

void Q3Workspace::runDataServer() {
    LogMessage("starting data server");
    Ref<Q3DataServer> server = Q3DataServer::alloc()->initWithPort(Settings::dataPort());
    while (server->listen()) {
    }
}
