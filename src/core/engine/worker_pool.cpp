/*
 * Workers share one locked queue: submit adds at the back, and a worker takes from the front and
 * runs the job with the lock released. Queue and running count together tell drain when work is
 * finished.
 */
#include "core/engine/worker_pool.h"

#include <algorithm>

#include "platform/platform.h"

namespace halvane {

WorkerPool::WorkerPool(std::size_t threads, std::string name) : _name(std::move(name)) {
    // Asking for 0 threads still gives 1 worker; with none, a queued job would never run and drain
    // would wait forever.
    const std::size_t count = std::max<std::size_t>(1, threads);
    _threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) _threads.emplace_back([this] { _work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard guard(_mutex);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
    }
    _queued.notify_one();
}

// Must not be called from a job: that job is itself counted in _running, so the wait could not
// end.
void WorkerPool::drain() {
    std::unique_lock guard(_mutex);
    _idle.wait(guard, [this] { return _jobs.empty() && _running == 0; });
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(_mutex);
        _stopping = true;
        dropped.swap(_jobs);
    }
    // What the dropped jobs hold is released outside the lock, since releasing may take other locks.
    dropped.clear();
    _queued.notify_all();
    for (auto& thread : _threads)
        if (thread.joinable()) thread.join();
    _threads.clear();
}

void WorkerPool::_work() {
    platform::set_thread_name(_name);
    std::unique_lock guard(_mutex);
    for (;;) {
        _queued.wait(guard, [this] { return _stopping || !_jobs.empty(); });
        if (_jobs.empty()) return;  // stopping
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        // Counted under the same lock as the pop, so drain cannot see an empty queue and miss this
        // job.
        ++_running;
        guard.unlock();
        job();
        job = nullptr;  // what the job holds goes before the pool counts it done
        guard.lock();
        --_running;
        if (_jobs.empty() && _running == 0) _idle.notify_all();
    }
}

}  // namespace halvane
