// Q3Matrix: the records of one sheet in memory, in display order, backed by
// the container "data/" + name. Gives records their identifiers, changes
// them field by field inside transactions, stamps creator and modifier,
// stores touched records at commit and hands the changed fields to the
// workspace for the other users. Sorts by a field, resolves references into
// display texts and keeps the seen marks through the workspace.
//
// A matrix made with a source is a view: it shares the source's container,
// record list and identifier index, so a change through either is seen by
// both. Owns its records (or its share of the source's), its locks and its
// field registry; refers to the sheets, the workspace and its sheet without
// owning them.
//
// Threads: incoming changes are applied on the interface thread, so reads,
// sorting and filtering run there without locks. Transactions take turns
// through the transaction lock (re-entrant for its owner); a commit hands
// its deltas to the workspace only after releasing that lock, in commit
// order, so it never waits for the transceiver while holding it.
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "foundation/Status.h"
#include "sheets/Q3FieldDefinition.h"
#include "ui/NSTableDataSource.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class LXContainer;
class NSLock;
class Q3KeyedArrays;
class Q3Sheet;
class Q3SheetHost;

class Q3Matrix : public NSObject, public NSTableDataSource {
    QEL_CLASS(Q3Matrix, NSObject)
public:
    Q3Matrix();
    ~Q3Matrix() override;

    // A new record identifier: the current seconds value (epoch 1601) in
    // the number text form, the negated process-wide counter, and a random
    // number 0..32767 from a generator seeded per process, run together.
    static Ref<NSString> uniqueId();

    static Ref<Q3Matrix> matrixWithName_sheets_workspace_sheet_source(NSString* name,
                                                                      NSDictionary* sheets,
                                                                      Q3SheetHost* workspace,
                                                                      Q3Sheet* sheet,
                                                                      Q3Matrix* source) {
        return alloc()->initWithName_sheets_workspace_sheet_source(name, sheets, workspace, sheet,
                                                                   source);
    }
    // With a source the matrix takes the source's name, container and
    // records; without one it opens "data/" + name.
    Ref<Q3Matrix> initWithName_sheets_workspace_sheet_source(NSString* name, NSDictionary* sheets,
                                                             Q3SheetHost* workspace, Q3Sheet* sheet,
                                                             Q3Matrix* source);

    // Reads the records once (a view takes the source's). A second call logs
    // "matrix loaded already: %s" and changes nothing.
    void load();
    bool isLoaded() const { return loaded_; }

    // Registers a field definition under its name; a later one of the same
    // name replaces it. A definition without a name is ignored.
    void addField(const Q3FieldDefinition& field);
    // The registered definition of a field, or nothing.
    const Q3FieldDefinition* registeredField(NSString* field) const;

    int numberOfRows() const;
    int numberOfRowsInTableView(NSTableView* tableView) override;
    // The record's value for the field, or nothing when it has none or the
    // row is outside the list. Borrowed: valid while the record holds it.
    NSObject* valueInRow_column(int row, NSString* field) const;
    // The record at the row, or nothing outside the list.
    NSMutableDictionary* objectInRow(int row) const;

    void setValue_inRow_column(NSObject* value, int row, NSString* field) {
        setValue_inRow_column_onlyChangedFields(value, row, field, true);
    }
    // Stores the value (an absent value removes the field). A row at or
    // beyond the end appends records with fresh identifiers until it exists;
    // a negative row changes nothing. Inside a transaction the record is
    // marked for storing and the field counted as changed, unless
    // onlyChanged is true and the old value equals the new one. Outside a
    // transaction of the calling thread the change stays in memory.
    void setValue_inRow_column_onlyChangedFields(NSObject* value, int row, NSString* field,
                                                 bool onlyChanged);

    // Appends a new record: a fresh identifier, then the values in the order
    // given (absent ones skipped), each counted as changed, as a
    // setValue:inRow:column: of each on a new last row would make it, with
    // the write lock taken once. Inside a transaction the record is stored
    // at commit. Its row.
    int appendRecordWithValues(const std::vector<std::pair<NSString*, NSObject*>>& values);

