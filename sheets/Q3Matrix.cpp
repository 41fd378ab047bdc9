#include "sheets/Q3Matrix.h"

#include "foundation/Functions.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSLock.h"
#include "foundation/NSNumber.h"
#include "foundation/WorkerPool.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3Tombstones.h"
#include "sheets/Q3Wrapper.h"
#include "store/LXContainer.h"
#include "ui/NSTableColumn.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

QEL_DEFINE_CLASS(Q3Matrix, QEL_METHOD("load", &Q3Matrix::load)
                               QEL_METHOD("sortByFirstField", &Q3Matrix::sortByFirstField)
                                   QEL_METHOD("sortByField:", &Q3Matrix::sortByField))

namespace {

NSString* const kRecordId = NSSTR("__recordId");

std::string_view idOf(NSDictionary* record) {
    auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
    return id ? id->view() : std::string_view();
}

// Class tests without dynamic_cast, which dominated sorting a column.
NSString* asText(NSObject* v) {
    static Class* const text = NSString::classObject();
    return v && v->isKindOfClass(text) ? static_cast<NSString*>(v) : nullptr;
}

NSNumber* asNumber(NSObject* v) {
    static Class* const number = NSNumber::classObject();
    return v && v->isKindOfClass(number) ? static_cast<NSNumber*>(v) : nullptr;
}

// The value of a text that is one finite decimal number between blanks
// ("42", " -3.5 ", "1e3"); nothing for any other text.
std::optional<double> numberInText(std::string_view text) {
    text = TrimBlanks(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// What a rollback puts back: nested mutable dictionaries and lists are
// copied too, since later steps may change them in place.
Ref<NSObject> copyForRestore(NSObject* value) {
    if (auto* dictionary = as<NSMutableDictionary>(value)) {
        Ref<NSMutableDictionary> copy = NSMutableDictionary::dictionary();
        dictionary->forEach([&](NSObject* key, NSObject* item) {
            copy->setObject_forKey(copyForRestore(item), key);
        });
        return copy;
    }
    if (auto* list = as<NSMutableArray>(value)) {
        Ref<NSMutableArray> copy = NSMutableArray::array();
        for (NSObject* item : *list)
            copy->addObject(copyForRestore(item));
        return copy;
    }
    return Ref<NSObject>(value);
}

// The cause of the last failed system call, or what else to say.
std::string causeOf(int error) {
    return error ? std::string(std::strerror(error)) : std::string("the store refused to write");
}

// The random part of identifiers: seeded once per process, so two clients
// started at the same moment do not make the same identifiers.
int nextRandom() {
    static std::mutex mutex;
    static std::mt19937 generator = [] {
        std::random_device device;
        auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
        std::seed_seq seed{device(), device(), static_cast<unsigned>(now),
                           static_cast<unsigned>(now >> 32), static_cast<unsigned>(getpid())};
        return std::mt19937(seed);
    }();
    std::lock_guard<std::mutex> hold(mutex);
    return std::uniform_int_distribution<int>(0, 32767)(generator);
}

} // namespace

Q3Matrix::Q3Matrix() = default;

Q3Matrix::~Q3Matrix() {
    if (colleagues_) std::erase(*colleagues_, this);
    // The last holder of a large sheet's records lets them go in the order
    // of their addresses, not scattered by the index's hashing or the sort:
    // the allocator spends about a third less time freeing them.
    if (index_.use_count() != 1 || !objects_ || objects_->retainCount() != 1) return;
    index_.reset();
    std::vector<Ref<NSObject>> records = std::move(objects_->storage());
    std::sort(records.begin(), records.end(), [](const Ref<NSObject>& a, const Ref<NSObject>& b) {
        return std::less<NSObject*>{}(a.get(), b.get());
    });
    for (Ref<NSObject>& record : records)
        record = nullptr;
}

Ref<NSString> Q3Matrix::uniqueId() {
    // The counter and the random part run together, so counter 1 with 2345
    // and counter 12 with 345 spell the same text: within one time text the
    // identifiers handed out are remembered and such a draw is drawn again.
    static std::mutex mutex;
    static int counter = 0;
    static std::string lastTime;
    static std::unordered_set<std::string> issued;
    std::string time = NSNumber::textOf(NSDate::date()->timeIntervalSince1970());
    std::lock_guard<std::mutex> hold(mutex);
    int n = ++counter;
    if (time != lastTime) {
        lastTime = time;
        issued.clear();
    }
    std::string text;
    do
        text = time + "-" + std::to_string(n) + std::to_string(nextRandom());
    while (!issued.insert(text).second);
    return NSString::stringWithStdString(std::move(text));
}

Ref<Q3Matrix> Q3Matrix::initWithName_sheets_workspace_sheet_source(NSString* name,
                                                                   NSDictionary* sheets,
                                                                   Q3SheetHost* workspace,
                                                                   Q3Sheet* sheet,
                                                                   Q3Matrix* source) {
    name_ = source ? source->name_ : Ref<NSString>(name ? name : NSSTR(""));
    writeLock_ = NSLock::alloc()->init();
    transactionLock_ = NSLock::alloc()->init();
    fields_ = NSMutableDictionary::dictionary();
    sheets_ = sheets;
    workspace_ = workspace;
    sheet_ = sheet;
    if (source) {
        // A view works on the source's records themselves, not on copies.
        source_ = source;
        container_ = source->container_;
        index_ = source->index_;
        objects_ = source->objects_;
        colleagues_ = source->colleagues_;
    } else {
        // Only a word names files: anything else keeps no records at all.
        if (InstallationPath::isWord(name_->view()))
            container_ = LXContainer::containerWithName(
                NSString::stringWithStdString("data/" + name_->stdString()));
        else
            LogWarning("sheet name '%s' is no word: its records are not stored",
                       name_->UTF8String());
        index_ = std::make_shared<RecordIndex>();
        objects_ = NSMutableArray::array();
        colleagues_ = std::make_shared<std::vector<Q3Matrix*>>();
    }
    colleagues_->push_back(this);
    return Ref<Q3Matrix>(this);
}

Q3Matrix::RecordKey Q3Matrix::keyOf(NSString* id) {
    static Class* const immutable = NSString::classObject();
    RecordKey key{id->class_() == immutable ? Ref<NSString>(id) : NSString::stringWithString(id)};
    key.hash = RecordKeyHash{}(key.id->view());
    return key;
}

void Q3Matrix::index(NSMutableDictionary* record) {
    if (auto* id = as<NSString>(record->objectForKey(kRecordId))) (*index_)[keyOf(id)] = record;
}

void Q3Matrix::enter(NSMutableDictionary* record) {
    index(record);
    objects_->addObject(record);
}

void Q3Matrix::load() {
    if (loaded_) {
        LogDebug("matrix loaded already: %s", name_->UTF8String());
        return;
    }
    loaded_ = true;
    // A view already shares the source's list and index.
    if (source_ || !container_) return;
    Ref<NSMutableArray> stored = container_->query(NSMutableDictionary::classObject());
    if (!stored) return;
    std::vector<Ref<NSObject>>& records = stored->storage();
    objects_->reserve(objects_->count() + records.size());
    index_->reserve(index_->size() + records.size());
    // The records were made on other threads, and every count changed here
    // costs a trip to theirs: the index's keys and references are taken
    // there, side by side, and only moved into the index here; the list
    // takes over the query's references.
    constexpr size_t kRecordsPerPiece = 1024;
    struct Entry {
        RecordKey key;
        Ref<NSMutableDictionary> record;
        bool isRecord = false;
    };
    std::vector<Entry> entries(records.size());
    WorkerPool::shared().run((records.size() + kRecordsPerPiece - 1) / kRecordsPerPiece,
                             [&](size_t piece) {
                                 Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
                                 size_t from = piece * kRecordsPerPiece;
                                 size_t to = std::min(records.size(), from + kRecordsPerPiece);
                                 for (size_t i = from; i < to; ++i) {
                                     auto* record = as<NSMutableDictionary>(records[i].get());
                                     if (!record) continue;
                                     entries[i].isRecord = true;
                                     auto* id = as<NSString>(record->objectForKey(kRecordId));
                                     if (!id) continue;
                                     entries[i].key = keyOf(id);
                                     entries[i].record = Ref<NSMutableDictionary>(record);
                                 }
                             });
    for (size_t i = 0; i < records.size(); ++i) {
        if (!entries[i].isRecord) continue;
        if (entries[i].key.id)
            index_->insert_or_assign(std::move(entries[i].key), std::move(entries[i].record));
        objects_->addObject(std::move(records[i]));
    }
}

void Q3Matrix::addField(const Q3FieldDefinition& field) {
    if (!field.name()) return;
    fields_->setObject_forKey(field.positionalList(), field.name());
    if (Q3FieldDefinition* held = registeredField(field.name()))
        *held = field;
    else
        definitions_.push_back(field);
}

Q3FieldDefinition* Q3Matrix::registeredField(NSString* field) {
    if (!field) return nullptr;
    for (Q3FieldDefinition& definition : definitions_)
        if (field->isEqualToString(definition.name())) return &definition;
    return nullptr;
}

const Q3FieldDefinition* Q3Matrix::registeredField(NSString* field) const {
    return const_cast<Q3Matrix*>(this)->registeredField(field);
}

int Q3Matrix::numberOfRows() const {
    return static_cast<int>(objects_->count());
}

int Q3Matrix::numberOfRowsInTableView(NSTableView*) {
    return numberOfRows();
}

NSMutableDictionary* Q3Matrix::objectInRow(int row) const {
    if (row < 0 || row >= numberOfRows()) return nullptr;
    return static_cast<NSMutableDictionary*>(objects_->objectAtIndex(static_cast<uint32_t>(row)));
}

NSObject* Q3Matrix::valueInRow_column(int row, NSString* field) const {
    NSMutableDictionary* record = objectInRow(row);
    return record && field ? record->objectForKey(field) : nullptr;
}

Q3Matrix::Transaction* Q3Matrix::ownTransaction() const {
    // Only the lock's owner writes pending_, so it may read it unlocked.
    return transactionLock_->isHeldByCurrentThread() ? pending_.get() : nullptr;
}

void Q3Matrix::addPending(NSMutableDictionary* record, bool deleted) {
    Transaction* open = ownTransaction();
    if (!open || !record) return;
    auto& seen = deleted ? open->deleted : open->stored;
    if (!seen.insert(record).second) return;
    open->pairs.push_back({Ref<NSMutableDictionary>(record), deleted});
}

void Q3Matrix::setValue_inRow_column_onlyChangedFields(NSObject* value, int row, NSString* field,
                                                       bool onlyChanged) {
    if (row < 0 || !field) return;
    NSLockGuard hold(writeLock_.get());
    Ref<NSObject> old = valueInRow_column(row, field);
    while (row >= numberOfRows()) {
        Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
        fresh->setObject_forKey(uniqueId(), kRecordId);
        remember(fresh, -1);
        enter(fresh);
    }
    NSMutableDictionary* record = objectInRow(row);
    remember(record, row);
    record->setObject_forKey(value, field);
    Transaction* open = ownTransaction();
    if (!open) return;
    addPending(record, false);
    if (onlyChanged && old && old->isEqual(value)) return;
    NSObject* id = record->objectForKey(kRecordId);
    if (!id) return;
    if (!open->changedFields->objectsForKey(id)->containsObject(field))
        open->changedFields->addObject_forKey(field, id);
}

int Q3Matrix::appendRecordWithValues(const std::vector<std::pair<NSString*, NSObject*>>& values) {
    NSLockGuard hold(writeLock_.get());
    Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
    Ref<NSString> id = uniqueId();
    fresh->setObject_forKey(id, kRecordId);
    int row = numberOfRows();
    remember(fresh, -1);
    enter(fresh);
    for (const auto& [field, value] : values)
        if (field && value) fresh->setObject_forKey(value, field);
    Transaction* open = ownTransaction();
    if (!open) return row;
    addPending(fresh, false);
    for (size_t i = 0; i < values.size(); ++i) {
        auto [field, value] = values[i];
        if (!field || !value) continue;
        // A field named twice counts once.
        bool counted = false;
        for (size_t j = 0; j < i && !counted; ++j)
            counted = values[j].second && values[j].first && values[j].first->isEqual(field);
        if (!counted) open->changedFields->addObject_forKey(field, id);
    }
    return row;
}

void Q3Matrix::storeRow(int row) {
    NSMutableDictionary* record = objectInRow(row);
    remember(record, row);
    addPending(record, false);
}

void Q3Matrix::remember(NSMutableDictionary* record, int row) {
    Transaction* open = ownTransaction();
    if (!open || !record || !open->remembered.insert(record).second) return;
    Ref<NSMutableDictionary> copy;
    if (row >= 0) copy = as<NSMutableDictionary>(copyForRestore(record).get());
    open->before.push_back({Ref<NSMutableDictionary>(record), copy, row});
}

void Q3Matrix::restore(Transaction& done) {
    auto unlist = [&](NSMutableDictionary* record) {
        std::vector<Ref<NSObject>>& records = objects_->storage();
        auto at = std::find_if(records.begin(), records.end(),
                               [&](const Ref<NSObject>& r) { return r.get() == record; });
        if (at != records.end()) records.erase(at);
    };
    // Records the transaction brought in go again.
    for (const Before& b : done.before) {
        if (b.copy) continue;
        auto found = index_->find(idOf(b.record));
        if (found != index_->end() && found->second.get() == b.record.get()) index_->erase(found);
        unlist(b.record);
    }
    // The others get their keys back, in place: the form and the views
    // hold the same objects.
    std::vector<const Before*> relist;
    for (const Before& b : done.before) {
        if (!b.copy) continue;
        b.record->removeAllObjects();
        b.copy->forEach(
            [&](NSObject* key, NSObject* value) { b.record->setObject_forKey(value, key); });
        if (auto* id = as<NSString>(b.record->objectForKey(kRecordId)))
            (*index_)[keyOf(id)] = b.record;
        bool listed = false;
        for (NSObject* o : *objects_)
            if (o == b.record.get()) {
                listed = true;
                break;
            }
        if (!listed) relist.push_back(&b);
    }
    std::sort(relist.begin(), relist.end(),
              [](const Before* a, const Before* b) { return a->row < b->row; });
    for (const Before* b : relist) {
        uint32_t at = std::min<uint32_t>(static_cast<uint32_t>(b->row), objects_->count());
        objects_->insertObject_atIndex(b->record, at);
    }
}

std::string Q3Matrix::sheetName() const {
    NSString* named = sheet_ && sheet_->name() ? sheet_->name() : name_.get();
    return named ? named->stdString() : std::string();
}

void Q3Matrix::beginTransaction() {
    transactionLock_->lock();
    // The owner may begin again (an update that commits from within one):
    // the inner one joins the open transaction instead of dropping it.
    if (pending_) {
        ++pending_->depth;
        return;
    }
    pending_ = std::make_unique<Transaction>();
    // Keyed by record: an import touches thousands in one transaction.
    pending_->changedFields = Q3KeyedArrays::keyedArraysWithCapacity(1024);
}

Status Q3Matrix::commitTransaction_(bool synchronise, bool* stored) {
    if (stored) *stored = false;
    if (!ownTransaction()) {
        LogMessage("commit without a transaction: %s", name_->UTF8String());
        return Status::OK();
    }
    if (pending_->depth > 1) {
        --pending_->depth;
        transactionLock_->unlock();
        return Status::OK();
    }
    std::unique_ptr<Transaction> done = std::move(pending_);
    struct Handed {
        Ref<NSArray> fields;
        Ref<NSMutableDictionary> record;
        Ref<NSString> deletedId;
    };
    std::vector<Handed> handed;
    Ref<NSString> user = workspace_ ? workspace_->currentUserId() : Ref<NSString>();
    Ref<NSDate> now = NSDate::date();
    // Every record stamped here holds this date twice: its text is made
    // once for all their stores and deltas.
    NSArchiver::Reuse stamps;
    stamps.add(now);
    // Records the transaction brought in have nothing to restore.
    std::unordered_set<const void*> brought;
    for (const Before& b : done->before)
        if (!b.copy) brought.insert(b.record.get());
    auto isNew = [&](NSMutableDictionary* record) { return brought.count(record) > 0; };
    Status result;
    size_t written = 0; // pairs the container took
    auto stamp = [&](NSMutableDictionary* record) {
        NSObject* id = record->objectForKey(kRecordId);
        if (!record->objectForStringKey("__creator") && user)
            record->setObject_forKey(user, NSSTR("__creator"));
        if (!record->objectForStringKey("__created"))
            record->setObject_forKey(now, NSSTR("__created"));
        // A save that changes nothing keeps who changed the record and when:
        // nothing travels, so a new stamp would differ from the other copies.
        if (synchronise &&
            (isNew(record) || (id && done->changedFields->objectsForKey(id)->count() > 0))) {
            if (user) record->setObject_forKey(user, NSSTR("__modifier"));
            record->setObject_forKey(now, NSSTR("__modified"));
        }
        if (synchronise && id)
            Q3FieldVersions::stampCommit(record, done->changedFields, workspace_);
    };
    std::vector<LXContainer::Storing> run;
    for (size_t at = 0; at < done->pairs.size() && result.ok();) {
        Pending& pair = done->pairs[at];
        if (pair.deleted) {
            ++at;
            NSMutableDictionary* record = pair.record.get();
            NSObject* id = record->objectForKey(kRecordId);
            std::string idText = id ? id->description()->stdString() : std::string();
            errno = 0;
            if (container_ && !container_->delete_(record)) {
                result = Status::Error("sheet " + sheetName() + ": cannot delete record " + idText +
                                       ": " + causeOf(errno));
                break;
            }
            ++written;
            if (synchronise && id) {
                // Without its tombstone a deletion could come back: it is undone.
                result = Q3Tombstones::noteLocalDeletion(this, record);
                if (!result.ok()) break;
            }
            if (synchronise && id) handed.push_back({{}, {}, Ref<NSString>(as<NSString>(id))});
            continue;
        }
        // A run of stores is stamped, then stored at once: the container
        // archives them side by side.
        size_t end = at;
        run.clear();
        for (; end < done->pairs.size() && !done->pairs[end].deleted; ++end) {
            stamp(done->pairs[end].record);
            run.push_back({done->pairs[end].record.get(), {}});
        }
        errno = 0;
        size_t stored = container_ ? container_->setAll(run) : run.size();
        written += stored;
        for (size_t i = at; i < at + stored; ++i) {
            NSMutableDictionary* kept = done->pairs[i].record.get();
            NSObject* keptId = kept->objectForKey(kRecordId);
            if (!synchronise || !keptId) continue;
            Ref<NSMutableArray> changed = done->changedFields->objectsForKey(keptId);
            if (changed->count() > 0)
                handed.push_back({changed, Ref<NSMutableDictionary>(kept), {}});
        }
        if (stored < run.size()) {
            NSObject* failedId = done->pairs[at + stored].record->objectForKey(kRecordId);
            result =
                Status::Error("sheet " + sheetName() + ": cannot store record " +
                              (failedId ? failedId->description()->stdString() : std::string()) +
                              ": " + causeOf(errno));
        }
        at = end;
    }
    if (!result.ok()) {
        restore(*done);
        // What the container took already goes back to what it was, so
        // memory and files agree again (as far as the store lets us).
        for (size_t i = 0; i < written && container_; ++i) {
            Pending& pair = done->pairs[i];
            bool wasHeld =
                std::any_of(done->before.begin(), done->before.end(), [&](const Before& b) {
                    return b.record.get() == pair.record.get() && b.copy;
                });
            bool undone =
                wasHeld ? container_->set(pair.record) >= 0 : container_->delete_(pair.record);
            if (!undone)
                LogWarning("sheet %s: record %s could not be written back", sheetName().c_str(),
                           std::string(idOf(pair.record)).c_str());
        }
        transactionLock_->unlock();
        return result;
    }
    transactionLock_->unlock();
    if (stored) *stored = true;
    // Handed on only now: queuing a delta takes the transceiver's lock, and
    // the transceiver may be waiting for this matrix's transaction lock.
    if (workspace_ && !handed.empty()) workspace_->willHandOffChanges(handed.size());
    for (Handed& h : handed) {
        if (workspace_) {
            Status queued =
                h.deletedId
                    ? workspace_->synchronizeDeletionOfObjectWithId_inSheet(h.deletedId, sheet_)
                    : workspace_->synchronizeFields_ofObject_inSheet(h.fields, h.record, sheet_);
            if (!queued.ok())
                result.update(queued.prefixed("sheet " + sheetName() +
                                              ": stored here, but not queued for the other users"));
        }
        if (handOffObserver_) handOffObserver_(h.fields, h.record, h.deletedId);
    }
    if (workspace_ && !handed.empty())
        if (Status queued = workspace_->didHandOffChanges(); !queued.ok())
            result.update(queued.prefixed("sheet " + sheetName() +
                                          ": stored here, but not queued for the other users"));
    return result;
}

void Q3Matrix::rollbackTransaction() {
    if (!ownTransaction()) {
        LogMessage("rollback without a transaction: %s", name_->UTF8String());
        return;
    }
    if (--pending_->depth == 0) pending_.reset();
    transactionLock_->unlock();
}

void Q3Matrix::removeRow(int row) {
    NSMutableDictionary* record = objectInRow(row);
    if (!record) return;
    Ref<NSMutableDictionary> keep(record);
    remember(record, row);
    auto found = index_->find(idOf(record));
    if (found != index_->end() && found->second.get() == record) index_->erase(found);
    addPending(record, true);
    objects_->removeObjectAtIndex(static_cast<uint32_t>(row));
}

void Q3Matrix::removeRecord(NSString* recordId) {
    if (!recordId) return;
    auto found = index_->find(recordId->view());
    if (found == index_->end()) return;
    Ref<NSMutableDictionary> record = found->second;
    int row = rowForRecordId(recordId);
    remember(record, row);
    index_->erase(found);
    addPending(record, true);
    if (row >= 0) objects_->removeObjectAtIndex(static_cast<uint32_t>(row));
}

int Q3Matrix::rowForRecordId(NSString* recordId) const {
    if (!recordId) return -1;
    std::string_view id = recordId->view();
    int n = numberOfRows();
    for (int row = 0; row < n; ++row)
        if (idOf(objectInRow(row)) == id) return row;
    return -1;
}

int Q3Matrix::rowForObjectUnlocked(NSDictionary* record) const {
    auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
    if (!id || index_->find(id->view()) == index_->end()) return -1;
    return rowForRecordId(id);
}

int Q3Matrix::rowForObject(NSDictionary* record) {
    if (!record || !as<NSString>(record->objectForStringKey("__recordId"))) {
        LogMessage("record without identifier: %s", name_->UTF8String());
        return -1;
    }
    NSLockGuard hold(writeLock_.get());
    int row = rowForObjectUnlocked(record);
    if (row >= 0) return row;
    Ref<NSMutableDictionary> local(as<NSMutableDictionary>(record));
    if (!local)
        local = Ref<NSMutableDictionary>(as<NSMutableDictionary>(record->mutableCopy().get()));
    if (!local) return -1;
    row = numberOfRows();
    remember(local, -1);
    enter(local);
    return row;
}

NSMutableDictionary* Q3Matrix::objectWithRecordId(std::string_view recordId) const {
    auto found = index_->find(recordId);
    return found == index_->end() ? nullptr : found->second.get();
}

NSMutableDictionary* Q3Matrix::objectWithRecordId(NSString* recordId) const {
    return recordId ? objectWithRecordId(recordId->view()) : nullptr;
}

Ref<NSMutableArray> Q3Matrix::objectsWithValue_inColumn(NSObject* value, NSString* field) const {
    Ref<NSMutableArray> found = NSMutableArray::array();
    if (!value || !field) return found;
    for (NSObject* o : *objects_) {
        NSObject* v = static_cast<NSDictionary*>(o)->objectForKey(field);
        if (v && v->isEqual(value)) found->addObject(o);
    }
    return found;
}

Ref<NSMutableArray> Q3Matrix::allObjects() const {
    return NSArray::arrayWithArray(objects_);
}

void Q3Matrix::sortByFirstField() {
    if (!sheet_ || sheet_->fieldDefinitions().empty()) return;
    sortByField(sheet_->fieldDefinitions().front().name());
}

void Q3Matrix::sortByField(NSString* field) {
    if (!field) return;
    std::vector<Ref<NSObject>>& records = objects_->storage();
    if (lastSortedBy_ && lastSortedBy_->isEqualToString(field)) {
        std::reverse(records.begin(), records.end());
        lastSortedBy_ = nullptr;
        sortedDescending_ = true;
        return;
    }
    lastSortedBy_ = NSString::stringWithString(field);
    sortedField_ = lastSortedBy_;
    sortedDescending_ = false;
    size_t n = records.size();
    if (n == 0) return;
    // Sort keys taken once per record. A column of numbers only sorts by
    // value; any other column, mixed ones included, by the text forms, so
    // the comparison is a total order. Plain values are borrowed from their
    // records; only resolved references are made (and kept) here.
    const Q3FieldDefinition* definition = registeredField(field);
    bool isReference = definition && definition->isReference();
    std::vector<NSObject*> values(n);
    std::deque<Ref<NSObject>> resolved;
    std::deque<std::string> texts;
    std::vector<std::string_view> keys(n);
    std::vector<double> numbers;
    // Records and values lie all over the heap: each pass fetches a few
    // items ahead, so the walk is not one cache miss after another.
    constexpr size_t kAhead = 8;
    // Plain values and their texts are only read: a large column takes them
    // side by side on the worker threads; resolving references and making
    // texts of other values stays here.
    constexpr size_t kRecordsPerPiece = 2048;
    std::vector<char> needsText(n, 0);
    auto takeValues = [&](size_t from, size_t to, bool resolve) {
        for (size_t i = from; i < to; ++i) {
            if (i + kAhead < to) __builtin_prefetch(records[i + kAhead].get());
            NSObject* v = static_cast<NSDictionary*>(records[i].get())->objectForKey(field);
            if (v && resolve) v = resolved.emplace_back(resolveValue_forField(v, field)).get();
            values[i] = v;
            if (!v)
                keys[i] = std::string_view(); // no value sorts as the empty text
            else if (NSString* s = asText(v))
                keys[i] = s->view();
            else
                needsText[i] = 1;
        }
    };
    if (isReference || n <= kRecordsPerPiece)
        takeValues(0, n, isReference);
    else
        WorkerPool::shared().run((n + kRecordsPerPiece - 1) / kRecordsPerPiece, [&](size_t piece) {
            takeValues(piece * kRecordsPerPiece, std::min(n, (piece + 1) * kRecordsPerPiece),
                       false);
        });
    for (size_t i = 0; i < n; ++i)
        if (needsText[i]) keys[i] = texts.emplace_back(Q3Wrapper::textForm(values[i]));
    // A column whose values are all numbers, as numbers or as texts that are
    // one number between blanks, sorts by value; empty cells come first, as
    // the empty text does. One such text among others keeps the whole column
    // in byte order, so the order stays total.
    std::vector<char> hasNumber(n, 0);
    numbers.resize(n);
    size_t numeric = 0, empty = 0;
    for (size_t i = 0; i < n; ++i) {
        if (NSNumber* number = asNumber(values[i])) {
            numbers[i] = number->doubleValue();
            hasNumber[i] = 1;
            ++numeric;
        } else if (TrimBlanks(keys[i]).empty()) {
            ++empty;
        } else if (std::optional<double> value = numberInText(keys[i])) {
            numbers[i] = *value;
            hasNumber[i] = 1;
            ++numeric;
        } else {
            break;
        }
    }
    if (numeric > 0 && numeric + empty == n) {
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; ++i)
            order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            if (!hasNumber[a] || !hasNumber[b]) return !hasNumber[a] && hasNumber[b];
            double x = numbers[a], y = numbers[b];
            if (x != x) return false; // NaN after every number
            return y != y || x < y;
        });
        std::vector<Ref<NSObject>> sorted;
        sorted.reserve(n);
        for (uint32_t i : order)
            sorted.push_back(std::move(records[i]));
        records.swap(sorted);
        return;
    }
    // Byte order of the texts. Columns often share a long prefix ("Customer
    // number 17"), so the common prefix is skipped and the next eight bytes
    // compared as one number first; only ties look at the rest.
    size_t common = keys[0].size();
    for (size_t i = 1; i < n && common > 0; ++i) {
        if (i + kAhead < n) __builtin_prefetch(keys[i + kAhead].data());
        size_t limit = std::min(common, keys[i].size());
        size_t j = 0;
        while (j < limit && keys[i][j] == keys[0][j])
            ++j;
        common = j;
    }
    struct Key {
        uint64_t head;
        uint32_t index;
    };
    std::vector<Key> sortKeys(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t head = 0;
        std::string_view rest = keys[i].substr(common);
        for (size_t j = 0; j < 8; ++j)
            head = (head << 8) | (j < rest.size() ? static_cast<unsigned char>(rest[j]) : 0u);
        sortKeys[i] = {head, static_cast<uint32_t>(i)};
    }
    std::stable_sort(sortKeys.begin(), sortKeys.end(), [&](const Key& a, const Key& b) {
        if (a.head != b.head) return a.head < b.head;
        return keys[a.index].substr(common) < keys[b.index].substr(common);
    });
    std::vector<Ref<NSObject>> sorted;
    sorted.reserve(n);
    for (const Key& k : sortKeys)
        sorted.push_back(std::move(records[k.index]));
    records.swap(sorted);
}

