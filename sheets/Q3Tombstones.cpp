/*
 * Keeps one dictionary per deleted record, in a map and in an LXContainer, and merges later
 * deletions and late edits into it. noteLocalDeletion() makes a version and goes through
 * noteDeletion(), which widens "base", drops lost edits that thereby became known and then adds
 * the record's unknown ones. noteLateChange() only adds to a tombstone that exists already. Both
 * bring edits in through addLost(), the one place that subtracts "base", and then call store().
 * The readers, losses() and addDeletionKeys(), work from the map alone.
 */
#include "sheets/Q3Tombstones.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3VersionClock.h"
#include "store/LXContainer.h"

#include <algorithm>

namespace {

// The bytes of a text value, empty for anything else.
constexpr auto textOf = &TextValues::viewOf;

// Takes a null d, so lookups can be chained without a test between them; a value of another class
// counts as absent.
NSDictionary* dictionaryIn(NSDictionary* d, const char* key) {
    return d ? as<NSDictionary>(d->objectForStringKey(key)) : nullptr;
}

// The dictionary under key, made when absent or not mutable.
NSMutableDictionary* ensureDictionary(NSMutableDictionary* d, const char* key) {
    NSObject* held = d->objectForStringKey(key);
    if (auto* m = as<NSMutableDictionary>(held)) return m;
    Ref<NSMutableDictionary> made = NSMutableDictionary::dictionary();
    if (auto* old = as<NSDictionary>(held)) made->addEntriesFromDictionary(old);
    d->setObject_forKey(made, NSString::stringWithUTF8String(key));
    // Borrowed: d holds the dictionary, so the pointer is good only until this key is replaced or
    // removed.
    return made.get();
}

Q3FieldVersions::FieldState lostState(NSDictionary* tombstone, NSString* field) {
    Q3FieldVersions::FieldState s;
    NSDictionary* lost = dictionaryIn(tombstone, "lost");
    auto* entry = lost ? as<NSDictionary>(lost->objectForKey(field)) : nullptr;
    // A field without an entry gives the empty state, so a first merge needs no case of its own.
    if (!entry) return s;
    s.known = Q3FieldVersions::contextFrom(entry->objectForStringKey("known"));
    if (auto* edits = as<NSArray>(entry->objectForStringKey("edits"))) {
        uint32_t n = std::min<uint32_t>(edits->count(), Q3FieldVersions::kMaxEdits);
        for (uint32_t i = 0; i < n; ++i) {
            Q3FieldVersions::Edit e;
            if (Q3FieldVersions::editFrom(edits->objectAtIndex(i), &e)) {
                s.edits.push_back(e);
                // The known context is made to cover each edit that was read, even if the stored
                // "known" lacks its version.
                Q3FieldVersions::addKnown(s.known, e.version);
            }
        }
    }
    return s;
}

} // namespace

QEL_DEFINE_CLASS(Q3Tombstones)

Q3Tombstones::Q3Tombstones() = default;

Q3Tombstones::~Q3Tombstones() = default;

Ref<Q3Tombstones> Q3Tombstones::tombstonesWithName(NSString* containerName) {
    return alloc()->initWithName(containerName);
}

Ref<Q3Tombstones> Q3Tombstones::initWithName(NSString* containerName) {
    container_ = LXContainer::containerWithName(containerName);
    // Without a name there is no container. The object is still returned, but with no tombstones
    // loaded, and each store() on it reports an error.
    if (!container_) return Ref<Q3Tombstones>(this);
    Ref<NSMutableArray> stored = container_->query(NSMutableDictionary::classObject());
    for (NSObject* item : *stored) {
        auto* tombstone = as<NSMutableDictionary>(item);
        auto* sheet = tombstone ? as<NSString>(tombstone->objectForStringKey("sheet")) : nullptr;
        auto* id = tombstone ? as<NSString>(tombstone->objectForStringKey("recordId")) : nullptr;
        // The map must hold the very object the query returned: the container maps that object to
        // its stored identifier, so a later store() replaces the entry. A copy would be stored as
        // a second tombstone.
        if (sheet && id) tombstones_[keyOf(sheet, id)] = Ref<NSMutableDictionary>(tombstone);
    }
    return Ref<Q3Tombstones>(this);
}

