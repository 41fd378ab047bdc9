// WorkerPool: a few threads kept for work that splits into independent
// pieces (decoding a large load of records), so that splitting costs no
// thread start and each thread's memory stays warm between loads.
//
// Rules: run() returns once every piece has run. The calling thread runs
// pieces too, so a run finishes even while other runs keep the pool's
// threads busy. Pieces must not throw and must not call run() themselves.
// The threads start on first use and live as long as the process. Any
// thread may call run(), also several at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // The process's pool, of Settings::loadThreads() threads.
    static WorkerPool& shared();

    explicit WorkerPool(size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // How many threads run pieces at once: the pool's and the caller.
    size_t parallelism() const { return threads_ + 1; }
    // Runs work(0) .. work(pieces - 1) and returns when all have run.
    void run(size_t pieces, const std::function<void(size_t)>& work);

private:
    struct Job {
        const std::function<void(size_t)>* work;
        size_t pieces;
        size_t next = 0; // the next piece to hand out, under mutex_
        size_t done = 0; // pieces finished, under mutex_
    };
    // Hands out the job's next piece, under mutex_; false when none is left
    // (the job then leaves the queue).
    bool take(Job* job, size_t* piece);
    void serve();

    size_t threads_;
    std::mutex mutex_;
    std::condition_variable work_;     // a job was queued, or the pool ends
    std::condition_variable finished_; // a piece of some job finished
    std::deque<Job*> queue_;
    bool ending_ = false;
    std::vector<std::thread> workers_; // started on first use
};
