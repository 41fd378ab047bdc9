// LXContainer: keeps managed objects under integer identifiers in a pair of
// files, name + ".qcd" (each object's enciphered archive at some position)
// and name + ".qci" (the index tree: where each object lies, its type, the
// highest identifier and the file size). Space of removed or rewritten
// objects is reused first-fit (LXFreeSpace); identifiers are never reused.
//
// Durability: a store appends one record to the journal name + ".qcj"
// carrying the entry's bytes with its index change, and syncs it once
// (LXJournal); only then is the store acknowledged and the index in memory
// changed. The entry lies in space the index in memory considers free and
// stays in memory (reads find it there) until the journal is folded: then
// the held entries are written into the data file and synced, and the index
// file is replaced (an atomic replace). Entries too large to carry are
// written and synced in the data file before their record. The journal is
// started by the first change, folded when it outgrows the index (and
// kJournalFloor), and folded and removed when the container closes (close,
// closeAll, destruction), so a closed container is exactly its pair. Opening a sound pair and reading it writes nothing. A crash
// leaves the previous or the new state of every change; the next open
// applies the journal. A journal whose damaged record is followed by whole
// ones is damage, not a torn tail: it is moved aside with copies of the
// pair (openStatus says so) and the container goes on from the changes
// before the damage.
//
// One writer per pair: a process holds one object per pair (opening the
// same name again, also spelt another way, returns the open one until it is
// closed or destroyed), and that object holds an exclusive advisory lock
// (flock) on the data file, so a second process opening the pair gets a
// container that refuses to write and holds nothing, with openStatus saying
// why. Any thread may open.
//
// On top sits the object mapping (LXObjectMapping): application objects are
// stored by their attributes (set:), read back as new objects of a class
// (query:) and remembered by identity, so storing the same object again
// overwrites its entry.
//
// Threads: every raw operation takes the container's re-entrant lock;
// helpers that need it assert that it is held. The mapping has its own short
// lock, and callers serialise their use of one container's mapping
// (set:/delete:/query: of the same objects).
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSObject.h"
#include "foundation/Status.h"
#include "store/LXFreeSpace.h"
#include "store/LXIndexWriter.h"
#include "store/LXJournal.h"
#include "store/LXObjectMapping.h"

#include <sys/uio.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class LXManagedObject;
class NSArray;
class NSLock;
class NSPredicate;
class NSString;
class NSUnarchiver;
class StringInterner;

class LXContainer : public NSObject {
    QEL_CLASS(LXContainer, NSObject)
public:
    // The length of the tail block: unbounded.
    static constexpr int64_t kTailLength = LXFreeSpace::kTailLength;
    // The journal is folded once it holds more bytes than the index file
    // and than this.
    static constexpr uint64_t kJournalFloor = 64 * 1024;

    LXContainer() = default;
    // Folds the journal into the index file.
    ~LXContainer() override;

    // Opens or creates the container, or returns the object this process
    // has open on the same pair; a journal left by a crash is applied and
    // folded. An index file that is empty or does not decode is moved
    // aside with its data file and journal (suffix ".damaged", then
    // ".damaged.1", ...), never written over, and the container starts
    // empty; when the pair cannot be moved the container refuses to write.
    // Nothing without a name.
    static Ref<LXContainer> containerWithName(NSString* name);
    Ref<LXContainer> initWithName(NSString* name);

    // Why the open was not clean: the pair is locked by another process
    // (the container then refuses to write and holds nothing), or its
    // journal was damaged and set aside. OK otherwise.
    const Status& openStatus() const { return openStatus_; }
    // The openStatus messages of the open containers that have one.
    static std::vector<std::string> openProblems();
    // Folds the journal into the index file and removes it, so the pair
    // alone holds every change, and gives up the pair: the lock goes, the
    // object writes and reads nothing more, and opening the name again opens
    // the pair anew. An error when the index cannot be written: the changes
    // then stay in the journal, which the next open applies.
    [[nodiscard]] Status close();
    // close of every container open in this process: the clean end of a
    // program. The first failure, if any.
    [[nodiscard]] static Status closeAll();
    // Reads and decodes the index file of the pair at name as an open
    // does, for a check that looks at an index before anything opens it.
    // The index when an open would take it as it is; nothing when it is
    // missing, cannot be read, or is one an open moves aside. What it
    // yields is kept for the next open of that file in this process, which
    // then reads it no more unless the file changed meanwhile (another
    // file, size or time); closeAll drops what no open took. Callers only
    // read the index, and only until the pair opens. Any thread.
    static Ref<LXManagedObject> readIndexAhead(NSString* name);

