// The outgoing queue: oldest first by numeric id, kept across restarts,
// unreadable entries dropped instead of blocking the queue.
#include "SyncTestSupport.h"

#include "store/LXContainer.h"
#include "sync/LXDeltaRepository.h"

#include <fstream>

using namespace synctest;

namespace {

// Checks the queue of outgoing deltas against real files in a temporary directory. Deltas carry a
// label, so a test can tell which one firstDelta() hands out before removeDelta() takes it away.
// open() makes a new repository object on the same name each time, so dropping one and opening
// another plays a restart. The two users are shared by the tests only as sender and addressee.
class DeltaRepositoryTest : public ::testing::Test {
protected:
    Ref<LXDeltaRepository> open() {
        return LXDeltaRepository::alloc()->initWithName(S(dir_ / "_deltas_"));
    }
    TempDir dir_;
    Ref<LXUser> from_ = user("Jan Novak/Sales/Acme-1-1");
    Ref<LXUser> to_ = user("Eva Dvorak/IT/Acme-2-2");
};

TEST_F(DeltaRepositoryTest, EmptyQueue) {
    Ref<LXDeltaRepository> queue = open();
    EXPECT_EQ(queue->count(), 0u);
    EXPECT_FALSE(queue->firstDelta());
}

TEST_F(DeltaRepositoryTest, OldestFirstByNumberNotByText) {
    Ref<LXDeltaRepository> queue = open();
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(queue->addDelta(delta("d" + std::to_string(i), from_, to_)));
    for (int i = 1; i <= 8; ++i) {
        // firstDelta() only looks: the entry stays queued until removeDelta(), so without the
        // removal each round would see "d1" again.
        Ref<LXDelta> first = queue->firstDelta();
        ASSERT_EQ(labelOf(first), "d" + std::to_string(i));
        ASSERT_TRUE(queue->removeDelta(first));
    }
    // Ids 9 and 10 are left: "10" sorts before "9" as text.
    EXPECT_EQ(queue->count(), 2u);
    EXPECT_EQ(labelOf(queue->firstDelta()), "d9");
}

TEST_F(DeltaRepositoryTest, RestartKeepsTheQueueInOrder) {
    {
        // The inner scope lets go of this repository before the next one opens the same files.
        Ref<LXDeltaRepository> queue = open();
        for (const char* label : {"a", "b", "c"})
            ASSERT_TRUE(queue->addDelta(delta(label, from_, to_)));
        ASSERT_TRUE(queue->removeDelta(queue->firstDelta()));
    }
    Ref<LXDeltaRepository> again = open();
    EXPECT_EQ(again->count(), 2u);
    Ref<LXDelta> first = again->firstDelta();
    EXPECT_EQ(labelOf(first), "b");
    // The addressee was rebuilt from the file and is another object than to_, so it is compared by
    // its fields.
    EXPECT_TRUE(first->addressee()->isEqual(to_));
}

TEST_F(DeltaRepositoryTest, RemovingADeltaAddedDirectly) {
    Ref<LXDeltaRepository> queue = open();
    Ref<LXDelta> a = delta("a", from_, to_);
    ASSERT_TRUE(queue->addDelta(a));
    ASSERT_TRUE(queue->addDelta(delta("b", from_, to_)));
    // This is the object handed to addDelta(), not one obtained from firstDelta(); the queue has
    // to find its entry all the same.
    EXPECT_TRUE(queue->removeDelta(a));
    EXPECT_EQ(queue->count(), 1u);
    EXPECT_EQ(labelOf(queue->firstDelta()), "b");
}

TEST_F(DeltaRepositoryTest, UnreadableEntryIsDroppedWithALogLine) {
    {
        Ref<LXDeltaRepository> queue = open();
        ASSERT_TRUE(queue->addDelta(delta("a", from_, to_)));
        ASSERT_TRUE(queue->addDelta(delta("b", from_, to_)));
    }
    // Damage the first entry (it starts the data file).
    {
        // Opening for both reading and writing keeps the existing contents; out alone would empty
        // the file. The 16 bytes then replace the start of entry 1 without changing the file's
        // length.
        std::fstream data(dir_ / "_deltas_.qcd", std::ios::in | std::ios::out | std::ios::binary);
        std::string junk(16, '\x5A');
        data.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Ref<LXDeltaRepository> queue = open();
    // Capturing starts only now because the damage is noticed when firstDelta() reads the entry,
    // not when the repository is opened.
    testing::internal::CaptureStdout();
    Ref<LXDelta> first = queue->firstDelta();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(labelOf(first), "b");
    EXPECT_NE(log.find("queued delta 1 cannot be read; dropped"), std::string::npos) << log;
    // Two entries were queued and nothing was removed by hand, so the count of 1 comes from the
    // drop alone.
    EXPECT_EQ(queue->count(), 1u);
    EXPECT_EQ(open()->count(), 1u); // for good
}

} // namespace
