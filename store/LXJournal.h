// LXJournal: the write-ahead journal of one container's index changes, the
// file name + ".qcj" beside the pair. A store or removal appends one record
// and syncs it instead of rewriting the whole index; the container folds the
// journal into the index file when the journal outgrows it and when the
// container closes, so a closed container is exactly its pair.
//
// Record: payload length (32 bits), CRC-32 of the payload (32 bits), then
// the payload: kind (1 byte: 1 store, 2 remove, 4 store carrying the
// entry), identifier (32 bits), position (64 bits), length, file size and
// highest identifier (32 bits each), type name as a length (32 bits) and its
// bytes, and for kind 4 the entry's enciphered bytes (the rest of the
// payload); little-endian, codes of foundation/Coding.h. A store of kind 4
// is durable with this one record: the container writes the entry into the
// data file only when it folds the journal, and a recovery writes it there
// from the journal. Kind 1 (the entry already synced in the data file) is
// what older versions wrote, and is still read and written for entries
// too large to carry. The first record names the index file it extends
// (kind 3, the CRC-32 of the index file as its position): a journal left
// beside another index (a pair copied back from elsewhere, a crash between
// writing the index and emptying the journal, whose changes the index then
// holds) is not applied to it.
//
// The file is kept zero-filled ahead of its records, kRoom bytes at a
// time: the zeros end the records as a cut file would, and an append into
// them changes no file size, so its sync writes the record alone.
//
// A fold appends a base record naming the index it is about to install
// (mark) before it replaces the index file: a crash after the replace then
// finds the journal consistent with the new index, holding no changes past
// that mark, and one before it finds the old index and every change.
//
// The journal exists only while changes are not yet in the index: it is
// started by the first change after the index was written (start) and
// removed when the container closes. A record that fails its checksum with
// nothing whole after it is a write torn by a crash; one followed by more
// whole records is damage (inspect tells them apart).
//
// Owned by one container and used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LXJournal {
public:
    struct Change {
        // A store carrying its entry is written as kind 4 and read back as
        // Store with entry filled.
        enum Kind : uint8_t { Store = 1, Remove = 2, Base = 3, StoreWithEntry = 4 };
        Kind kind = Store;
        int32_t identifier = 0;
        int64_t position = 0;
        int32_t length = 0;
        int32_t fileSize = 0;
        int32_t maxId = 0;
        std::string type; // for a new object stored with a type, and removals
        // The entry's enciphered bytes (length of them) when the record
        // carries them; empty when they are in the data file already.
        std::vector<uint8_t> entry;
    };

    // Entries larger than this go to the data file before their record.
    static constexpr uint32_t kMaxEntry = 16 << 20;
    // The zeros kept ahead of the records are filled up to a multiple of
    // this.
    static constexpr uint64_t kRoom = 64 << 10;

    // What a journal file left at a path holds (inspect).
    enum class Found {
        None,    // no file, or nothing that could be a change
        Ours,    // names the index: its changes follow (a torn tail left out)
        Stale,   // names another index, whose changes it cannot be
        Damaged, // a record fails its checksum and whole records follow it
        Unreadable,
    };

    LXJournal() = default;
    ~LXJournal();
    LXJournal(const LXJournal&) = delete;
    LXJournal& operator=(const LXJournal&) = delete;

    // Opens or creates the journal at path beside the index file whose
    // CRC-32 is indexSum, and returns its changes in order. Reading stops at
    // the first record that is cut short or fails its checksum (a write torn
    // by a crash); the file is cut back to the records before it. A journal
    // that belongs to another index is emptied (*stale true). False when the
    // file cannot be opened or cut: the journal is then unusable and the
    // caller writes the index instead.
    [[nodiscard]] bool open(const std::string& path, uint32_t indexSum,
                            std::vector<Change>* changes, bool* stale);
    bool isOpen() const { return fd_ >= 0; }
    // The whole records of the journal at path (its base first), read as
    // open reads them, without changing the file; the bytes they take. -1
    // when it cannot be read (a missing journal holds no records).
    static int64_t read(const std::string& path, std::vector<Change>* changes);
    // Reads the journal at path beside the index file whose CRC-32 is
    // indexSum without changing it: for Ours and Damaged, the changes of the
    // whole records before the first bad one (the base left out); for
    // Damaged, *damageAt is that record's byte position. None for a missing
    // file.
    static Found inspect(const std::string& path, uint32_t indexSum, std::vector<Change>* changes,
                         int64_t* damageAt);
    // Creates a new journal at path for the index file whose CRC-32 is
    // indexSum (a file left there is replaced, a link never followed) and
    // syncs it and its folder. False when it cannot.
    [[nodiscard]] bool start(const std::string& path, uint32_t indexSum);
    // Appends one record and syncs it. False when it is not on disk; the
    // file is then cut back to what it held before, or, when even that
    // fails, the journal closes itself (isOpen() false).
    [[nodiscard]] bool append(const Change& change);
    // Appends the records in one write and syncs once; as append when it
    // fails.
    [[nodiscard]] bool appendAll(const std::vector<Change>& changes);
    // Appends a base record naming the index file whose CRC-32 is indexSum,
    // about to replace the one the journal extends, and syncs it; the
    // changes so far count as held by that index. False as append.
    [[nodiscard]] bool mark(uint32_t indexSum);
    // Starts again for the index file whose CRC-32 is indexSum (once that
    // index holds everything) and syncs. False when it could not: the
    // caller must not append to it any more.
    [[nodiscard]] bool reset(uint32_t indexSum);
    // Whether changes follow the base record.
    bool hasChanges() const { return size_ > baseSize_; }
    // Bytes of records held (the file may be longer: zeros).
    uint64_t size() const { return size_; }
    void close();

    static uint32_t crc32(const uint8_t* bytes, size_t length);
    // One record's bytes, as append writes them.
    static std::vector<uint8_t> encode(const Change& change);

    // For tests: the next n appends fail as a full disk would.
    static void failAppendsForTesting(int n);

private:
    static constexpr size_t kNotOurs = SIZE_MAX;
    // Where the changes for the index whose CRC-32 is indexSum start among
    // records: after the last base naming it; kNotOurs when the records do
    // not start with a base, or none names it.
    static size_t firstChangeFor(const std::vector<Change>& records, uint32_t indexSum);
    static bool decode(const uint8_t* payload, size_t length, Change* change);
    // The whole records from the start of bytes; the bytes they take.
    static size_t wholeRecords(const std::vector<uint8_t>& bytes, std::vector<Change>* changes);
    // Whether a whole record starts anywhere after position at.
    static bool wholeRecordAfter(const std::vector<uint8_t>& bytes, size_t at);

    // Writes zeros from end up to the next multiple of kRoom, when the
    // file is not that long yet; not synced.
    bool zeroFill(uint64_t end);

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t allocated_ = 0; // bytes of the file: records, then zeros
    uint64_t baseSize_ = 0;
};