    // Waits while another thread's transaction is open on this matrix. The
    // owner beginning again joins its open transaction: only the outermost
    // commit or rollback ends it.
    void beginTransaction();
    [[nodiscard]] Status commitTransaction() { return commitTransaction_(true); }
    // Stamps and stores every touched record, deletes removed ones and,
    // when synchronise is true, stamps the modifier, gives the changed
    // fields new versions, keeps a tombstone of each deletion and hands the
    // changed fields and the deletions to the workspace after the lock is
    // released, all of them between one willHandOffChanges and
    // didHandOffChanges (so the workspace may queue them together). When
    // the container refuses a store or a deletion (or a tombstone cannot be
    // kept), every record the transaction touched is put
    // back as it was when first touched (values, place in the list, index),
    // what was already written is written back, nothing is handed on, and
    // the result names the sheet and the cause. A change stored but not
    // queued for the other users is a failure too (the record stays stored;
    // *stored, when asked, tells the two apart). An inner commit of a joined
    // transaction succeeds; without an open transaction it logs and succeeds.
    [[nodiscard]] Status commitTransaction_(bool synchronise, bool* stored = nullptr);
    // Forgets the pending changes; the records in memory keep them.
    void rollbackTransaction();
    // True while the calling thread has a transaction open here.
    bool inTransaction() const { return ownTransaction() != nullptr; }

    // Called for every change a synchronised commit hands to the workspace,
    // right after the workspace was asked: the changed fields and the record
    // of a "set", or the identifier of a "delete". Lets tools and tests see
    // what would be sent while no pool exists.
    using HandOffObserver =
        std::function<void(NSArray* fields, NSDictionary* record, NSString* deletedId)>;
    void setHandOffObserver(HandOffObserver observer) { handOffObserver_ = std::move(observer); }

    // In a transaction, marks the record at the row to be stored at commit
    // even when no value of it changes. Outside one, or for a row outside
    // the list, nothing happens.
    void storeRow(int row);

    // Takes the record at the row out of the list and the index (and, in a
    // transaction, deletes it at commit). A row outside the list changes
    // nothing.
    void removeRow(int row);
    // The same by identifier; an identifier the matrix does not hold
    // changes nothing.
    void removeRecord(NSString* recordId);

    // The record's row, appending the record (as the local copy; a mutable
    // copy of an immutable one) when the matrix holds none with its
    // identifier. -1 for a record without one.
    int rowForObject(NSDictionary* record);
    // The row of the record with that record's identifier, or -1.
    int rowForObjectUnlocked(NSDictionary* record) const;
    // The same for an identifier.
    int rowForRecordId(NSString* recordId) const;

    // Borrowed: valid while the matrix holds the record.
    NSMutableDictionary* objectWithRecordId(NSString* recordId) const;
    NSMutableDictionary* objectWithRecordId(std::string_view recordId) const;
    // The records whose value for the field equals value.
    Ref<NSMutableArray> objectsWithValue_inColumn(NSObject* value, NSString* field) const;
    Ref<NSMutableArray> allObjects() const;
    // The live record list in display order (shared with the views).
    NSMutableArray* allObjectsSorted() const { return objects_.get(); }

    // Sorts by the sheet's first declared field; a sheet without fields
    // keeps its stored order.
    void sortByFirstField();
    // Ascending by the resolved values; asked again for the same field it
    // reverses the list; a third time ascending again. Stable, and a total
    // order whatever classes the values have. A column whose values are all
    // numbers (texts too, after trimming blanks) sorts by value, empty cells
    // first.
    void sortByField(NSString* field);
    NSString* lastSortedBy() const { return lastSortedBy_.get(); }
    // The field of the last sortByField, and whether that left the records
    // in descending order (the header's sort indicator); none before.
    NSString* sortedField() const { return sortedField_.get(); }
    bool sortedDescending() const { return sortedDescending_; }

    // For reference fields the display texts of the referenced records
    // ("???" and one "##### %s %s" line when an identifier names none);
    // any other value unchanged.
    Ref<NSObject> resolveValue_forField(NSObject* value, NSString* field) const;

