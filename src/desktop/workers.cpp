/*
 * Runs each body on its own thread, whose last step marks its list node done under the mutex;
 * start and join_all splice nodes out under that mutex and join after releasing it.
 */
#include "desktop/workers.h"

namespace halvane::desktop {

void Workers::start(std::function<void()> body) {
    for (Worker& finished : _take(false)) finished.thread.join();
    std::lock_guard lock(_mutex);
    Worker& worker = _workers.emplace_back();
    // The lock is still held here, so no other thread can take the node before its thread handle
    // is stored.
    worker.thread = std::thread([this, &worker, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the body captured goes before the worker counts as ended
        std::lock_guard done_lock(_mutex);
        worker.done = true;
    });
}

bool Workers::idle() const {
    std::lock_guard lock(_mutex);
    for (const Worker& worker : _workers)
        if (!worker.done) return false;
    return true;
}

void Workers::join_all() {
    // A body being joined may itself call start, so look again until the list is empty.
    for (;;) {
        std::list<Worker> taken = _take(true);
        if (taken.empty()) return;
        for (Worker& worker : taken) worker.thread.join();
    }
}

std::list<Workers::Worker> Workers::_take(bool all) {
    std::list<Worker> taken;
    std::lock_guard lock(_mutex);
    for (auto it = _workers.begin(); it != _workers.end();) {
        // Read before the splice, after which `it` walks `taken`; splicing keeps the node's
        // address, which its running thread still writes to.
        const auto next = std::next(it);
        if (all || it->done) taken.splice(taken.end(), _workers, it);
        it = next;
    }
    return taken;
}

}  // namespace halvane::desktop
