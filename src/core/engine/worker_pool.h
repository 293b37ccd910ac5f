// A fixed set of worker threads for the transfer stages of cloud runs (captures ahead of the upload, chunk
// uploads, restore downloads). Jobs start in the order they were queued; a job reports its own outcome, the pool
// only runs it. Every thread is joined before the pool is gone, so no worker outlives the run that made it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane {

class WorkerPool {
public:
    // Starts `threads` workers (at least one), named `name` for debuggers and profiles.
    WorkerPool(std::size_t threads, std::string name);
    // Drops the jobs not yet started and joins every worker (see stop).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; a job must not throw (an escaping exception ends the program).
    void submit(std::function<void()> job);
    // Waits until every queued job has run to its end.
    void drain();
    // Drops the jobs not yet started, waits for the running ones and joins the workers. Idempotent.
    void stop();

private:
    void _work();

    std::mutex _mutex;
    std::condition_variable _queued;  // a job or the stop arrived
    std::condition_variable _idle;    // the last job finished
    std::deque<std::function<void()>> _jobs;
    std::size_t _running = 0;
    bool _stopping = false;
    std::string _name;
    std::vector<std::thread> _threads;
};

}  // namespace halvane
