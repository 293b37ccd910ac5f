// A bounded pool of worker threads whose results are taken in the order the tasks were given: the workers run
// the independent part of many tasks at once, and the one thread that owns the run applies each result's
// effects in turn, so those effects happen exactly as a one-at-a-time loop would apply them. At most `window`
// tasks are in flight (given and not yet taken), which bounds what their results may hold (open files, cache
// bytes, memory). Destroying the pool stops it: tasks not yet started are dropped, `stopping()` turns true for
// the running ones (their work should give up at its next safe point), and every worker is joined.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvane {

template <class Task, class Result>
class OrderedPool {
public:
    // `work(task, worker)` runs on a worker thread; `worker` is its index below `workers`, for per-worker state.
    using Work = std::function<Result(Task& task, std::size_t worker)>;

    OrderedPool(std::size_t workers, std::size_t window, Work work)
        : _window(std::max<std::size_t>(window, 1)), _work(std::move(work)) {
        try {
            for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
                _workers.emplace_back([this, i] { run(i); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~OrderedPool() { stop(); }
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    bool full() const {
        std::lock_guard lock(_mutex);
        return _slots.size() >= _window;
    }
    bool empty() const {
        std::lock_guard lock(_mutex);
        return _slots.empty();
    }
    bool stopping() const {
        std::lock_guard lock(_mutex);
        return _stopping;
    }

    // Gives the next task; waits while the window is full.
    void submit(Task task) {
        std::unique_lock lock(_mutex);
        _progress.wait(lock, [&] { return _slots.size() < _window; });
        _slots.emplace_back();
        _slots.back().task = std::move(task);
        // One new task needs one worker; waking them all only has them race for it.
        _tasks.notify_one();
    }

    // The result of the oldest task not yet taken, once it is done; its work's exception is thrown here.
    Result take() {
        std::unique_lock lock(_mutex);
        if (_slots.empty()) throw std::logic_error("No task is in flight.");
        _progress.wait(lock, [&] { return _slots.front().state == Slot::done; });
        Slot slot = std::move(_slots.front());
        _slots.pop_front();
        ++_taken;
        _progress.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

private:
    struct Slot {
        Task task;
        enum State { waiting, running, done } state = waiting;
        std::optional<Result> result;
        std::exception_ptr error;
    };

    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _tasks.notify_all();
        _progress.notify_all();
        for (auto& worker : _workers)
            if (worker.joinable()) worker.join();
        _workers.clear();
    }

    void run(std::size_t index) {
        std::unique_lock lock(_mutex);
        for (;;) {
            Slot* slot = nullptr;
            std::size_t at = 0;
            _tasks.wait(lock, [&] {
                if (_stopping) return true;
                for (at = 0; at < _slots.size(); ++at)
                    if (_slots[at].state == Slot::waiting) {
                        slot = &_slots[at];
                        return true;
                    }
                return false;
            });
            if (_stopping) return;
            // Slots are only removed from the front by take(), which waits for this one; its position moves.
            const std::size_t sequence = _taken + at;
            slot->state = Slot::running;
            lock.unlock();
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(_work(slot->task, index));
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            Slot& mine = _slots[sequence - _taken];
            mine.result = std::move(result);
            mine.error = error;
            mine.state = Slot::done;
            _progress.notify_all();
        }
    }

    const std::size_t _window;
    const Work _work;
    mutable std::mutex _mutex;
    std::condition_variable _tasks;     // workers wait here for a task
    std::condition_variable _progress;  // the owner waits here for a result or room in the window
    std::deque<Slot> _slots;            // in flight, oldest first
    std::size_t _taken = 0;             // tasks taken so far: the sequence number of _slots.front()
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

}  // namespace halvane
