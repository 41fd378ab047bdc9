// LXFreeSpace: the free blocks of one container's data file, kept in step
// with the index so that choosing a position is a lookup, not a sort of
// every entry.
//
// What it holds and what always holds for it:
//  - extents_: every recorded entry [start, start + length), as the index
//    lists them (a damaged index may make them overlap or share a start).
//  - Free blocks are defined by walking the extents ordered by start (a
//    stable order: extents sharing a start keep the index's key order) with
//    a cursor starting at 0: a start beyond the cursor leaves the gap
//    (cursor, start - cursor); the cursor then becomes that extent's end.
//    Last comes the tail block (cursor, kTailLength).
//  - While no two extents share a start, gaps_ holds exactly the gaps of
//    that walk, each under the start of the extent that follows it, in a
//    tree ordered by that start where every node knows the largest length
//    below it: first fit is one descent, O(log n), with the walk's choice.
//  - Extents sharing a start (only a hand-made or damaged index has them)
//    need the index's key order, which only the caller knows: then
//    hasSharedStarts() and the caller uses blocksOf().
//
// Owned by one container and used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct LXFreeBlock {
    int64_t position;
    int64_t length;
    bool operator==(const LXFreeBlock&) const = default;
};

struct LXExtent {
    int64_t start;
    int64_t length;
};

class LXFreeSpace {
public:
    // The length of the tail block: unbounded.
    static constexpr int64_t kTailLength = 0x7FFFFFFF;

    void clear();
    // Records an entry.
    void add(int64_t start, int64_t length);
    // Forgets one entry of exactly that start and length; nothing when
    // there is none.
    void remove(int64_t start, int64_t length);
    size_t extentCount() const { return extents_.size(); }

    bool hasSharedStarts() const { return sharedStarts_ != 0; }
    // The free blocks, ascending, then the tail block. Only without shared
    // starts.
    std::vector<LXFreeBlock> blocks() const;
    // The position of the first free block of at least n bytes, or -1 when
    // even the tail cannot take n. Only without shared starts.
    int64_t firstFit(int64_t n);

    // The walk over extents given in the index's key order, sorted stably.
    static std::vector<LXFreeBlock> blocksOf(std::vector<LXExtent> extentsInKeyOrder);
    // First fit over such a list; -1 when nothing fits.
    static int64_t firstFitIn(const std::vector<LXFreeBlock>& blocks, int64_t n);

private:
    using Extents = std::multimap<int64_t, int64_t>;
    void refreshGapBefore(Extents::iterator it);
    void rebuildGaps();

    // The gaps, as a treap keyed by the start of the following extent.
    struct Node {
        int64_t key;
        int64_t position;
        int64_t length;
        int64_t maxLength; // of the subtree
        uint32_t priority;
        int32_t left = -1;
        int32_t right = -1;
    };
    int32_t newNode(int64_t key, int64_t position, int64_t length);
    void update(int32_t n);
    void split(int32_t n, int64_t key, int32_t* less, int32_t* rest);
    int32_t merge(int32_t a, int32_t b);
    void insertGap(int64_t key, int64_t position, int64_t length);
    void eraseGap(int64_t key);
    int64_t maxOf(int32_t n) const { return n < 0 ? -1 : nodes_[n].maxLength; }

    Extents extents_;
    size_t sharedStarts_ = 0;
    bool gapsValid_ = true;
    std::vector<Node> nodes_;
    std::vector<int32_t> freeNodes_;
    int32_t root_ = -1;
    uint32_t seed_ = 2463534242u;
};