std::string Q3Tombstones::keyOf(NSString* sheet, NSString* recordId) {
    std::string key = sheet ? sheet->stdString() : std::string();
    // The separator keeps pairs apart that would otherwise join to the same text: "a" with "bc"
    // gives "a\nbc", "ab" with "c" gives "ab\nc". It also makes the map run by sheet, then record,
    // the order losses() reports in.
    key += '\n';
    if (recordId) key += recordId->view();
    return key;
}

bool Q3Tombstones::isDeleted(NSString* sheet, NSString* recordId) const {
    return tombstoneOf(sheet, recordId) != nullptr;
}

NSDictionary* Q3Tombstones::tombstoneOf(NSString* sheet, NSString* recordId) const {
    if (!sheet || !recordId) return nullptr;
    auto it = tombstones_.find(keyOf(sheet, recordId));
    return it == tombstones_.end() ? nullptr : it->second.get();
}

Status Q3Tombstones::store(NSMutableDictionary* tombstone) {
    // The container answers with the entry's identifier, or a negative number when nothing was
    // stored.
    if (!container_ || container_->set(tombstone) < 0)
        return Status::Error("cannot store the deletion of record " +
                             std::string(textOf(tombstone->objectForStringKey("recordId"))) +
                             " in " + (container_ ? container_->name()->stdString() : "?"));
    return Status::OK();
}

void Q3Tombstones::addLost(NSMutableDictionary* tombstone, NSString* field,
                           const Q3FieldVersions::FieldState& state) {
    if (!field) return;
    NSDictionary* held = dictionaryIn(tombstone, "lost");
    bool known = held && held->objectForKey(field);
    // A field without an entry gets one only if it brings edits and fewer than kMaxFields are
    // held: with 512 fields a 513th is dropped, while the 512 go on merging.
    if (!known && (state.edits.empty() || (held && held->count() >= kMaxFields))) return;
    NSMutableDictionary* lost = ensureDictionary(tombstone, "lost");
    NSDictionary* base = dictionaryIn(tombstone, "base");
    Q3FieldVersions::Context deleterKnew =
        Q3FieldVersions::contextFrom(base ? base->objectForKey(field) : nullptr);
    // Merge first, subtract after: the held edits pass through the subtraction too, so a "base"
    // that has grown since they were added removes them here. prune() relies on this.
    Q3FieldVersions::FieldState merged = Q3FieldVersions::without(
        Q3FieldVersions::merge(lostState(tombstone, field), state), deleterKnew);
    Ref<NSMutableArray> edits = NSMutableArray::array();
    for (const Q3FieldVersions::Edit& e : merged.edits)
        edits->addObject(Q3FieldVersions::editObject(e));
    Ref<NSMutableDictionary> entry = NSMutableDictionary::dictionary();
    entry->setObject_forKey(Q3FieldVersions::contextObject(merged.known), NSSTR("known"));
    entry->setObject_forKey(edits, NSSTR("edits"));
    // Written even when no edits are left; the entry then keeps only its "known", and losses()
    // reports nothing for it.
    lost->setObject_forKey(entry, field);
}

// Runs each lost field through addLost() with an empty state, which adds nothing but subtracts the
// present "base" again. Call it after "base" has been widened, or it changes nothing.
void Q3Tombstones::prune(NSMutableDictionary* tombstone) {
    NSDictionary* lost = dictionaryIn(tombstone, "lost");
    if (!lost) return;
    // The keys taken first: the loop replaces the entries.
    Ref<NSMutableArray> fields = lost->allKeys();
    for (NSObject* key : *fields)
        if (auto* field = as<NSString>(key)) addLost(tombstone, field, {});
}

