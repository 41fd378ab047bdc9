#include "foundation/WorkerPool.h"

#include "foundation/Settings.h"

#include <algorithm>

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a load may still run while static objects go.
    static WorkerPool* const pool = new WorkerPool(Settings::loadThreads());
    return *pool;
}

WorkerPool::WorkerPool(size_t threads) : threads_(threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

bool WorkerPool::take(Job* job, size_t* piece) {
    if (job->next >= job->pieces) return false;
    *piece = job->next++;
    if (job->next == job->pieces) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    return true;
}

void WorkerPool::run(size_t pieces, const std::function<void(size_t)>& work) {
    if (pieces <= 1 || threads_ == 0) {
        for (size_t i = 0; i < pieces; ++i)
            work(i);
        return;
    }
    Job job{&work, pieces};
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (workers_.empty())
            for (size_t i = 0; i < threads_; ++i)
                workers_.emplace_back(&WorkerPool::serve, this);
        queue_.push_back(&job);
    }
    // All at once, in one call: waking them one by one costs the caller a
    // call each, and a chain of wake-ups adds up their latencies.
    work_.notify_all();
    std::unique_lock<std::mutex> hold(mutex_);
    size_t piece;
    while (take(&job, &piece)) {
        hold.unlock();
        work(piece);
        hold.lock();
        ++job.done;
    }
    // The job lives on this stack: wait until no thread runs a piece of it.
    finished_.wait(hold, [&] { return job.done == job.pieces; });
}

void WorkerPool::serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        work_.wait(hold, [&] { return ending_ || !queue_.empty(); });
        if (ending_) return;
        Job* job = queue_.front();
        size_t piece;
        if (!take(job, &piece)) continue;
        hold.unlock();
        (*job->work)(piece);
        hold.lock();
        // Told under the lock: the job's owner cannot wake and go before
        // this thread is done with it.
        if (++job->done == job->pieces) finished_.notify_all();
    }
}