    // ---- raw operations ----

    [[nodiscard]] int32_t store(LXManagedObject* m) { return store_type(m, nullptr); }
    // Writes m and returns its identifier once entry and index change are on
    // disk. -1 when nothing durable was recorded (no room, the data file or
    // the journal cannot be written, the container refuses to write): then
    // the container's memory is as it was, m's "__meta" included, so a retry
    // is a plain new attempt.
    [[nodiscard]] int32_t store_type(LXManagedObject* m, NSString* type);
    // The object stored under id, read from the data file; nothing (and one
    // log line) for an identifier the index does not hold, an entry that
    // does not decode or one that carries another identifier (a damaged or
    // swapped index entry).
    Ref<LXManagedObject> objectWithId(int32_t identifier);
    // Forgets m (by its "__meta.id"); true once the change is on disk.
    // False when it is not: the container's memory is then unchanged and m
    // is still stored.
    bool remove(LXManagedObject* m);
    // Identifier texts in the key order of "objects.pos".
    Ref<NSMutableArray> allIds() { return allIds(true); }
    Ref<NSMutableArray> allIds(bool locked);
    // Identifier texts of the set "types." + type in member order; empty for
    // an unknown type.
    Ref<NSMutableArray> allIdsForType(NSString* type) { return allIdsForType_locked(type, true); }
    Ref<NSMutableArray> allIdsForType_locked(NSString* type, bool locked);
    // The gaps between the recorded entries, ascending, then the tail block.
    std::vector<LXFreeBlock> freeBlocks();
    // First fit: the position of the first free block of at least n bytes.
    int64_t freeBlockForLength(int64_t n);
    // Makes the changes kept for an LXStoreBatch durable (see there): the
    // data file synced, then the changes appended to the journal at once.
    // An error naming the cause when that fails; the container then
    // refuses to write.
    [[nodiscard]] Status settleBatch() { return settleBatch(true); }
    // The same; without fold, a journal that outgrew the index is left to
    // foldWhenOutgrown.
    [[nodiscard]] Status settleBatch(bool fold);
    // The first step of settling alone, on any thread: the data file the
    // batch wrote is synced (a failure makes settleBatch fail). An
    // LXStoreBatch's end syncs its containers side by side, then appends
    // their journals in order.
    void syncBatchData();
    // Folds the journal when it holds more than the index (and
    // kJournalFloor), as a store would; any thread.
    void foldWhenOutgrown();
    // Writes the index whole and empties the journal; true when the index
    // file now holds every change. Also done when the journal outgrows the
    // index and on destruction.
    bool foldJournal();

    // ---- object mapping ----

    // Stores obj's attributes under obj's class name; its identifier or -1
    // (also when obj is in another container's mapping).
    [[nodiscard]] int32_t set(NSObject* obj);
    // One object for setAll, with the parts it holds in common with the
    // objects next to it (one change's record in the deltas for its
    // addressees): a run of objects naming the same parts archives them once.
    struct Storing {
        NSObject* object = nullptr;
        std::vector<NSObject*> shared;
    };
    // set: of each object in order, with the same entries, identifiers and
    // pair as storing them one by one. Inside the calling thread's batch
    // their archives are made on the worker threads and each run of them is
    // written to the data file at once; otherwise they are stored one by
    // one. How many, from the first, were stored (errno says why the next
    // was not), their identifiers appended to *identifiers; the objects
    // after it are left as they were.
    [[nodiscard]] size_t setAll(const std::vector<Storing>& objects,
                                std::vector<int32_t>* identifiers = nullptr);
    // Removes obj's entry when obj is in the mapping; false when the removal
    // could not be recorded (obj then stays stored and mapped).
    bool delete_(NSObject* obj);
    // Every stored object of type cls as a new object of class cls.
    Ref<NSMutableArray> query(Class* cls);
    Ref<NSObject> queryById_class(int32_t identifier, Class* cls);
    Ref<NSMutableArray> idsForClass(Class* cls);
    uint32_t count(Class* cls);
    // The release observer of mapped objects: drops obj's entry.
    void releaseCallback(NSObject* obj);
    uint32_t mappingSize();
    // The managed objects of type for which predicate holds.
    Ref<NSMutableArray> select_type(NSPredicate* predicate, NSString* type);
    Ref<NSMutableArray> query_predicate(Class* cls, NSPredicate* predicate);

