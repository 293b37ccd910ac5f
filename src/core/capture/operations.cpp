#include "core/capture/operations.h"

namespace halvane {

void Signal::set() {
    {
        std::lock_guard guard(_mutex);
        _set = true;
    }
    _changed.notify_all();
}

bool Signal::is_set() const {
    std::lock_guard guard(_mutex);
    return _set;
}

bool Signal::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [this] { return _set; });
}

void OperationControl::set_phase(const std::string& phase, bool pause, bool cancel) {
    std::lock_guard guard(_lock);
    _phase = phase;
    _can_pause = pause;
    _can_cancel = cancel;
    // Entering a phase without pause ends any pause in force.
    if (!pause) _paused = false;
}

bool OperationControl::pause() {
    std::lock_guard guard(_lock);
    if (!_can_pause || _cancelled.is_set()) return false;
    _paused = true;
    return true;
}

void OperationControl::resume() { _paused = false; }

bool OperationControl::cancel() {
    std::lock_guard guard(_lock);
    if (!_can_cancel) return false;
    _cancelled.set();
    _paused = false;
    return true;
}

void OperationControl::checkpoint() {
    // Waits without the lock, so the window is never blocked by a paused worker.
    while (_paused && !_cancelled.is_set()) _cancelled.wait_for(std::chrono::milliseconds(200));
    if (_cancelled.is_set()) throw BackupCancelled(CANCELLED_MESSAGE);
}

void OperationControl::begin_commit() {
    for (;;) {
        checkpoint();
        std::lock_guard guard(_lock);
        if (_paused) continue;  // a pause arrived after the safe point: wait it out first
        if (_cancelled.is_set()) throw BackupCancelled(CANCELLED_BEFORE_FINALIZATION);
        set_phase(PHASE_FINALIZING, false, false);
        return;
    }
}

OperationControl::PhaseView OperationControl::view() const {
    std::lock_guard guard(_lock);
    return PhaseView{_phase, _can_pause, _can_cancel};
}

}  // namespace halvane
