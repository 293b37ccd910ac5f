// The signal flag and its watcher. The watcher wakes ten times a second to look at the flag: a handler cannot
// notify a condition variable safely, and a tenth of a second is far below the time to the next safe point.
#include "cli/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>

namespace halvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto POLL_INTERVAL = 100ms;

std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

using Handler = void (*)(int);
Handler previous_interrupt = SIG_DFL;
Handler previous_terminate = SIG_DFL;

extern "C" void on_signal(int number) { pending_signal.store(number); }

}  // namespace

InterruptWatcher::InterruptWatcher() {
    pending_signal.store(0);
    previous_interrupt = std::signal(SIGINT, on_signal);
    previous_terminate = std::signal(SIGTERM, on_signal);
    _thread = std::thread([this] { _watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    _thread.join();
    std::signal(SIGINT, previous_interrupt == SIG_ERR ? SIG_DFL : previous_interrupt);
    std::signal(SIGTERM, previous_terminate == SIG_ERR ? SIG_DFL : previous_terminate);
}

void InterruptWatcher::on_interrupt(std::function<void()> action) {
    std::unique_lock lock(_mutex);
    if (_fired) {
        lock.unlock();
        if (action) action();
        return;
    }
    _action = std::move(action);
}

bool InterruptWatcher::interrupted() const {
    std::lock_guard lock(_mutex);
    return _fired;
}

void InterruptWatcher::wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _handled; });
}

void InterruptWatcher::_watch() {
    std::unique_lock lock(_mutex);
    while (!_stop) {
        _changed.wait_for(lock, POLL_INTERVAL, [this] { return _stop; });
        if (_stop || _fired || pending_signal.load() == 0) continue;
        // Marked before the action runs, so an action set meanwhile runs at once in on_interrupt.
        _fired = true;
        auto action = std::move(_action);
        _action = nullptr;
        lock.unlock();
        if (action) action();
        lock.lock();
        _handled = true;
        _changed.notify_all();
    }
}

}  // namespace halvane::cli
