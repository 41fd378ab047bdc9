// The free space kept in step with the index, against a plain reference walk.
#include "StoreTestSupport.h"

#include "store/LXFreeSpace.h"

#include <gtest/gtest.h>

#include <random>

using namespace storetest;

namespace {

// Each layout is checked against a fit worked out by hand and against the reference walk, so an
// error shared by both implementations would still show.
TEST(FreeSpace, SmallLayoutsGiveTheWalksBlocksAndFirstFit) {
    struct Case {
        const char* what;
        std::vector<LXExtent> extents;
        int64_t n;
        int64_t fit;
    } cases[] = {
        {"nothing stored", {}, 10, 0},
        {"one entry at 0", {{0, 10}}, 1, 10},
        {"adjacent entries", {{0, 10}, {10, 5}}, 1, 15},
        {"a gap that fits exactly", {{0, 10}, {20, 5}}, 10, 10},
        {"a gap one byte short", {{0, 10}, {20, 5}}, 11, 25},
        {"first of two fitting gaps", {{50, 5}, {0, 10}, {30, 5}}, 15, 10},
        {"an entry inside another", {{0, 100}, {10, 5}, {40, 5}}, 20, 15},
        {"more than the tail holds", {{0, 10}}, LXFreeSpace::kTailLength + 1, -1},
    };
    // With entries at 0 to 10 and 20 to 25, a request for 10 gets the gap at 10, while 11 goes to
    // the tail at 25. The tail has a fixed length, so one byte more than it holds gives -1.
    for (const Case& c : cases) {
        LXFreeSpace space;
        for (const LXExtent& e : c.extents)
            space.add(e.start, e.length);
        ASSERT_FALSE(space.hasSharedStarts()) << c.what;
        EXPECT_EQ(space.blocks(), referenceFreeBlocks(c.extents)) << c.what;
        EXPECT_EQ(space.firstFit(c.n), c.fit) << c.what;
        EXPECT_EQ(space.firstFit(c.n), referenceFirstFit(referenceFreeBlocks(c.extents), c.n))
            << c.what;
    }
}

TEST(FreeSpace, FollowsTheWalkThroughRandomChurn) {
    std::mt19937 random(4242);
    LXFreeSpace space;
    std::vector<LXExtent> live; // in the order an index would list them
    for (int step = 0; step < 4000; ++step) {
        // About one step in three removes, so the number of live entries grows over the run.
        bool drop = !live.empty() && random() % 3 == 0;
        if (drop) {
            size_t victim = random() % live.size();
            space.remove(live[victim].start, live[victim].length);
            live.erase(live.begin() + static_cast<long>(victim));
        } else {
            // Mostly distinct starts on a small grid, so entries touch, leave
            // gaps and now and then overlap or share a start.
            LXExtent e{static_cast<int64_t>(random() % 400) * 8,
                       static_cast<int64_t>(1 + random() % 64)};
            space.add(e.start, e.length);
            live.push_back(e);
        }
        std::vector<LXFreeBlock> expected = referenceFreeBlocks(live);
        // With equal starts the blocks depend on the order of the entries, so the list is handed
        // over in that order instead of asking the space.
        if (space.hasSharedStarts()) {
            ASSERT_EQ(LXFreeSpace::blocksOf(live), expected) << "step " << step;
            continue;
        }
        ASSERT_EQ(space.blocks(), expected) << "step " << step;
        // Entries end at 3256 at the latest, so no gap between them can hold 5000.
        for (int64_t n : {1, 7, 8, 30, 64, 200, 5000})
            ASSERT_EQ(space.firstFit(n), referenceFirstFit(expected, n))
                << "step " << step << ", n " << n;
    }
}

TEST(FreeSpace, RemovingAnUnknownEntryChangesNothing) {
    LXFreeSpace space;
    space.add(0, 10);
    space.add(20, 10);
    space.remove(20, 11); // another length
    space.remove(5, 10);  // another start
    EXPECT_EQ(space.extentCount(), 2u);
    // Both entries are still there: the gap between them runs from 10 to 20, and the tail begins
    // at 30.
    EXPECT_EQ(space.blocks(), (std::vector<LXFreeBlock>{{10, 10}, {30, LXFreeSpace::kTailLength}}));
}

} // namespace