Ref<NSObject> Q3Matrix::resolveValue_forField(NSObject* value, NSString* field) const {
    const Q3FieldDefinition* definition = registeredField(field);
    if (!definition || !value) return Ref<NSObject>(value);
    return definition->behaviour().shownValue(*definition, value, sheets_,
                                              Q3FieldKind::Use::SortAndPrint);
}

Ref<NSObject> Q3Matrix::cellValue_row(NSString* column, int row) const {
    NSMutableDictionary* record = objectInRow(row);
    if (!record || !column) return {};
    if (column->view() == "_seen_") {
        Ref<NSMutableSet> seen = seenRecords();
        NSObject* id = record->objectForKey(kRecordId);
        bool isSeen = seen && id && seen->member(id);
        return Ref<NSObject>(isSeen ? NSSTR("") : NSSTR("*"));
    }
    if (column->view() == "_conflict_")
        return Ref<NSObject>(Q3FieldVersions::hasConflicts(record) ? NSSTR("!") : NSSTR(""));
    return Ref<NSObject>(record->objectForKey(column));
}

Ref<NSObject> Q3Matrix::tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn* column,
                                                                int row) {
    auto* identifier = column ? as<NSString>(column->identifier()) : nullptr;
    return cellValue_row(identifier, row);
}

Ref<NSMutableSet> Q3Matrix::seenRecords() const {
    if (!workspace_) return {};
    return Ref<NSMutableSet>(workspace_->setForSeenForKey(name_));
}

void Q3Matrix::markAsSeen_recordId(bool seen, NSString* recordId) {
    if (!workspace_ || !recordId) return;
    NSMutableSet* set = workspace_->setForSeenForKey(name_);
    if (!set) return;
    // Every save writes the marks of all sheets; skip it when nothing changed.
    if (set->member(recordId) == seen) return;
    if (seen)
        set->addObject(recordId);
    else
        set->removeObject(recordId);
    (void)workspace_->saveSetsForSeen();
}

void Q3Matrix::markAsSeen_rowIndex(bool seen, int row) {
    NSMutableDictionary* record = objectInRow(row);
    if (!record) return;
    markAsSeen_recordId(seen, as<NSString>(record->objectForKey(kRecordId)));
}
