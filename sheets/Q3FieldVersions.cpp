/*
 * Keeps, beside a record's values, enough history of each field to merge copies of the record that
 * were edited apart. A field's state is its live edits, highest version first, and the versions it
 * knows, one per writer. stampLocalEdit turns a saved change into a single new edit; mergeIncoming
 * combines two copies through merge and returns the changes without applying them. Stored
 * dictionaries are read through stateOf and, except in records without bookkeeping, written
 * through putState. Versions are compared as text, and the highest live one supplies the field's
 * value.
 */
#include "sheets/Q3FieldVersions.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3UserRights.h"
#include "sheets/Q3VersionClock.h"

#include <algorithm>
#include <ctime>

namespace {

// Field name to the version of the value the record now holds.
NSString* const kVersions = NSSTR("__versions");
// Field name to the versions known for that field, keyed by writer.
NSString* const kBases = NSSTR("__bases");
// Field name to the list of losing edits; a field without losers has no entry.
NSString* const kConflicts = NSSTR("__conflicts");
// One version for the whole record, which decides whose modifier and date mergeIncoming keeps.
NSString* const kModVersion = NSSTR("__modVersion");

// The bytes of a text value, empty for anything else.
constexpr auto textOf = &TextValues::viewOf;

NSDictionary* dictionaryIn(NSDictionary* d, NSString* key) {
    return d ? as<NSDictionary>(d->objectForKey(key)) : nullptr;
}

// Names with two leading underscores belong to the record itself and get no versions of their own;
// otherwise the version tables would be versioned too.
bool isBookkeeping(NSString* field) {
    return field && field->view().substr(0, 2) == "__";
}

// A mutable copy of the dictionary under key, or a new one.
Ref<NSMutableDictionary> copyOf(NSDictionary* record, NSString* key) {
    NSDictionary* d = dictionaryIn(record, key);
    if (!d) return NSMutableDictionary::dictionary();
    // Changes go to a copy, so the record's own dictionary stays as it was until the caller sets
    // the result.
    return Ref<NSMutableDictionary>(as<NSMutableDictionary>(d->mutableCopy().get()));
}

// The order of steps matters: sorting puts equal versions side by side, as unique needs, and puts
// the highest first, so that the cut at kMaxEdits drops the lowest versions and the winner stays
// at the front.
void sortEdits(std::vector<Q3FieldVersions::Edit>& edits) {
    std::sort(edits.begin(), edits.end(),
              [](const auto& a, const auto& b) { return a.version > b.version; });
    edits.erase(std::unique(edits.begin(), edits.end(),
                            [](const auto& a, const auto& b) { return a.version == b.version; }),
                edits.end());
    if (edits.size() > Q3FieldVersions::kMaxEdits) edits.resize(Q3FieldVersions::kMaxEdits);
}

// Null equals only null, so a removed value differs from an empty text.
bool sameValue(NSObject* a, NSObject* b) {
    if (!a || !b) return a == b;
    return a->isEqual(b);
}

// What the fields of one stamp have in common: the new version and, while
// the fields know the same, one stored form of it. They are never changed
// in place, so one object may stand for every field of a record (an import
// stamps thousands of records).
struct SharedForms {
    Ref<NSString> version;
    Q3FieldVersions::Context known;
    Ref<NSMutableDictionary> knownObject;
};

// Writes a state with at least one edit into the three copies for the
// field: the winner's version, what is known, the losers.
void putState(const Q3FieldVersions::FieldState& state, NSString* field,
              NSMutableDictionary* versions, NSMutableDictionary* bases,
              NSMutableDictionary* conflicts, SharedForms* shared = nullptr) {
    // The state must hold an edit, as front is read without a test.
    const std::string& winner = state.edits.front().version;
    if (shared && shared->version && shared->version->view() == winner)
        versions->setObject_forKey(shared->version, field);
    else
        versions->setObject_forKey(NSString::stringWithStdString(winner), field);
    if (!shared) {
        bases->setObject_forKey(Q3FieldVersions::contextObject(state.known), field);
    } else {
        // A field that knows something else gets a new object; the earlier one is already stored
        // under other fields and must not be altered.
        if (!shared->knownObject || shared->known != state.known) {
            shared->known = state.known;
            shared->knownObject = Q3FieldVersions::contextObject(state.known);
        }
        bases->setObject_forKey(shared->knownObject, field);
    }
    // With one edit left the conflict is over, so losers copied from the record earlier must go.
    if (state.edits.size() < 2) {
        conflicts->removeObjectForKey(field);
        return;
    }
    Ref<NSMutableArray> losers = NSMutableArray::array();
    for (size_t i = 1; i < state.edits.size(); ++i)
        losers->addObject(Q3FieldVersions::editObject(state.edits[i]));
    conflicts->setObject_forKey(losers, field);
}

} // namespace

