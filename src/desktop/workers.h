// Workers: the controller's worker threads. Each is owned and joined, never detached: a finished thread is joined
// when the next one starts, and join_all (the controller's end) waits for every one that still runs, so that
// nothing a worker uses is destroyed under it.
//
// Threads: start, idle and join_all may be called from any thread; join_all must not be called from a worker.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace halvane::desktop {

class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join_all(); }

    // Runs `body` on a new thread. What `body` captured is destroyed on that thread before it counts as ended.
    void start(std::function<void()> body);
    // Whether no worker runs now.
    bool idle() const;
    // Waits for every worker, also those started meanwhile.
    void join_all();

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // under _mutex
    };
    // Takes the finished workers out of the list; the caller joins them outside the lock.
    std::list<Worker> _take(bool all);

    mutable std::mutex _mutex;
    std::list<Worker> _workers;  // under _mutex; list nodes stay put while their threads run
};

}  // namespace halvane::desktop
