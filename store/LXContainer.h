// LXContainer: keeps managed objects under integer identifiers in a pair of
// files, name + ".qcd" (each object's enciphered archive at some position)
// and name + ".qci" (the index tree: where each object lies, its type, the
// highest identifier and the file size). Space of removed or rewritten
// objects is reused first-fit; identifiers are never reused; every change
// rewrites the whole index, atomically, after the data file is on disk, so a
// crash leaves the previous or the new state.
//
// On top sits the object mapping: application objects are stored by their
// attributes (set:), read back as new objects of a class (query:) and
// remembered by identity, so storing the same object again overwrites its
// entry.
//
// Threads: every raw operation takes the container's re-entrant lock; the
// mapping has its own short lock, and callers serialise their use of one
// container's mapping (set:/delete:/query: of the same objects).
#pragma once

#include "foundation/NSObject.h"
#include "store/LXIndexWriter.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class LXManagedObject;
class NSArray;
class NSLock;
class NSMutableArray;
class NSMutableData;
class NSPredicate;
class NSString;
class StringInterner;

struct LXFreeBlock {
    int64_t position;
    int64_t length;
    bool operator==(const LXFreeBlock&) const = default;
};

class LXContainer : public NSObject {
    QEL_CLASS(LXContainer, NSObject)
public:
    // The length of the tail block: unbounded.
    static constexpr int64_t kTailLength = 0x7FFFFFFF;

    LXContainer() = default;
    ~LXContainer() override;

    // Opens or creates the container. An index file that is empty or does
    // not decode is moved aside with its data file (suffix ".damaged", then
    // ".damaged.1", ...), never written over, and the container starts
    // empty; when the pair cannot be moved the container refuses to write.
    static Ref<LXContainer> containerWithName(NSString* name);
    Ref<LXContainer> initWithName(NSString* name);

    // ---- raw operations ----

    int32_t store(LXManagedObject* m) { return store_type(m, nullptr); }
    // Writes m; its identifier, or -1 when nothing durable was recorded.
    int32_t store_type(LXManagedObject* m, NSString* type);
    // The object stored under id, read from the data file; nothing for an
    // identifier the index does not hold or an entry that does not decode.
    Ref<LXManagedObject> objectWithId(int32_t identifier);
    // Forgets m (by its "__meta.id"); true when the index was written.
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

    // ---- object mapping ----

    // Stores obj's attributes under obj's class name; its identifier or -1.
    int32_t set(NSObject* obj);
    // Removes obj's entry when obj is in the mapping.
    void delete_(NSObject* obj);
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
    // The index tree as last written (borrowed; callers must not change it).
    LXManagedObject* index() const { return index_.get(); }
    int32_t size() const { return size_; }
    int32_t maxId() const { return maxId_; }
    NSLock* lock() const { return lock_.get(); }

private:
    struct Extent {
        int64_t start;
        int64_t length;
    };

    std::string path(const char* extension) const;
    void startEmpty();
    bool indexIsUsable(NSObject* root) const;
    bool moveDamagedPairAside(std::string* indexAside, std::string* dataAside);
    void openDataFile(bool empty);
    bool writeIndex();
    bool writeEntry(const uint8_t* bytes, size_t length, int64_t position);

    // Extents of the index in the key order of "objects.pos".
    std::vector<Extent> extentsFromIndex() const;
    void ensureExtents();
    void rebuildGaps();
    void refreshGapBefore(std::multimap<int64_t, int64_t>::iterator it);
    void addExtent(int64_t start, int64_t length);
    void dropExtent(int64_t start, int64_t length);
    std::vector<LXFreeBlock> computeFreeBlocks() const;
    int64_t firstFit(int64_t n);
    bool extentOf(NSString* idText, int64_t* start, int64_t* length) const;

    Ref<LXManagedObject> readObject(NSString* idText, int32_t identifier,
                                    StringInterner* strings = nullptr);
    // keys: cls's attribute keys when the caller already has them.
    Ref<NSObject> objectFromManaged(LXManagedObject* m, Class* cls, NSArray* keys = nullptr);
    void enterInMapping(NSObject* obj, LXManagedObject* m);

    Ref<NSString> name_;
    Ref<LXManagedObject> index_;
    Ref<NSLock> lock_;
    int32_t size_ = 0;
    int32_t maxId_ = 0;
    int dataFd_ = -1;
    int64_t dataFileSize_ = 0;      // as far as this process knows
    Ref<NSMutableData> readBuffer_; // entries are read into it, under the lock
    // The data file mapped while a query reads every object, under the lock.
    class BulkView {
    public:
        explicit BulkView(LXContainer* container);
        ~BulkView();
        BulkView(const BulkView&) = delete;
        BulkView& operator=(const BulkView&) = delete;

    private:
        LXContainer* container_;
    };
    const uint8_t* bulk_ = nullptr;
    size_t bulkSize_ = 0;
    // The index's archive; patched for number changes, re-encoded when
    // indexReshaped_ says keys or levels came or went.
    LXIndexWriter indexWriter_;
    bool indexReshaped_ = true;
    // False when a damaged pair could not be moved aside: writing would
    // replace it.
    bool writable_ = true;

    // The extents of the index ordered by start, kept in step with it, so
    // the first fit is one ordered walk instead of a sort per store. While
    // two extents share a start the order among them is the index's key
    // order, which only the full computation knows.
    std::multimap<int64_t, int64_t> extents_;
    size_t sharedStarts_ = 0;
    bool extentsBuilt_ = false; // built on first use: loading never needs them
    // The gaps of the ordered walk, keyed by the start of the extent after
    // each, so first fit looks at the gaps only, not at every extent.
    struct Gap {
        int64_t position;
        int64_t length;
    };
    std::map<int64_t, Gap> gaps_;
    bool gapsValid_ = false;
    // Extents the index in memory let go of while the index on disk still
    // refers to them (until the next successful index write).
    std::vector<Extent> pinned_;

    // Application object (not retained) -> its managed object. Keyed by
    // identity; entries end with delete: or the object's release observer.
    std::mutex mappingMutex_;
    std::unordered_map<NSObject*, Ref<LXManagedObject>> mapping_;
};