// ---- the rule ----

bool Q3FieldVersions::knows(const Context& known, std::string_view version) {
    auto it = known.find(Q3VersionClock::writerOf(version));
    return it != known.end() && it->second >= version;
}

void Q3FieldVersions::addKnown(Context& known, std::string_view version) {
    std::string_view writer = Q3VersionClock::writerOf(version);
    if (writer.empty()) return;
    auto it = known.find(writer);
    if (it == known.end()) {
        // A full context takes no further writer, but still moves forward those it has.
        if (known.size() < kMaxWriters) known.emplace(std::string(writer), std::string(version));
    } else if (it->second < version) {
        // Entries only rise, so the order in which versions are added does not matter while there
        // is room.
        it->second = std::string(version);
    }
}

Q3FieldVersions::Context Q3FieldVersions::unionOf(const Context& a, const Context& b) {
    Context u = a;
    for (const auto& [writer, version] : b)
        addKnown(u, version);
    return u;
}

// Joins two states of one field. If a holds A5 and b holds B7 while knowing A5, b has replaced A5
// and only B7 stays. If b does not know A5, the edits were made apart: both stay, the higher
// version wins and the other becomes a conflict.
Q3FieldVersions::FieldState Q3FieldVersions::merge(const FieldState& a, const FieldState& b) {
    FieldState m;
    m.known = unionOf(a.known, b.known);
    auto has = [](const FieldState& s, const std::string& version) {
        for (const Edit& e : s.edits)
            if (e.version == version) return true;
        return false;
    };
    // An edit stays live unless the other side knows it and no longer holds
    // it: it has seen the edit and moved past it.
    for (const Edit& e : a.edits)
        if (has(b, e.version) || !knows(b.known, e.version)) m.edits.push_back(e);
    // Edits held by both sides were taken from a above, so they are left out here.
    for (const Edit& e : b.edits)
        if (!has(a, e.version) && !knows(a.known, e.version)) m.edits.push_back(e);
    sortEdits(m.edits);
    return m;
}

// Replaces all edits by the new one and marks the old ones as known. Held A5 and B3 with a new A8
// leave the edit A8 and the knowledge A8 and B3, so an edit also settles a conflict, and a later
// merge drops the old edits instead of bringing them back.
Q3FieldVersions::FieldState Q3FieldVersions::localEdit(const FieldState& state, NSObject* value,
                                                       const std::string& version) {
    FieldState s;
    s.known = state.known;
    for (const Edit& e : state.edits)
        addKnown(s.known, e.version);
    addKnown(s.known, version);
    s.edits.push_back({Ref<NSObject>(value), version});
    return s;
}

// Takes the state by value, so the caller's stays whole; the result may have no edits, which
// putState does not accept.
Q3FieldVersions::FieldState Q3FieldVersions::without(FieldState state, const Context& known) {
    std::erase_if(state.edits, [&](const Edit& e) { return knows(known, e.version); });
    return state;
}

// ---- records ----

