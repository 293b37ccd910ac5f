// Cooperative pause and cancel of one backup, restore or verification. The worker asks at safe points;
// the window only sets flags. A commit phase refuses both so that a commit is never abandoned halfway.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "util/errors.h"

namespace halvane {

inline constexpr const char* CANCELLED_MESSAGE =
    "Cancelled by the user. Existing cloud restore points are kept. Local copies or restored files completed "
    "before cancellation may remain in the destination/history.";
inline constexpr const char* CANCELLED_BEFORE_FINALIZATION = "Cancelled before finalization";
inline constexpr const char* PHASE_PREPARING = "Preparing";
inline constexpr const char* PHASE_CAPTURING = "Capturing and transferring";
inline constexpr const char* PHASE_FINALIZING = "Finalizing safely — please wait";

// A flag that threads can wait on with a time-out; setting it wakes every waiter at once.
class Signal {
public:
    void set();
    bool is_set() const;
    // True when the flag is set, at once or within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _set = false;
};

class OperationControl {
public:
    // What the window draws: the phase text and its permissions, read together.
    struct PhaseView {
        std::string phase;
        bool can_pause = true;
        bool can_cancel = true;
    };

    void set_phase(const std::string& phase, bool pause = true, bool cancel = true);
    bool pause();
    void resume();
    bool cancel();
    void checkpoint();
    void begin_commit();

    PhaseView view() const;
    std::string phase() const { return view().phase; }
    bool can_pause() const { return view().can_pause; }
    bool can_cancel() const { return view().can_cancel; }
    bool is_paused() const { return _paused.load(); }
    bool is_cancelled() const { return _cancelled.is_set(); }
    // Waits up to `timeout` for a cancel; true when cancellation was requested.
    bool wait_cancelled(std::chrono::milliseconds timeout) const { return _cancelled.wait_for(timeout); }

private:
    Signal _cancelled;
    std::atomic<bool> _paused{false};
    mutable std::recursive_mutex _lock;
    std::string _phase = PHASE_PREPARING;
    bool _can_pause = true;
    bool _can_cancel = true;
};

}  // namespace halvane
