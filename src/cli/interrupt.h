// Ctrl-C (SIGINT) and SIGTERM for long commands. A signal handler may only set a lock-free flag, so a watcher
// thread looks at the flag and runs the command's action (normally the operation control's cancel) on an
// ordinary thread, where taking locks is allowed. Work then stops at its next safe point.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvane::cli {

class InterruptWatcher {
public:
    // Installs the handlers and starts the watcher. One watcher at a time per process.
    InterruptWatcher();
    // Stops the watcher and puts the previous handlers back.
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // The action for the first interrupt; it runs at once (on the calling thread) when the interrupt came
    // before it was set. Later interrupts are ignored: cancelling twice changes nothing.
    void on_interrupt(std::function<void()> action);
    bool interrupted() const;
    // Blocks until an interrupt has come and its action has run.
    void wait();

private:
    void _watch();

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::function<void()> _action;
    bool _fired = false;    // the interrupt was seen
    bool _handled = false;  // and the action set at that moment has run
    bool _stop = false;
    std::thread _thread;
};

}  // namespace halvane::cli