Q3FieldVersions::FieldState Q3FieldVersions::stateOf(NSDictionary* record, NSString* field) {
    FieldState s;
    if (!record || !field) return s;
    s.known = contextFrom(
        dictionaryIn(record, kBases) ? dictionaryIn(record, kBases)->objectForKey(field) : nullptr);
    // Without a valid version the value counts as unversioned: the state has no edits, but keeps
    // what the field knows.
    std::string version = versionOf(record, field);
    if (version.empty()) return s;
    // The value may be null: a version without a value records that the field was removed.
    s.edits.push_back({Ref<NSObject>(record->objectForKey(field)), version});
    if (NSDictionary* conflicts = dictionaryIn(record, kConflicts))
        if (auto* losers = as<NSArray>(conflicts->objectForKey(field))) {
            uint32_t n = std::min<uint32_t>(losers->count(), kMaxEdits);
            for (uint32_t i = 0; i < n; ++i) {
                Edit e;
                // Only losers below the record's own version count, so the edit at the front
                // always belongs to the value the record holds.
                if (editFrom(losers->objectAtIndex(i), &e) && e.version < version)
                    s.edits.push_back(e);
            }
        }
    sortEdits(s.edits);
    // Whatever is held is known.
    for (const Edit& e : s.edits)
        addKnown(s.known, e.version);
    return s;
}

std::string Q3FieldVersions::versionOf(NSDictionary* record, NSString* field) {
    NSDictionary* versions = dictionaryIn(record, kVersions);
    std::string_view v = versions && field ? textOf(versions->objectForKey(field)) : "";
    // A malformed version reads as none, so callers need to test only for empty.
    return Q3VersionClock::isVersion(v) ? std::string(v) : std::string();
}

// Looks at the record's own version and at every field's, since either may be the higher. Losers
// need no look, because stateOf accepts them only below their field's version.
std::string Q3FieldVersions::highestVersion(NSDictionary* record) {
    if (!record) return {};
    std::string highest;
    std::string_view mod = textOf(record->objectForKey(kModVersion));
    if (Q3VersionClock::isVersion(mod)) highest = mod;
    if (NSDictionary* versions = dictionaryIn(record, kVersions))
        versions->forEach([&](NSObject*, NSObject* value) {
            std::string_view v = textOf(value);
            if (Q3VersionClock::isVersion(v) && v > highest) highest = v;
        });
    return highest;
}

// Gives the known versions of each field listed in the version table; a field that has only an
// entry under __bases is left out.
Ref<NSMutableDictionary> Q3FieldVersions::knownOfRecord(NSDictionary* record) {
    Ref<NSMutableDictionary> known = NSMutableDictionary::dictionary();
    NSDictionary* versions = dictionaryIn(record, kVersions);
    if (!versions) return known;
    versions->forEach([&](NSObject* key, NSObject*) {
        auto* field = as<NSString>(key);
        if (!field) return;
        FieldState s = stateOf(record, field);
        if (!s.known.empty()) known->setObject_forKey(contextObject(s.known), field);
    });
    return known;
}

// Call this once the new values are in the record, as the values are read from it. All fields of
// one call get the same version.
void Q3FieldVersions::stampLocalEdit(NSMutableDictionary* record, NSArray* fields,
                                     std::string_view writer) {
    if (!record || !fields || fields->count() == 0) return;
    std::string version = Q3VersionClock::shared().tick(writer, highestVersion(record));
    Ref<NSMutableDictionary> versions = copyOf(record, kVersions);
    Ref<NSMutableDictionary> bases = copyOf(record, kBases);
    Ref<NSMutableDictionary> conflicts = copyOf(record, kConflicts);
    SharedForms shared;
    shared.version = NSString::stringWithStdString(version);
    // A record without any bookkeeping yet (a new one): every field's state
    // is empty, so each becomes the one edit with what it knows (its own
    // version) and no conflict, as the rule below gives, without working
    // it out field by field.
    const bool fresh = !dictionaryIn(record, kVersions) && !dictionaryIn(record, kBases) &&
                       !dictionaryIn(record, kConflicts);
    if (fresh) {
        Context known;
        addKnown(known, version);
        // shared.known can stay empty, because a fresh record never reaches putState, the one
        // place that compares it.
        shared.knownObject = contextObject(known);
    }
    bool stamped = false;
    for (NSObject* item : *fields) {
        auto* field = as<NSString>(item);
        if (!field || isBookkeeping(field)) continue;
        stamped = true;
        if (fresh) {
            versions->setObject_forKey(shared.version, field);
            bases->setObject_forKey(shared.knownObject, field);
            continue;
        }
        // stateOf pairs the old version with the value already changed. That does no harm, since
        // localEdit takes only versions from the old state and the value from the record.
        putState(localEdit(stateOf(record, field), record->objectForKey(field), version), field,
                 versions, bases, conflicts, &shared);
    }
    // With nothing but bookkeeping names in the list, the record stays untouched.
    if (!stamped) return;
    record->setObject_forKey(versions, kVersions);
    record->setObject_forKey(bases, kBases);
    // An emptied table is taken out, so the key is present only while there are conflicts.
    if (conflicts->count())
        record->setObject_forKey(conflicts, kConflicts);
    else
        record->removeObjectForKey(kConflicts);
    record->setObject_forKey(shared.version, kModVersion);
}

