// ObjectArena: the storage of the objects a load makes, cut from big blocks
// instead of one heap allocation each.
//
// Loading a container makes several small objects per record on each
// loading thread, and they are freed together later, often on another
// thread. Inside a Scope, NSObject's allocations (and the tables of
// dictionaries) on that thread are cut from the thread's current block by
// moving a pointer. A block counts what was cut from it and goes back to
// the heap when the last of it is freed, on whichever thread, once its
// thread has moved on to another block (or ended). So an object lives
// exactly as long as its references say, and its block at least as long;
// the price is that a block stays whole while anything in it lives.
// Outside a Scope everything comes from the heap one by one, as before.
// At start-up it also tunes the process's heap once (mallopt): freed memory
// up to 64 MiB is kept for the next load instead of being given back and
// grown again page by page, and blocks come from the heap, not from maps of
// their own.
//
// Any thread; a Scope belongs to the thread that made it and may nest.
#pragma once

#include <cstddef>
#include <cstdint>

class ObjectArena {
public:
    static constexpr size_t kBlockSize = 256 * 1024;
    // Of every piece; classes of the object model need no more (checked
    // where they are defined).
    static constexpr size_t kAlignment = 8;

    // size bytes, kAlignment-aligned: from the thread's block inside a Scope,
    // from the heap outside one. Never null (out of memory aborts, as new
    // does).
    static void* allocate(size_t size);
    // Gives back what allocate returned, from any thread; null is ignored.
    static void free(void* p) noexcept;
    // Whether p was cut from a block.
    static bool isInBlock(const void* p);
    // Blocks not yet given back, in the whole process.
    static size_t liveBlocks();

    // While one lives, the calling thread's allocations come from blocks.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    // While one lives, the calling thread's allocations come from the heap
    // even inside a Scope: for objects kept for long (a cache's entries),
    // which would hold a whole block.
    class Outside {
    public:
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        uint32_t saved_;
    };
};

// For standard containers inside classes of the object model whose tables
// should sit beside their objects.
template <class T> struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() = default;
    template <class U> ArenaAllocator(const ArenaAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(ObjectArena::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ObjectArena::free(p); }
    template <class U> bool operator==(const ArenaAllocator<U>&) const { return true; }
};
