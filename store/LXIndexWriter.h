// LXIndexWriter: the archive of a container's index, kept in memory between
// writes. The index is written whole after every change; re-storing an
// object only replaces numbers ("objects.pos.N", "objects.length.N",
// "meta.filesize"), whose eight bytes are patched in place, so saving an
// edited record does not re-encode ten thousand entries. Any other change
// re-encodes the tree, with the same bytes NSArchiver writes.
//
// Owned by one container and used under its lock.
#pragma once

#include "foundation/NSObject.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class LXManagedObject;
class NSDictionary;

class LXIndexWriter {
public:
    // Encodes the whole index. False when the tree holds a class this
    // writer does not encode; bytes() are then NSArchiver's, and nothing can
    // be patched until the next encode.
    bool encode(LXManagedObject* index);
    // The same as encode, only when patches cannot cover the next write.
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
    enum class Slot { None, Meta, Objects, Positions, Lengths };
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    bool encodeObject(NSObject* o, uint32_t depth);
    bool encodeDictionaryBody(const NSDictionary* d, uint32_t depth, Slot slot);
    void header(std::string_view className);
    void block(const void* bytes, uint32_t length);
    void number(double value);
    using Offsets = std::unordered_map<int32_t, uint32_t>;
    bool patch(const Offsets& offsets, int32_t id, double value);
    bool patchAt(uint32_t offset, double value);

    std::vector<uint8_t> out_;
    bool valid_ = false;
    // Where the eight bytes of each patchable number lie in out_, by
    // identifier (a map: identifiers only grow, and a damaged index may name
    // any of them).
    Offsets positions_;
    Offsets lengths_;
    uint32_t fileSize_ = kNone;
};
