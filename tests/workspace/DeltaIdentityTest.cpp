// The identity of deltas: the sender's origin and sequences that a restart
// never hands out again, and the receiver's durable, bounded memory of what
// it has taken.
#include "WorkspaceTestSupport.h"

#include "foundation/NSNumber.h"
#include "workspace/Q3AppliedDeltas.h"
#include "workspace/Q3DeltaOrigin.h"

#include <filesystem>

using namespace wstest;

namespace {

class DeltaIdentityTest : public WorkspaceFixture {};

// Returns the origin text with its sequence. EXPECT is used because ASSERT cannot leave a function
// that returns a value; if no text was set, the origin comes back as "".
std::pair<std::string, int64_t> next(Q3DeltaOrigin* origin) {
    Ref<NSString> text;
    int64_t sequence = 0;
    EXPECT_TRUE(origin->nextIdentity(&text, &sequence).ok());
    return {text ? text->stdString() : "", sequence};
}

TEST_F(DeltaIdentityTest, ARestartNeverReusesASequenceAndACopyMakesItsOwnOrigin) {
    std::pair<std::string, int64_t> first, second, third;
    {
        // The inner scope releases the object before the next one is made, as the end of a process
        // would.
        Ref<Q3DeltaOrigin> origin = Q3DeltaOrigin::alloc()->init();
        first = next(origin);
        second = next(origin);
    }
    EXPECT_EQ(first.first.size(), 32u);
    EXPECT_EQ(second.first, first.first);
    // Within one life of the object the numbers follow each other without a gap.
    EXPECT_EQ(second.second, first.second + 1);
    {
        // A new process on the same installation: same origin, later numbers.
        Ref<Q3DeltaOrigin> origin = Q3DeltaOrigin::alloc()->init();
        third = next(origin);
    }
    EXPECT_EQ(third.first, first.first);
    // Just a higher number is required, not the next one, so a restart may skip numbers.
    EXPECT_GT(third.second, second.second);

    // The same files in another directory speak as another installation.
    std::filesystem::path copy = std::filesystem::current_path() / "copy";
    // Copied while no origin object is alive, so no object is using the files. Those of the three
    // that do not exist are skipped.
    std::filesystem::create_directory(copy);
    for (const char* ext : {".qci", ".qcd", ".qcj"})
        if (std::filesystem::exists(std::string("_origin_") + ext))
            std::filesystem::copy_file(std::string("_origin_") + ext,
                                       copy / (std::string("_origin_") + ext));
    std::filesystem::path back = std::filesystem::current_path();
    // The origin is created without a path and works in the current directory, so changing
    // directory is what makes it use the copy.
    std::filesystem::current_path(copy);
    std::pair<std::string, int64_t> copied;
    {
        Ref<Q3DeltaOrigin> origin = Q3DeltaOrigin::alloc()->init();
        copied = next(origin);
    }
    // Put back before the checks, so the rest of the test and the teardown run in the original
    // directory.
    std::filesystem::current_path(back);
    EXPECT_EQ(copied.first.size(), 32u);
    EXPECT_NE(copied.first, first.first);
}

// Only the highest number is kept per origin, so 3 from "a" covers 1 and 2 as well. Marking 2
// afterwards succeeds and leaves 3 in place, and 4 still counts as new.
TEST_F(DeltaIdentityTest, TheHighestSequenceTakenIsKeptPerOriginDurablyAndBounded) {
    {
        Ref<Q3AppliedDeltas> applied = Q3AppliedDeltas::alloc()->init();
        EXPECT_FALSE(applied->hasTaken(S("a"), 1));
        ASSERT_TRUE(applied->markTaken(S("a"), 3).ok());
        ASSERT_TRUE(applied->markTaken(S("a"), 2).ok()); // never lowers
        ASSERT_TRUE(applied->markTaken(S("b"), 1).ok());
    }
    // A second object without any marks of its own, so its answers come from what the first one
    // stored.
    Ref<Q3AppliedDeltas> applied = Q3AppliedDeltas::alloc()->init();
    EXPECT_EQ(applied->highestFrom(S("a")), 3);
    EXPECT_TRUE(applied->hasTaken(S("a"), 2));
    EXPECT_FALSE(applied->hasTaken(S("a"), 4));
    EXPECT_TRUE(applied->hasTaken(S("b"), 1));
    EXPECT_FALSE(applied->hasTaken(S("c"), 1));
}

TEST_F(DeltaIdentityTest, BeyondTheBoundTheOriginSilentForLongestIsForgotten) {
    {
        // With a limit of 2, "old" and "busy" fill the memory.
        Ref<Q3AppliedDeltas> applied =
            Q3AppliedDeltas::alloc()->initWithName_limit(S("_small_"), 2);
        ASSERT_TRUE(applied->markTaken(S("old"), 1).ok());
        ASSERT_TRUE(applied->markTaken(S("busy"), 1).ok());
        ASSERT_TRUE(applied->markTaken(S("old"), 2).ok()); // heard again: now "busy" is oldest
        // The third origin exceeds the limit, so "busy" has to go. Ordering by first arrival would
        // drop "old" instead.
        ASSERT_TRUE(applied->markTaken(S("new"), 1).ok());
        EXPECT_TRUE(applied->hasTaken(S("old"), 2));
        EXPECT_TRUE(applied->hasTaken(S("new"), 1));
        EXPECT_FALSE(applied->hasTaken(S("busy"), 1));
    }
    // What was forgotten stays forgotten after a restart.
    Ref<Q3AppliedDeltas> again = Q3AppliedDeltas::alloc()->initWithName_limit(S("_small_"), 2);
    EXPECT_FALSE(again->hasTaken(S("busy"), 1));
    // The origin that was kept still has its highest number, 2, and not the 1 it was first marked
    // with.
    EXPECT_EQ(again->highestFrom(S("old")), 2);
}

} // namespace