// Prefers the user's UniqueID, then the current user's id, then the fixed word local, so the name
// is never empty. Both ids are cut to kMaxWriterLength bytes.
std::string Q3FieldVersions::writerOf(Q3UserRights* workspace) {
    if (workspace && workspace->userInfo()) {
        std::string_view id = textOf(workspace->userInfo()->objectForStringKey("UniqueID"));
        if (!id.empty()) return std::string(id.substr(0, Q3VersionClock::kMaxWriterLength));
    }
    Ref<NSString> user = workspace ? workspace->currentUserId() : Ref<NSString>();
    if (user && user->byteLength())
        return std::string(user->view().substr(0, Q3VersionClock::kMaxWriterLength));
    return "local";
}

// Stamps the fields noted as changed under the record's id; a record without an id, or with no
// noted change, gets no version.
void Q3FieldVersions::stampCommit(NSMutableDictionary* record, Q3KeyedArrays* changedFields,
                                  Q3UserRights* workspace) {
    auto* id = record ? as<NSString>(record->objectForStringKey("__recordId")) : nullptr;
    if (!id || !changedFields) return;
    Ref<NSMutableArray> fields = changedFields->objectsForKey(id);
    if (!fields || fields->count() == 0) return;
    stampLocalEdit(record, fields, writerOf(workspace));
}

// Leaves local as it is and returns pairs of key and new value. Values may be null, as when the
// winning edit removed the field.
Q3FieldVersions::Changes Q3FieldVersions::mergeIncoming(NSDictionary* local, NSDictionary* incoming,
                                                        NSArray* fields) {
    Changes changes;
    if (!local || !incoming || !fields) return changes;
    Ref<NSMutableDictionary> versions = copyOf(local, kVersions);
    Ref<NSMutableDictionary> bases = copyOf(local, kBases);
    Ref<NSMutableDictionary> conflicts = copyOf(local, kConflicts);
    bool versioned = false;
    for (NSObject* item : *fields) {
        auto* field = as<NSString>(item);
        if (!field) continue;
        if (versionOf(incoming, field).empty()) {
            // From a peer without versions: newest by arrival, as always.
            if (NSObject* value = incoming->objectForKey(field))
                changes.emplace_back(Ref<NSString>(field), Ref<NSObject>(value));
            continue;
        }
        if (isBookkeeping(field)) continue;
        FieldState merged = merge(stateOf(local, field), stateOf(incoming, field));
        // Nothing is live when, say, the local side knows the incoming edit but holds no versioned
        // edit itself; the field then stays as it is.
        if (merged.edits.empty()) continue;
        const Edit& winner = merged.edits.front();
        if (!sameValue(local->objectForKey(field), winner.value))
            changes.emplace_back(Ref<NSString>(field), winner.value);
        // Stored even when the value is the same, since the known versions or the losers may have
        // changed.
        putState(merged, field, versions, bases, conflicts);
        versioned = true;
    }
    if (versioned) {
        // The three tables go out together, as a version without its known versions and losers
        // would describe another state.
        changes.emplace_back(NSSTR("__versions"), versions);
        changes.emplace_back(NSSTR("__bases"), bases);
        changes.emplace_back(NSSTR("__conflicts"),
                             conflicts->count() ? Ref<NSObject>(conflicts) : Ref<NSObject>());
    }
    std::string_view stated = textOf(incoming->objectForKey(kModVersion));
    // A sender that gives no valid record version is judged by its highest field version.
    std::string incomingMod =
        Q3VersionClock::isVersion(stated) ? std::string(stated) : highestVersion(incoming);
    std::string_view localMod = textOf(local->objectForKey(kModVersion));
    // Modifier, date and record version move together from the higher side. An empty local version
    // loses to any valid one; on a tie the local stamps stay.
    if (!incomingMod.empty() && incomingMod > localMod) {
        for (const char* stamp : {"__modifier", "__modified"})
            if (NSObject* value = incoming->objectForStringKey(stamp))
                changes.emplace_back(NSString::stringWithUTF8String(stamp), Ref<NSObject>(value));
        changes.emplace_back(NSSTR("__modVersion"), NSString::stringWithStdString(incomingMod));
    }
    return changes;
}

