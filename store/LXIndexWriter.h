// LXIndexWriter: the archive of a container's index, kept in memory between
// writes. The bytes are NSArchiver's; while encoding, the writer notes where
// the numbers of "objects.pos." + id, "objects.length." + id and
// "meta.filesize" went, so that later changes of only those numbers are
// patched into the bytes in place instead of encoding the whole tree again.
//
// Owned by one container and used under its lock.
#pragma once

#include "foundation/NSArchiver.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

class LXManagedObject;

class LXIndexWriter : private NSArchiver::EntryListener {
public:
    // Encodes the whole index. False when the archiver refuses the tree;
    // bytes() are then empty and nothing can be patched.
    bool encode(LXManagedObject* index);
    // Forces the next write to encode again.
    void invalidate() { valid_ = false; }
    bool valid() const { return valid_; }

    // Sets the number stored under "objects.pos." + id, "objects.length." +
    // id or "meta.filesize"; false when that number was not encoded as one
    // (the caller then re-encodes).
    bool patchPosition(int32_t id, double value) { return patch(positions_, id, value); }
    bool patchLength(int32_t id, double value) { return patch(lengths_, id, value); }
    bool patchFileSize(double value) { return patchAt(fileSize_, value); }

    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    using Offsets = std::unordered_map<int32_t, size_t>;
    static constexpr size_t kNone = SIZE_MAX;

    void entryStarts(NSObject* object, uint32_t depth, size_t entryOffset) override;
    bool patch(const Offsets& offsets, int32_t id, double value);
    bool patchAt(size_t offset, double value);

    std::vector<uint8_t> out_;
    bool valid_ = false;
    // Where the eight bytes of each patchable number lie in out_, by
    // identifier (a map: identifiers only grow, and a damaged index may name
    // any of them).
    Offsets positions_;
    Offsets lengths_;
    size_t fileSize_ = kNone;

    // While encoding: the levels whose numbers are noted, the entry open at
    // each depth, how many entries its body has had, and the last key.
    NSObject* meta_ = nullptr;
    NSObject* pos_ = nullptr;
    NSObject* length_ = nullptr;
    struct Open {
        NSObject* object;
        uint32_t children;
        int64_t key; // identifier of the last key entry; -1 for another text
        bool fileSizeKey;
    };
    std::vector<Open> open_;
};
