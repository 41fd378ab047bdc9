// Q3FieldVersions: the versions of a record's fields and the merge rule that
// lets every installation end with the same records whatever order changes
// arrive in. Functions over a record's bookkeeping keys:
//
//   "__versions"   field -> the version (Q3VersionClock) of the value held
//   "__bases"      field -> what this copy knows of the field's edits: writer
//                  unique id -> the highest version of that writer's edits
//   "__conflicts"  field -> the concurrent edits that lost, highest first,
//                  each {"value" (absent when the edit removed the value),
//                  "version", "writer" (unique id), "modified" (date)}
//   "__modVersion" the version that set "__modifier" and "__modified"
//
// A field's state is its live edits (the winner and the losers) and what is
// known (the bases). Merging two states keeps an edit unless the other side
// knows it and has moved past it; the winner is the live edit with the
// highest version, every other live edit is a conflict. A local edit knows
// everything the copy held, so it clears the field's conflicts. Records
// without these keys (older versions) have no versions: their values are
// applied as they arrive.
//
// No state of its own; any thread, on records the caller may change.
#pragma once

#include "foundation/NSDate.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NSArray;
class NSDictionary;
class NSMutableDictionary;
class NSString;
class Q3KeyedArrays;
class Q3UserRights;

class Q3FieldVersions {
public:
    // Peer input is bounded: more live edits or writers than these are cut.
    static constexpr size_t kMaxEdits = 64;
    static constexpr size_t kMaxWriters = 256;

    struct Edit {
        Ref<NSObject> value; // none: the edit removed the value
        std::string version;
    };
    // Writer unique id -> highest version of that writer known.
    using Context = std::map<std::string, std::string, std::less<>>;
    struct FieldState {
        Context known;
        std::vector<Edit> edits; // live edits, highest version first
    };

    // ---- the rule ----

    // True when the context knows the version (its writer's entry reaches it).
    static bool knows(const Context& known, std::string_view version);
    static void addKnown(Context& known, std::string_view version);
    static Context unionOf(const Context& a, const Context& b);
    // Commutative, associative and idempotent.
    static FieldState merge(const FieldState& a, const FieldState& b);
    // A new edit that has seen everything the state holds.
    static FieldState localEdit(const FieldState& state, NSObject* value,
                                const std::string& version);
    // The state without the edits the context knows.
    static FieldState without(FieldState state, const Context& known);

    // ---- records ----

    // The field's state as the record holds it (no edits when the field has
    // no version).
    static FieldState stateOf(NSDictionary* record, NSString* field);
    // The version of the field's value, or "".
    static std::string versionOf(NSDictionary* record, NSString* field);
    // The highest version the record carries ("__modVersion" and the field
    // versions), or "".
    static std::string highestVersion(NSDictionary* record);
    // What each field knows, for every field with a version: field ->
    // context object.
    static Ref<NSMutableDictionary> knownOfRecord(NSDictionary* record);

    // Gives the named fields of a record being stored a new version from
    // the shared clock for the writer; their conflicts are resolved.
    // Bookkeeping names ("__...") are skipped.
    static void stampLocalEdit(NSMutableDictionary* record, NSArray* fields,
                               std::string_view writer);
    // The same for the fields a commit changed in the record (by its
    // identifier), with the workspace's user as writer.
    static void stampCommit(NSMutableDictionary* record, Q3KeyedArrays* changedFields,
                            Q3UserRights* workspace);
    // The unique id of the workspace's user ("UniqueID" of the user key,
    // else the user id), never empty.
    static std::string writerOf(Q3UserRights* workspace);

    // Key -> new value (none: remove the key), in the order to write.
    using Changes = std::vector<std::pair<Ref<NSString>, Ref<NSObject>>>;
    // What merging the incoming record's named fields into the local one
    // changes. A field the incoming record has no version for is taken as
    // it arrives (a value) or left alone (no value), its version kept;
    // "__modifier"/"__modified" follow the higher of the two records'
    // "__modVersion" (for the incoming one, else its highest version).
    static Changes mergeIncoming(NSDictionary* local, NSDictionary* incoming, NSArray* fields);

    // ---- conflicts ----

    struct Conflict {
        Ref<NSString> field;
        Ref<NSObject> value; // the losing value; none when it removed the value
        std::string version;
        std::string writer;   // unique id of its writer
        Ref<NSDate> modified; // when it was written (from its version)
    };
    // Every losing edit of the record, by field name, highest version first.
    static std::vector<Conflict> conflictsOfRecord(NSDictionary* record);
    [[nodiscard]] static bool hasConflicts(NSDictionary* record);

    // ---- stored forms ----

    static Ref<NSMutableDictionary> contextObject(const Context& known);
    // Unknown shapes give an empty context; a bare version text is a
    // context of its writer.
    static Context contextFrom(NSObject* object);
    static Ref<NSMutableDictionary> editObject(const Edit& edit);
    // False for anything that is no edit (no valid version).
    static bool editFrom(NSObject* object, Edit* edit);
    // The local time of a version's milliseconds.
    static Ref<NSDate> dateOfVersion(std::string_view version);
};