Status Q3Tombstones::noteDeletion(NSString* sheet, NSString* recordId, const std::string& version,
                                  NSDictionary* base, NSString* deleter, NSDate* deleted,
                                  NSDictionary* record) {
    if (!sheet || !recordId) return Status::Error("a deletion without sheet or record");
    std::string key = keyOf(sheet, recordId);
    // A reference into the map: operator[] puts a null entry there for a new key, which is how
    // made is found out. It must not be used after the erase at the end.
    Ref<NSMutableDictionary>& tombstone = tombstones_[key];
    bool made = !tombstone;
    if (made) {
        tombstone = NSMutableDictionary::dictionary();
        tombstone->setObject_forKey(sheet, NSSTR("sheet"));
        tombstone->setObject_forKey(recordId, NSSTR("recordId"));
    }
    std::string_view held = textOf(tombstone->objectForStringKey("version"));
    // The first deletion is taken whatever its version, even "". A later one must carry a valid
    // and greater version: "000000000002000.000000@a" replaces "000000000001999.000005@z", since
    // fixed widths make byte order the order in time. An equal version, as when the same deletion
    // arrives twice, changes nothing here.
    if (made || (Q3VersionClock::isVersion(version) && version > held)) {
        tombstone->setObject_forKey(NSString::stringWithStdString(version), NSSTR("version"));
        // Deleter and date change together with the version and are removed when not given, so the
        // three describe one and the same deletion.
        if (deleter)
            tombstone->setObject_forKey(deleter, NSSTR("deleter"));
        else
            tombstone->removeObjectForKey(NSSTR("deleter"));
        if (deleted)
            tombstone->setObject_forKey(deleted, NSSTR("deleted"));
        else
            tombstone->removeObjectForKey(NSSTR("deleted"));
    }
    // What any deleter knew is not lost.
    NSMutableDictionary* knew = ensureDictionary(tombstone, "base");
    // Done whichever version won: the knowledge of an older deletion counts as well.
    if (base)
        base->forEach([&](NSObject* k, NSObject* v) {
            auto* field = as<NSString>(k);
            // A field already in "base" can still grow at the limit; only new fields are turned
            // away.
            if (!field || (!knew->objectForKey(field) && knew->count() >= kMaxFields)) return;
            Q3FieldVersions::Context u =
                Q3FieldVersions::unionOf(Q3FieldVersions::contextFrom(knew->objectForKey(field)),
                                         Q3FieldVersions::contextFrom(v));
            knew->setObject_forKey(Q3FieldVersions::contextObject(u), field);
        });
    // Must stand between widening "base" and adding the record's edits: it drops edits held as
    // lost that this deleter turns out to have known.
    prune(tombstone);
    if (record)
        if (auto* versions = as<NSDictionary>(record->objectForStringKey("__versions")))
            versions->forEach([&](NSObject* k, NSObject*) {
                auto* field = as<NSString>(k);
                if (field) addLost(tombstone, field, Q3FieldVersions::stateOf(record, field));
            });
    Status stored = store(tombstone);
    // A new tombstone that could not be stored is taken out again, so isDeleted() does not report
    // a deletion that failed. One that was there before stays.
    if (!stored.ok() && made) tombstones_.erase(key);
    return stored;
}

Status Q3Tombstones::noteLateChange(NSString* sheet, NSString* recordId, NSArray* fields,
                                    NSDictionary* incoming) {
    auto it = tombstones_.find(keyOf(sheet, recordId));
    // A record that is not deleted is no error: there is nothing to note.
    if (it == tombstones_.end() || !fields || !incoming) return Status::OK();
    bool unversioned = false;
    for (NSObject* item : *fields) {
        auto* field = as<NSString>(item);
        // Names starting with "__", such as "__versions" and "__recordId", are the record's own
        // bookkeeping and not fields a user edits.
        if (!field || field->view().substr(0, 2) == "__") continue;
        Q3FieldVersions::FieldState state = Q3FieldVersions::stateOf(incoming, field);
        // Without versions there is no telling whether the deleter knew the edit, so it cannot
        // join the lost ones. It is only logged, and only when the change really carries a value
        // for the field.
        if (state.edits.empty())
            unversioned = unversioned || incoming->objectForKey(field);
        else
            addLost(it->second, field, state);
    }
    if (unversioned)
        LogMessage("sheet '%s': a change without versions for the deleted record %s is not "
                   "applied",
                   sheet->UTF8String(), recordId->UTF8String());
    return store(it->second);
}

