/*
 * Checks that one pool calls each piece index once per run, even while several threads use it
 * together, and that two pieces really overlap. Counters and flags are asserted after the runs
 * have returned or the callers were joined, so no piece is still writing.
 */
#include "foundation/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPool, RunsEveryPieceOnceAlsoForSeveralCallersAtOnce) {
    for (size_t threads : {0u, 1u, 3u}) {
        WorkerPool pool(threads);
        // The calling thread counts too, so a pool with zero threads still has a parallelism of 1.
        EXPECT_EQ(pool.parallelism(), threads + 1);
        constexpr size_t kCallers = 4, kPieces = 37, kRounds = 20;
        // Callers own separate slots: piece 5 of caller 2 counts at 2 * 37 + 5 = 79.
        std::vector<std::atomic<int>> runs(kCallers * kPieces);
        std::vector<std::thread> callers;
        for (size_t c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                for (size_t round = 0; round < kRounds; ++round)
                    pool.run(kPieces, [&](size_t piece) { ++runs[c * kPieces + piece]; });
            });
        for (std::thread& t : callers)
            t.join();
        for (size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i].load(), static_cast<int>(kRounds)) << threads << " threads, " << i;
        pool.run(0, [](size_t) { ADD_FAILURE() << "no pieces, no calls"; });
    }
}

TEST(WorkerPool, PiecesRunAtTheSameTime) {
    // Two pieces that each wait for the other: only a pool that runs them
    // at once lets both finish (a generous way out fails instead of hanging).
    WorkerPool pool(1);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool met = true;
    pool.run(2, [&](size_t) {
        std::unique_lock<std::mutex> hold(m);
        ++arrived;
        cv.notify_all();
        // Waiting releases the mutex, which lets the other piece in.
        if (!cv.wait_for(hold, std::chrono::seconds(30), [&] { return arrived == 2; })) met = false;
    });
    EXPECT_TRUE(met);
}

} // namespace