// ---- conflicts ----

std::vector<Q3FieldVersions::Conflict> Q3FieldVersions::conflictsOfRecord(NSDictionary* record) {
    std::vector<Conflict> found;
    NSDictionary* conflicts = dictionaryIn(record, kConflicts);
    if (!conflicts) return found;
    conflicts->forEach([&](NSObject* key, NSObject*) {
        auto* field = as<NSString>(key);
        if (!field) return;
        FieldState s = stateOf(record, field);
        // Starts at 1, because edit 0 is the winner, whose value the record shows.
        for (size_t i = 1; i < s.edits.size(); ++i) {
            const Edit& e = s.edits[i];
            found.push_back({Ref<NSString>(field), e.value, e.version,
                             std::string(Q3VersionClock::writerOf(e.version)),
                             dateOfVersion(e.version)});
        }
    });
    // Sorts by field, then highest version first, so the result does not depend on the
    // dictionary's order.
    std::stable_sort(found.begin(), found.end(), [](const Conflict& a, const Conflict& b) {
        if (a.field->view() != b.field->view()) return a.field->view() < b.field->view();
        return a.version > b.version;
    });
    return found;
}

// Only asks whether a field is listed, without reading its entries as conflictsOfRecord does.
bool Q3FieldVersions::hasConflicts(NSDictionary* record) {
    NSDictionary* conflicts = dictionaryIn(record, kConflicts);
    return conflicts && conflicts->count() > 0;
}

// ---- stored forms ----

Ref<NSMutableDictionary> Q3FieldVersions::contextObject(const Context& known) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    for (const auto& [writer, version] : known)
        d->setObject_forKey(NSString::stringWithStdString(version),
                            NSString::stringWithStdString(writer));
    return d;
}

Q3FieldVersions::Context Q3FieldVersions::contextFrom(NSObject* object) {
    Context known;
    // A bare text is taken as a single known version, a dictionary as one per writer.
    if (auto* text = as<NSString>(object)) {
        addKnown(known, text->view());
    } else if (auto* d = as<NSDictionary>(object)) {
        // The writer is read from each version, never trusted from the key.
        d->forEach([&](NSObject*, NSObject* value) { addKnown(known, textOf(value)); });
    }
    return known;
}

Ref<NSMutableDictionary> Q3FieldVersions::editObject(const Edit& edit) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    // A removed value has no value key, and editFrom reads that absence back as null.
    if (edit.value) d->setObject_forKey(edit.value, NSSTR("value"));
    d->setObject_forKey(NSString::stringWithStdString(edit.version), NSSTR("version"));
    // The writer and date only repeat what the version says; editFrom does not read them.
    d->setObject_forKey(
        NSString::stringWithStdString(std::string(Q3VersionClock::writerOf(edit.version))),
        NSSTR("writer"));
    if (Ref<NSDate> date = dateOfVersion(edit.version))
        d->setObject_forKey(date, NSSTR("modified"));
    return d;
}

// On false the edit is left untouched: the version is checked before anything is written.
bool Q3FieldVersions::editFrom(NSObject* object, Edit* edit) {
    auto* d = as<NSDictionary>(object);
    if (!d) return false;
    std::string_view version = textOf(d->objectForStringKey("version"));
    if (!Q3VersionClock::isVersion(version)) return false;
    edit->version = std::string(version);
    edit->value = Ref<NSObject>(d->objectForStringKey("value"));
    return true;
}

Ref<NSDate> Q3FieldVersions::dateOfVersion(std::string_view version) {
    int64_t ms = Q3VersionClock::millisecondsOf(version);
    // A version that yields no positive time has no date, and editObject then omits the modified
    // key.
    if (ms <= 0) return {};
    return NSDate::dateWithMillisecondsSince1970(ms);
}