    // ---- state ----

    NSString* name() const { return name_.get(); }
    // The index tree in memory, the journal's changes included (borrowed;
    // callers must not change it).
    LXManagedObject* index() const { return index_.get(); }
    int32_t size() const { return size_; }
    int32_t maxId() const { return maxId_; }
    NSLock* lock() const { return lock_.get(); }

private:
    // A load shares its decoding among threads in runs of at least this many
    // entries.
    static constexpr size_t kEntriesPerThread = 128;
    // Slots of the string table each loading thread keeps: small enough to
    // stay in the cache.
    static constexpr size_t kStringSlots = 4096;
    // setAll archives and writes this many objects at a time: the bytes in
    // memory stay small, the writes large.
    static constexpr size_t kStoredTogether = 512;
    // and gives the worker threads runs of at least this many.
    static constexpr size_t kStoresPerThread = 32;
    // An entry a load reads: where it lies, and its place in the load.
    struct Wanted {
        int64_t position;
        int64_t length;
        int32_t identifier;
        uint32_t slot;
    };

    void assertHeld() const;
    void openFiles(NSString* name);
    bool lockDataFile();
    bool dataFileIsAtPath() const;
    void recoverJournal();
    bool setDamagedJournalAside(std::string* aside);
    // The CRC-32 of the index file, read from it the first time a journal
    // needs it after an open; false when it cannot be read.
    bool indexSum(uint32_t* sum);
    void startJournal();
    void removeJournalFile();
    Status closeLocked();
    void unregister();
    std::string path(const char* extension) const;
    void startEmpty();
    bool loadIndex(const std::string& indexPath, bool* unreadable);
    static bool indexIsUsable(NSObject* root);
    bool moveDamagedPairAside(std::string* indexAside, std::string* dataAside);
    bool writeIndex();
    bool writeEntry(const uint8_t* bytes, size_t length, int64_t position, bool batched = false);
    // Writes the entries held in memory into the data file and syncs it;
    // false (all still held) when it cannot.
    bool writeHeldEntries();
    // The held entries into the data file, then the index file: the pair
    // alone then holds every change.
    bool writePair();
    // Applies a journal left by a crash: the entries it carries that are
    // still in use at its end go into the data file (or stay held when the
    // pair is not written), then every change is applied.
    void replay(std::vector<LXJournal::Change>& changes);
    // The held bytes of the entry of identifier, when they are length long.
    const std::vector<uint8_t>* heldEntry(int32_t identifier, int64_t length) const;

    // setAll's runs inside the calling thread's batch (see there).
    struct RunEntry;
    struct StoreRun {
        size_t first = 0; // its first object's place in the list
        std::vector<RunEntry> entries;
        std::vector<iovec> parts; // the archives, in file order
        int64_t start = 0, end = 0;
    };
    // Takes up to count objects from objects[from] into run with their
    // managed objects and identifiers; how many. An object met twice ends
    // the run before it; *refused when the next object cannot be stored.
    size_t prepareRunLocked(const std::vector<Storing>& objects, size_t from, size_t count,
                            StoreRun* run, int32_t* nextId, bool* refused);
    // Archives run's entries on the worker threads while one of them
    // writes ready (placed) to the data file; false when that write failed.
    bool archiveRunLocked(const std::vector<Storing>& objects, StoreRun* run, StoreRun* ready);
    // Places the run's entries past the end; how many, from the first (an
    // entry that did not archive, or finds no room, stops it).
    size_t placeRunLocked(StoreRun* run);
    // Records the written run's stores in the batch.
    void recordRunLocked(const StoreRun& run, std::vector<int32_t>* identifiers);
    // Gives the entries from `from` on up, as not stored.
    void forgetRunLocked(StoreRun* run, size_t from, bool keepFirst);

