// NSArchiver: writes object trees into a byte buffer in the archive format.
//
// Each object becomes an entry: its own class name (ASCII + NUL) as a bytes
// block, then the body the class writes. No header, no references between
// objects: an object met twice is written twice. Owns (retains) its buffer.
// One thread at a time.
//
// Objects nested deeper than readers accept (kMaxDepth levels, the root's
// included; a cycle, in practice) are not written: the writer logs one line and
// fails, so it never recurses without bound and never produces an archive
// nobody can read. Counts and the null marker's number belong to the body
// they stand in and add no level, for writer and reader alike.
#pragma once

#include "foundation/Coding.h"
#include "foundation/NSCoder.h"
#include "foundation/NSMutableData.h"

#include <cstdint>
#include <vector>

class NSString;

class NSArchiver : public NSCoder {
    QEL_CLASS(NSArchiver, NSCoder)
public:
    // Objects may nest this many levels, the root's included.
    static constexpr uint32_t kMaxDepth = coding::kMaxDepth;

    // Told where each object's entry went, so a caller can later change
    // numbers in place (the container's index) without writing the format
    // itself. Called before the entry's body is written.
    class EntryListener {
    public:
        virtual ~EntryListener() = default;
        // depth: 0 for the root; entryOffset: where the class name block
        // starts in the buffer.
        virtual void entryStarts(NSObject* object, uint32_t depth, size_t entryOffset) = 0;
    };

    // Appends to data (retained); an absent buffer makes a writer that
    // writes nothing.
    Ref<NSArchiver> initForWritingWithMutableData(NSMutableData* data);
    // Not retained; must outlive the writing.
    void setEntryListener(EntryListener* listener) { listener_ = listener; }

    // While one is open on a thread, the archives that thread writes copy
    // the entry of each object given to it from the first archive that
    // wrote it (the bytes are what writing it again would give), so one
    // change going to many addressees is written out once. Only for
    // objects that do not change while it is open; it retains them and the
    // bytes. Scopes nest: an object is looked up from the innermost outward.
    // Not for archives with an entry listener, which must hear of every
    // entry.
    class Reuse {
    public:
        Reuse();
        ~Reuse();
        Reuse(const Reuse&) = delete;
        Reuse& operator=(const Reuse&) = delete;
        void add(NSObject* object);

    private:
        friend class NSArchiver;
        struct Entry {
            Ref<NSObject> object;
            std::vector<uint8_t> bytes; // empty until first written
            uint32_t levels = 0;        // below the entry's own
        };
        Entry* entryFor(NSObject* object);
        // A few objects: a scan is cheaper than hashing every entry written.
        std::vector<Entry> entries_;
        Reuse* outer_;
    };

    // An absent object writes nothing at all.
    void encodeObject(NSObject* object) override;
    void encodeBytes_length(const void* bytes, uint32_t length) override;
    void encodeNumber(double value) override;
    NSMutableData* archiverData() const { return data_.get(); }

    // The archive of root in a new buffer, or nothing when it cannot be
    // written.
    static Ref<NSMutableData> archivedDataWithRootObject(NSObject* root);
    // Writes the archive of root to path through an atomic replace; true when
    // the whole file was written and renamed into place.
    static bool archiveRootObject_toFile(NSObject* root, NSString* path);

private:
    // What a new archive's buffer starts with.
    static constexpr size_t kFirstCapacity = 1024;
    // Writes object's entry, depth_ being its level.
    void writeEntry(NSObject* object);

    Ref<NSMutableData> data_;
    uint32_t depth_ = 0;
    uint32_t deepest_ = 0; // the deepest level an entry was written at
    EntryListener* listener_ = nullptr;
};
