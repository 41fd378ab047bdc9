/*
 * Checks where the arena places objects: in shared blocks while a scope is open, on the heap
 * otherwise. The lifetimes of the Scope and Outside guards choose the source, and isInBlock and
 * liveBlocks report the outcome. Objects may outlive the scope and the thread that made them, and
 * a block goes away with the last object in it.
 */
#include "foundation/ObjectArena.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ObjectArena, ObjectsComeFromBlocksOnlyInsideAScope) {
    enum class Around { Nothing, Scope, NestedScopes, OutsideInScope, AfterScope };
    struct Case {
        Around around;
        bool inBlock;
    } cases[] = {
        {Around::Nothing, false},      {Around::Scope, true},      {Around::NestedScopes, true},
        {Around::OutsideInScope, false}, {Around::AfterScope, false},
    };
    for (const Case& c : cases) {
        // Optionals let each case open just the guards it needs. They are destroyed in reverse
        // order of declaration, so outside and inner close before outer.
        std::optional<ObjectArena::Scope> outer, inner;
        std::optional<ObjectArena::Outside> outside;
        if (c.around != Around::Nothing) outer.emplace();
        if (c.around == Around::NestedScopes) inner.emplace();
        if (c.around == Around::OutsideInScope) outside.emplace();
        // Closes the scope before anything is made, to show that allocation then returns to the
        // heap.
        if (c.around == Around::AfterScope) outer.reset();
        Ref<NSMutableDictionary> d = NSDictionary::dictionary();
        d->setObject_forKey(NSNumber::numberWithInt(7), NSString::stringWithUTF8String("seven"));
        EXPECT_EQ(ObjectArena::isInBlock(d.get()), c.inBlock) << static_cast<int>(c.around);
        auto* seven = as<NSNumber>(d->objectForStringKey("seven"));
        ASSERT_NE(seven, nullptr);
        EXPECT_EQ(seven->intValue(), 7);
    }
}

TEST(ObjectArena, ObjectsKeptForGoodStayOutOfBlocks) {
    ObjectArena::Scope scope;
    // Made first here, inside a scope: a block would be held for good.
    EXPECT_FALSE(ObjectArena::isInBlock(NSSTR("a constant first used inside a scope")));
    EXPECT_FALSE(ObjectArena::isInBlock(NSNull::null()));
}

TEST(ObjectArena, ABlockLivesUntilItsLastObjectIsFreedOnAnyThread) {
    // A baseline, because objects made elsewhere in the process may still hold blocks.
    size_t before = ObjectArena::liveBlocks();
    // Made on a thread that ends, freed here: enough for several blocks.
    std::vector<Ref<NSString>> made;
    std::thread loader([&] {
        ObjectArena::Scope scope;
        for (int i = 0; i < 20000; ++i)
            made.push_back(NSString::stringWithStdString("text number " + std::to_string(i)));
    });
    loader.join();
    ASSERT_TRUE(ObjectArena::isInBlock(made.front().get()));
    // Asks for at least two new blocks. With one alone, the checks below could not show that the
    // others are freed while the first stays.
    EXPECT_GT(ObjectArena::liveBlocks(), before + 1);

    // The first object alone keeps its block, and stays whole.
    Ref<NSString> kept = made.front();
    // Releases 19999 of the 20000 strings; kept holds the remaining one.
    made.clear();
    EXPECT_EQ(ObjectArena::liveBlocks(), before + 1);
    EXPECT_EQ(kept->stdString(), "text number 0");
    EXPECT_TRUE(kept->isEqual(NSString::stringWithUTF8String("text number 0")));
    kept = nullptr;
    EXPECT_EQ(ObjectArena::liveBlocks(), before);
}

TEST(ObjectArena, LargePiecesComeFromTheHeap) {
    ObjectArena::Scope scope;
    void* small = ObjectArena::allocate(64);
    // A request as big as a whole block goes to the heap even though a scope is open.
    void* large = ObjectArena::allocate(ObjectArena::kBlockSize);
    EXPECT_TRUE(ObjectArena::isInBlock(small));
    EXPECT_FALSE(ObjectArena::isInBlock(large));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % ObjectArena::kAlignment, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % ObjectArena::kAlignment, 0u);
    // The same call takes back both kinds of piece, so a caller need not remember the source.
    ObjectArena::free(small);
    ObjectArena::free(large);
}

#if defined(__SANITIZE_ADDRESS__)
// Checked builds see a use after release inside a live block as they see
// one on the heap.
TEST(ObjectArenaDeathTest, AFreedPieceIsPoisoned) {
    // The volatile pointer keeps the compiler from dropping the last read, which is the access
    // that must end the child process.
    EXPECT_DEATH(
        {
            ObjectArena::Scope scope;
            auto* piece = static_cast<volatile char*>(ObjectArena::allocate(32));
            piece[0] = 1;
            ObjectArena::free(const_cast<char*>(piece));
            (void)piece[0];
        },
        "use-after-poison");
}
#endif

} // namespace