    // Makes a change durable, then applies it; false (memory unchanged)
    // when it could not be made durable. An entry the change carries is
    // held in memory from then on. In the calling thread's batch it is
    // applied now and made durable at the batch's end.
    bool recordChange(LXJournal::Change change, bool batched = false);
    // Whether the change about to be made belongs to the calling thread's
    // batch; changes kept for any other batch are made durable first.
    bool joinBatchLocked();
    bool settleBatchLocked(bool fold = true);
    void applyChange(const LXJournal::Change& change);
    bool foldLocked();

    std::vector<LXExtent> extentsFromIndex() const;
    void ensureFreeSpace();
    int64_t firstFit(int64_t n);
    bool extentOf(NSString* idText, int64_t* start, int64_t* length) const;

    // The object stored under idText, read with one positioned read.
    Ref<LXManagedObject> readObject(NSString* idText, int32_t identifier);
    // Decodes length deciphered bytes as the entry of identifier with
    // reader; nothing (and one log line) when they do not decode or carry
    // another identifier. buckets: a dictionary that takes
    // the entry's stored buckets as they are read (the managed object is
    // then left without "array").
    // Any thread: touches nothing of the container but its name and logs.
    Ref<LXManagedObject> decodeEntry(const uint8_t* bytes, size_t length, int32_t identifier,
                                     NSUnarchiver* reader, StringInterner* strings,
                                     NSDictionary* buckets) const;
    // Where the entries of ids (identifier texts) lie, in file order; one
    // log line for each identifier the index does not hold.
    std::vector<Wanted> wantedEntries(NSArray* ids) const;
    // A new object of class cls with m's attributes, which leave m (any
    // thread). keys: cls's attribute keys when the caller already has them.
    // made: the new object when the reader already filled its buckets.
    static Ref<NSObject> objectFromStored(LXManagedObject* m, Class* cls, NSArray* keys,
                                          Ref<NSObject> made);
    // The same, entered in the mapping.
    Ref<NSObject> objectFromManaged(LXManagedObject* m, Class* cls);

    Ref<NSString> name_;
    Ref<LXManagedObject> index_;
    Ref<NSLock> lock_;
    int32_t size_ = 0;
    int32_t maxId_ = 0;
    int dataFd_ = -1;
    int64_t dataFileSize_ = 0; // as far as this process knows
    // An open batch's changes, applied here, not yet in the journal.
    std::vector<LXJournal::Change> batched_;
    bool batchDataUnsynced_ = false;
    int batchSyncError_ = 0; // of a syncBatchData that failed

    const void* batchOwner_ = nullptr;
    // A single entry is read and decoded in these, under the lock: no
    // allocation per read.
    std::vector<uint8_t> readBuffer_;
    Ref<NSUnarchiver> reader_;
    // The index's archive; patched for number changes, re-encoded when
    // indexReshaped_ says keys or levels came or went.
    LXIndexWriter indexWriter_;
    bool indexReshaped_ = true;
    size_t writtenIndexSize_ = 0; // bytes of the index file last written
    uint32_t indexSum_ = 0;       // and their CRC-32, which the journal names,
    bool indexSumKnown_ = false;  // once it was needed
    LXJournal journal_;
    // Entries recorded in the journal and not yet in the data file, by
    // identifier (enciphered, as stored); written at the fold.
    std::unordered_map<int32_t, std::vector<uint8_t>> held_;
    // No journal could be started: every change rewrites the index.
    bool journalRefused_ = false;
    Status openStatus_;
    // The canonical path under which the process's table of open pairs
    // finds this object; empty for one that was never opened.
    std::string registryKey_;
    // False when a damaged pair could not be moved aside: writing would
    // replace it.
    bool writable_ = true;

    // Built on first use: loading and querying never need it.
    LXFreeSpace free_;
    bool freeBuilt_ = false;

    LXObjectMapping mapping_{this};
};
