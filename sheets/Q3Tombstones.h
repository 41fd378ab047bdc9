// Q3Tombstones: what is left of deleted records, so a deletion wins the same
// way everywhere. A tombstone names the sheet (the data sheet, never a view)
// and the record, and keeps the deletion's version, what the deleter knew of
// each field ("base": field -> writer -> version), who deleted it and when,
// and the lost edits: edits of the record the deleter did not know, made
// concurrently with the deletion (field -> {"known", "edits"}, the same
// merge as a record's fields, minus what the deleter knew). A change that
// arrives for a deleted record is not applied; its unknown edits join the
// lost ones. Two deletions of one record merge (highest version, union of
// what the deleters knew).
//
// Stored in the container "_tombstones_" of the working directory, one
// dictionary per tombstone, loaded when made. Owns the container and the
// tombstones; used by the interface thread (the thread that applies
// incoming changes and commits local ones).
#pragma once

#include "foundation/NSMutableDictionary.h"
#include "foundation/Status.h"
#include "sheets/Q3FieldVersions.h"

#include <map>
#include <string>
#include <vector>

class LXContainer;
class NSDate;
class Q3Matrix;

class Q3Tombstones : public NSObject {
    QEL_CLASS(Q3Tombstones, NSObject)
public:
    // More lost fields than this per tombstone are not kept (peer input).
    static constexpr size_t kMaxFields = 512;

    Q3Tombstones();
    ~Q3Tombstones() override;

    static Ref<Q3Tombstones> tombstonesWithName(NSString* containerName);
    Ref<Q3Tombstones> initWithName(NSString* containerName);

    [[nodiscard]] bool isDeleted(NSString* sheet, NSString* recordId) const;
    // The stored tombstone, or nothing. Borrowed.
    NSDictionary* tombstoneOf(NSString* sheet, NSString* recordId) const;
    size_t count() const { return tombstones_.size(); }

    // A deletion applied here, made here or arrived. version may be "" (a
    // peer without versions); base is field -> what the deleter knew; the
    // record is the local copy being removed (may be absent): its live
    // edits the deleter did not know are lost edits.
    [[nodiscard]] Status noteDeletion(NSString* sheet, NSString* recordId,
                                      const std::string& version, NSDictionary* base,
                                      NSString* deleter, NSDate* deleted, NSDictionary* record);
    // A change that arrived for a deleted record: its named fields' edits
    // the deleter did not know join the lost ones.
    [[nodiscard]] Status noteLateChange(NSString* sheet, NSString* recordId, NSArray* fields,
                                        NSDictionary* incoming);

    // A deletion committed by the matrix with synchronisation: a new
    // version above the record's, what the record knew, the current user
    // and now.
    [[nodiscard]] static Status noteLocalDeletion(Q3Matrix* matrix, NSDictionary* record);

    // Adds what a "delete" delta carries beside the written keys: "version",
    // "base" (field -> writer -> version), "modifier" (the deleter's user id)
    // and "modified" (when), from the record's tombstone; nothing without
    // one.
    void addDeletionKeys(NSMutableDictionary* contents, NSString* sheet, NSString* recordId) const;

    struct Loss {
        Ref<NSString> sheet, recordId, field;
        Ref<NSObject> value; // none: the lost edit removed the value
        std::string version, writer;
        Ref<NSDate> modified;
        std::string deletionVersion;
        Ref<NSString> deleter;
        Ref<NSDate> deleted;
    };
    // The lost edits of every tombstone of the sheet (of every sheet when
    // sheet is absent), by sheet, record, field, highest version first.
    std::vector<Loss> losses(NSString* sheet) const;

private:
    static std::string keyOf(NSString* sheet, NSString* recordId);
    // Merges the state into the tombstone's lost edits of the field, minus
    // what the deleters knew.
    static void addLost(NSMutableDictionary* tombstone, NSString* field,
                        const Q3FieldVersions::FieldState& state);
    static void prune(NSMutableDictionary* tombstone);
    Status store(NSMutableDictionary* tombstone);

    Ref<LXContainer> container_;
    std::map<std::string, Ref<NSMutableDictionary>> tombstones_;
};