    // "*" or "" for the column "_seen_", "!" or "" for "_conflict_" (the
    // record holds concurrent edits that lost), the raw value otherwise.
    Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView* tableView,
                                                          NSTableColumn* column, int row) override;
    // The raw cell value for a column identifier.
    Ref<NSObject> cellValue_row(NSString* column, int row) const;

    // Adds (true) or removes (false) the identifier in the seen set of this
    // matrix's name and has the workspace save the sets.
    void markAsSeen_recordId(bool seen, NSString* recordId);
    void markAsSeen_rowIndex(bool seen, int row);
    // The seen identifiers of this matrix's name, or nothing without a
    // workspace.
    Ref<NSMutableSet> seenRecords() const;

    NSString* name() const { return name_.get(); }
    Q3Sheet* sheet() const { return sheet_; }
    // Called by the sheet as it goes: views may keep this matrix longer.
    void detachSheet() { sheet_ = nullptr; }
    Q3SheetHost* workspace() const { return workspace_; }
    Q3Matrix* source() const { return source_.get(); }
    LXContainer* container() const { return container_.get(); }
    NSDictionary* sheets() const { return sheets_; }
    // The registered fields' positional lists by name.
    NSMutableDictionary* fields() const { return fields_.get(); }
    // Every matrix working on the same container, this one included.
    const std::vector<Q3Matrix*>& colleagues() const { return *colleagues_; }
    NSLock* writeLock() const { return writeLock_.get(); }
    NSLock* transactionLock() const { return transactionLock_.get(); }

private:
    // Keyed by the identifier's own immutable string, not a copy of its
    // bytes, with the hash of its text; found by any text of it.
    struct RecordKey {
        Ref<NSString> id;
        size_t hash = 0;
    };
    struct RecordKeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
        size_t operator()(const RecordKey& key) const { return key.hash; }
    };
    struct RecordKeyEqual {
        using is_transparent = void;
        static std::string_view textOf(std::string_view text) { return text; }
        static std::string_view textOf(const RecordKey& key) { return key.id->view(); }
        template <class A, class B> bool operator()(const A& a, const B& b) const {
            return textOf(a) == textOf(b);
        }
    };
    using RecordIndex =
        std::unordered_map<RecordKey, Ref<NSMutableDictionary>, RecordKeyHash, RecordKeyEqual>;
    // The key of an identifier: the string itself, or an immutable copy of
    // a mutable one, whose text must not change under the index.
    static RecordKey keyOf(NSString* id);
    struct Pending {
        Ref<NSMutableDictionary> record;
        bool deleted;
    };
    // A touched record as it was before the transaction first changed it:
    // its keys and values (nothing when the record was not held), its row.
    struct Before {
        Ref<NSMutableDictionary> record;
        Ref<NSMutableDictionary> copy;
        int row;
    };
    struct Transaction {
        std::vector<Pending> pairs;
        std::unordered_set<const void*> stored, deleted; // records with a pair
        std::vector<Before> before;
        std::unordered_set<const void*> remembered; // records in before
        int depth = 1;
        Ref<Q3KeyedArrays> changedFields;
    };

    Q3FieldDefinition* registeredField(NSString* field);
    // The calling thread's open transaction, or nothing: changes made by
    // other threads never join it.
    Transaction* ownTransaction() const;
    void enter(NSMutableDictionary* record);
    // Enters the record in the index only (under its identifier, if any).
    void index(NSMutableDictionary* record);
    void addPending(NSMutableDictionary* record, bool deleted);
    // In a transaction of the calling thread, keeps the record as it is now
    // the first time the transaction touches it (row -1: not held yet).
    void remember(NSMutableDictionary* record, int row);
    // Puts every remembered record back as it was, in the list and index.
    void restore(Transaction& done);
    // The sheet's name for messages (the matrix's without a sheet).
    std::string sheetName() const;

    Ref<LXContainer> container_;
    std::shared_ptr<RecordIndex> index_;
    Ref<NSMutableArray> objects_;
    std::unique_ptr<Transaction> pending_;
    NSDictionary* sheets_ = nullptr; // not owned
    Ref<NSMutableDictionary> fields_;
    std::vector<Q3FieldDefinition> definitions_;
    Ref<NSString> lastSortedBy_;
    Ref<NSString> sortedField_;
    bool sortedDescending_ = false;
    Q3SheetHost* workspace_ = nullptr; // not owned
    Q3Sheet* sheet_ = nullptr;         // not owned
    Ref<NSLock> writeLock_;
    Ref<NSLock> transactionLock_;
    Ref<NSString> name_;
    Ref<Q3Matrix> source_;
    std::shared_ptr<std::vector<Q3Matrix*>> colleagues_;
    bool loaded_ = false;
    HandOffObserver handOffObserver_;
};
