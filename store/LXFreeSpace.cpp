/*
 * Keeps the used extents in a multimap ordered by start and, beside it, a treap of the gaps
 * between them, so that a fit is found by one descent. add and remove touch the gap before the
 * changed extent and the one before its successor. Both depend on gapsValid_, which a shared start
 * clears; the next firstFit then rebuilds the treap from the extents. The treap's links are
 * indices into nodes_, and freeNodes_ holds the slots to use again.
 */
#include "store/LXFreeSpace.h"

#include <algorithm>

void LXFreeSpace::clear() {
    extents_.clear();
    sharedStarts_ = 0;
    gapsValid_ = true;
    nodes_.clear();
    freeNodes_.clear();
    root_ = -1;
}

void LXFreeSpace::add(int64_t start, int64_t length) {
    // Counted before the insert, so sharedStarts_ is the number of extents beyond the first at
    // their start: three at 100 count 2.
    if (extents_.count(start)) {
        ++sharedStarts_;
        gapsValid_ = false;
    }
    auto it = extents_.emplace(start, length);
    if (!gapsValid_) return;
    // A new extent changes two gaps at most: with [0, 10) and [50, 60) held, adding (20, 10)
    // stores (10, 10) under 20 and shrinks the gap under 50 from (10, 40) to (30, 20).
    refreshGapBefore(it);
    if (std::next(it) != extents_.end()) refreshGapBefore(std::next(it));
}

void LXFreeSpace::remove(int64_t start, int64_t length) {
    auto [first, last] = extents_.equal_range(start);
    for (auto it = first; it != last; ++it) {
        if (it->second != length) continue;
        bool shared = std::next(first) != last;
        auto next = extents_.erase(it);
        if (shared) {
            --sharedStarts_;
            gapsValid_ = false; // rebuilt once the starts are distinct again
        } else if (gapsValid_) {
            // The gap lost its key with the extent; the successor's gap now reaches back to the
            // previous extent's end.
            eraseGap(start);
            if (next != extents_.end()) refreshGapBefore(next);
        }
        return;
    }
}

void LXFreeSpace::refreshGapBefore(Extents::iterator it) {
    int64_t cursor = it == extents_.begin() ? 0 : std::prev(it)->first + std::prev(it)->second;
    // Touching or overlapping extents leave no gap, and one stored earlier under this start has to
    // go.
    if (cursor < it->first)
        insertGap(it->first, cursor, it->first - cursor);
    else
        eraseGap(it->first);
}

void LXFreeSpace::rebuildGaps() {
    nodes_.clear();
    freeNodes_.clear();
    root_ = -1;
    for (auto it = extents_.begin(); it != extents_.end(); ++it)
        refreshGapBefore(it);
    gapsValid_ = true;
}

std::vector<LXFreeBlock> LXFreeSpace::blocks() const {
    std::vector<LXFreeBlock> out;
    int64_t cursor = 0;
    for (const auto& [start, length] : extents_) {
        if (cursor < start) out.push_back({cursor, start - cursor});
        cursor = start + length;
    }
    out.push_back({cursor, kTailLength});
    return out;
}

int64_t LXFreeSpace::firstFit(int64_t n) {
    if (!gapsValid_) rebuildGaps();
    // Leftmost gap of at least n: go left while the left subtree has one.
    for (int32_t at = root_; at >= 0 && nodes_[at].maxLength >= n;) {
        const Node& node = nodes_[at];
        // The loop condition promises a fit in this subtree, so when neither the left side nor the
        // node has one, the right side does.
        if (maxOf(node.left) >= n)
            at = node.left;
        else if (node.length >= n)
            return node.position;
        else
            at = node.right;
    }
    int64_t tail = extents_.empty() ? 0 : extents_.rbegin()->first + extents_.rbegin()->second;
    return n <= kTailLength ? tail : -1;
}

std::vector<LXFreeBlock> LXFreeSpace::blocksOf(std::vector<LXExtent> extents) {
    // Stability decides the result for a shared start: (10, 5) then (10, 20) leaves the cursor at
    // 30, the other order at 15.
    std::stable_sort(extents.begin(), extents.end(),
                     [](const LXExtent& a, const LXExtent& b) { return a.start < b.start; });
    std::vector<LXFreeBlock> out;
    int64_t cursor = 0;
    for (const LXExtent& e : extents) {
        if (cursor < e.start) out.push_back({cursor, e.start - cursor});
        cursor = e.start + e.length;
    }
    out.push_back({cursor, kTailLength});
    return out;
}

int64_t LXFreeSpace::firstFitIn(const std::vector<LXFreeBlock>& blocks, int64_t n) {
    for (const LXFreeBlock& b : blocks)
        if (b.length >= n) return b.position;
    return -1;
}

// ---- the gap tree ----

int32_t LXFreeSpace::newNode(int64_t key, int64_t position, int64_t length) {
    // xorshift: the priorities only need to look random to keep it balanced.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    Node node{key, position, length, length, seed_};
    if (!freeNodes_.empty()) {
        int32_t n = freeNodes_.back();
        freeNodes_.pop_back();
        // Assigning the whole node also resets the old links to -1.
        nodes_[n] = node;
        return n;
    }
    nodes_.push_back(node);
    return static_cast<int32_t>(nodes_.size() - 1);
}

void LXFreeSpace::update(int32_t n) {
    Node& node = nodes_[n];
    node.maxLength = std::max({node.length, maxOf(node.left), maxOf(node.right)});
}

// less: the keys below key; rest: the others.
void LXFreeSpace::split(int32_t n, int64_t key, int32_t* less, int32_t* rest) {
    if (n < 0) {
        *less = *rest = -1;
        return;
    }
    if (nodes_[n].key < key) {
        int32_t right;
        split(nodes_[n].right, key, &right, rest);
        nodes_[n].right = right;
        *less = n;
    } else {
        int32_t left;
        split(nodes_[n].left, key, less, &left);
        nodes_[n].left = left;
        *rest = n;
    }
    update(n);
}

// Requires the keys in a to lie below those in b; the higher priority becomes the root, which
// keeps the heap order.
int32_t LXFreeSpace::merge(int32_t a, int32_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    if (nodes_[a].priority > nodes_[b].priority) {
        nodes_[a].right = merge(nodes_[a].right, b);
        update(a);
        return a;
    }
    nodes_[b].left = merge(a, nodes_[b].left);
    update(b);
    return b;
}

void LXFreeSpace::insertGap(int64_t key, int64_t position, int64_t length) {
    eraseGap(key);
    int32_t less, rest;
    split(root_, key, &less, &rest);
    root_ = merge(merge(less, newNode(key, position, length)), rest);
}

void LXFreeSpace::eraseGap(int64_t key) {
    int32_t less, rest, match, greater;
    split(root_, key, &less, &rest);
    // Cutting again at key + 1 isolates the one node: from 10, 20, 30, erasing 20 leaves 10 and 30
    // to merge.
    split(rest, key + 1, &match, &greater);
    if (match >= 0) freeNodes_.push_back(match); // keys are unique: one node
    root_ = merge(less, greater);
}
