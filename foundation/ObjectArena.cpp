#include "foundation/ObjectArena.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QEL_ARENA_CHECKED 1
#endif

namespace {

// Every piece, from a block or the heap, starts with its block (null for
// the heap). Checked builds also keep the piece's size there, so a freed
// piece is poisoned: pieces are never cut twice, so any later use of one
// is reported as the heap's would be.
#if QEL_ARENA_CHECKED
constexpr size_t kHeader = 2 * sizeof(void*);
#else
constexpr size_t kHeader = sizeof(void*);
static_assert(kHeader == ObjectArena::kAlignment);
#endif
static_assert(kHeader % ObjectArena::kAlignment == 0);
// Pieces larger than this come from the heap: they would waste a block.
constexpr size_t kLargest = ObjectArena::kBlockSize / 16;
// Added to a block's count while its thread still cuts from it, so that
// frees meanwhile never bring the count to zero.
constexpr int64_t kCutting = int64_t{1} << 62;

struct alignas(16) Block {
    // kCutting plus pieces cut minus pieces freed; the thread that cuts
    // adds its pieces only when it moves on.
    std::atomic<int64_t> live{kCutting};
};
static_assert(sizeof(Block) % 16 == 0);

std::atomic<size_t> blocksAlive{0};

void giveBack(Block* block) {
    block->~Block();
    ::free(block);
    blocksAlive.fetch_sub(1, std::memory_order_relaxed);
}

Block*& blockOf(void* piece) {
    return *static_cast<Block**>(piece);
}

// The calling thread's block and where the next piece goes.
struct Cutting {
    char* next = nullptr;
    char* end = nullptr;
    Block* block = nullptr;
    int64_t cut = 0;
    uint32_t depth = 0;

    ~Cutting() { moveOn(); }

    void moveOn() {
        if (!block) return;
        Block* done = block;
        int64_t pieces = cut;
        block = nullptr;
        next = end = nullptr;
        cut = 0;
        if (done->live.fetch_sub(kCutting - pieces, std::memory_order_acq_rel) ==
            kCutting - pieces)
            giveBack(done);
    }

    void startBlock() {
        void* memory = ::malloc(ObjectArena::kBlockSize);
        if (!memory) abort();
        block = new (memory) Block();
        blocksAlive.fetch_add(1, std::memory_order_relaxed);
        next = static_cast<char*>(memory) + sizeof(Block);
        end = static_cast<char*>(memory) + ObjectArena::kBlockSize;
    }
};

thread_local Cutting cutting;

// Once at start-up, for the whole process. Without it glibc gives a thread's
// heap back after each large free and grows it again page by page on the
// next load (an mprotect per step, every thread waiting for the process's
// memory map lock), and it serves blocks with a map of their own each.
// Freed memory up to kKeep is kept for the next load instead.
constexpr int kKeep = 64 << 20;
[[maybe_unused]] const bool heapTuned = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, kKeep);
    mallopt(M_TOP_PAD, 16 << 20);
    return true;
}();

void* fromHeap(size_t size) {
    void* piece = ::malloc(size + kHeader);
    if (!piece) abort();
    blockOf(piece) = nullptr;
    return static_cast<char*>(piece) + kHeader;
}

} // namespace

void* ObjectArena::allocate(size_t size) {
    Cutting& c = cutting;
    if (c.depth == 0 || size > kLargest) return fromHeap(size);
    size_t n = (size + kHeader + kAlignment - 1) & ~(kAlignment - 1);
    if (static_cast<size_t>(c.end - c.next) < n) {
        c.moveOn();
        c.startBlock();
    }
    char* piece = c.next;
    c.next += n;
    ++c.cut;
    blockOf(piece) = c.block;
#if QEL_ARENA_CHECKED
    reinterpret_cast<size_t*>(piece)[1] = size;
#endif
    return piece + kHeader;
}

void ObjectArena::free(void* p) noexcept {
    if (!p) return;
    void* piece = static_cast<char*>(p) - kHeader;
    Block* block = blockOf(piece);
    if (!block) {
        ::free(piece);
        return;
    }
#if QEL_ARENA_CHECKED
    ASAN_POISON_MEMORY_REGION(p, reinterpret_cast<size_t*>(piece)[1]);
#endif
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) giveBack(block);
}

bool ObjectArena::isInBlock(const void* p) {
    return p && *reinterpret_cast<Block* const*>(static_cast<const char*>(p) - kHeader);
}

size_t ObjectArena::liveBlocks() {
    return blocksAlive.load(std::memory_order_relaxed);
}

ObjectArena::Scope::Scope() {
    ++cutting.depth;
}

ObjectArena::Scope::~Scope() {
    // The block stays the thread's: the next load goes on filling it.
    --cutting.depth;
}

ObjectArena::Outside::Outside() : saved_(cutting.depth) {
    cutting.depth = 0;
}

ObjectArena::Outside::~Outside() {
    cutting.depth = saved_;
}