Status Q3Tombstones::noteLocalDeletion(Q3Matrix* matrix, NSDictionary* record) {
    Q3SheetHost* workspace = matrix ? matrix->workspace() : nullptr;
    Q3Tombstones* tombstones = workspace ? workspace->tombstones() : nullptr;
    auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
    // Without a workspace, its tombstones or a record id the deletion leaves no trace, and that
    // counts as success.
    if (!tombstones || !id) return Status::OK();
    // The record's highest version is the floor, so the deletion comes out above the record's
    // edits even if a peer's clock ran ahead, within the range the clock follows.
    std::string version = Q3VersionClock::shared().tick(Q3FieldVersions::writerOf(workspace),
                                                        Q3FieldVersions::highestVersion(record));
    return tombstones
        ->noteDeletion(matrix->name(), id, version, Q3FieldVersions::knownOfRecord(record),
                       workspace->currentUserId(), NSDate::date(), record)
        .prefixed("sheet " + matrix->name()->stdString());
}

void Q3Tombstones::addDeletionKeys(NSMutableDictionary* contents, NSString* sheet,
                                   NSString* recordId) const {
    NSDictionary* tombstone = tombstoneOf(sheet, recordId);
    if (!contents || !tombstone) return;
    // Tombstone key first, delta key second: "deleter" travels as "modifier" and "deleted" as
    // "modified". A key the tombstone lacks is left out of the delta.
    const std::pair<const char*, const char*> keys[] = {
        {"version", "version"}, {"base", "base"}, {"deleter", "modifier"}, {"deleted", "modified"}};
    for (const auto& [held, sent] : keys)
        if (NSObject* value = tombstone->objectForStringKey(held))
            contents->setObject_forKey(value, NSString::stringWithUTF8String(sent));
}

std::vector<Q3Tombstones::Loss> Q3Tombstones::losses(NSString* sheet) const {
    std::vector<Loss> found;
    for (const auto& [key, tombstone] : tombstones_) {
        auto* sheetName = as<NSString>(tombstone->objectForStringKey("sheet"));
        if (sheet && !sheet->isEqual(sheetName)) continue;
        NSDictionary* lost = dictionaryIn(tombstone, "lost");
        if (!lost) continue;
        std::vector<Ref<NSString>> fields;
        lost->forEach([&](NSObject* k, NSObject*) {
            if (auto* f = as<NSString>(k)) fields.emplace_back(f);
        });
        // The dictionary yields its keys in no useful order; sorting by bytes makes the report the
        // same on each call.
        std::sort(fields.begin(), fields.end(),
                  [](const auto& a, const auto& b) { return a->view() < b->view(); });
        for (const Ref<NSString>& field : fields) {
            Q3FieldVersions::FieldState s = lostState(tombstone, field);
            // Descending by version text, so the newest edit of a field comes first.
            std::sort(s.edits.begin(), s.edits.end(),
                      [](const auto& a, const auto& b) { return a.version > b.version; });
            for (const Q3FieldVersions::Edit& e : s.edits)
                found.push_back(
                    {Ref<NSString>(sheetName),
                     Ref<NSString>(as<NSString>(tombstone->objectForStringKey("recordId"))), field,
                     e.value, e.version, std::string(Q3VersionClock::writerOf(e.version)),
                     Q3FieldVersions::dateOfVersion(e.version),
                     std::string(textOf(tombstone->objectForStringKey("version"))),
                     Ref<NSString>(as<NSString>(tombstone->objectForStringKey("deleter"))),
                     Ref<NSDate>(as<NSDate>(tombstone->objectForStringKey("deleted")))});
        }
    }
    return found;
}
