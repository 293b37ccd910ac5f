// The background scheduler: a thread that starts due backup sets on their own, and the bookkeeping of every
// run's reservation and outcome in the set's `retry_state`, shared by automatic and manual runs. Failed runs
// are retried with capped, jittered exponential back-off; because the state lives in the set records and is
// saved after every change, retries survive restarts and a run cut short by a crash is recognised at the
// next start. Nothing here ever records a dispatch as a success: only a run's own outcome does.
//
// Lock order: the controller's operation lock, then the scheduler lock, then the configuration lock, never
// the reverse. The runner takes the operation lock, so it is never called while the scheduler lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane {

// The error text of a run that was still "running" when the process that reserved it ended.
inline constexpr const char* INTERRUPTED_MESSAGE = "Backup interrupted when Halvane or Windows stopped.";
// The detail of an outcome that came without an error and without a run result record.
inline constexpr const char* NO_REPORT_MESSAGE = "No backup completion report was returned.";
// `last_error` keeps at most this many characters.
inline constexpr std::size_t LAST_ERROR_LIMIT = 1000;
inline constexpr std::chrono::milliseconds DEFAULT_SCHEDULER_INTERVAL{30000};

class BackupScheduler {
public:
    // The live records of the signed-in account's sets that are not deleted; changed in place here.
    using SetList = std::function<std::vector<ordered_json*>()>;
    // Tries to start a run of the set: true when accepted (it then reports through record_outcome with the
    // set's current run id), false when declined. May throw.
    using Runner = std::function<bool(ordered_json& set)>;
    // Saves the configuration; throws when it cannot.
    using Persist = std::function<void()>;
    // A number in [0, 1] that stretches a retry delay by up to 20 %; other values are clamped, NaN counts as 0.
    using Jitter = std::function<double()>;

    // `interval` must be positive (tests use a short one). Without a jitter source, a uniform draw from [0, 1)
    // of a randomly seeded engine is used.
    BackupScheduler(SetList list_sets, Runner runner, Persist persist,
                    std::chrono::milliseconds interval = DEFAULT_SCHEDULER_INTERVAL, Jitter jitter = {});
    // Requests a stop and joins the thread: a tick in progress finishes first.
    ~BackupScheduler();
    BackupScheduler(const BackupScheduler&) = delete;
    BackupScheduler& operator=(const BackupScheduler&) = delete;

    // Starts the thread "HalvaneScheduler"; the first tick comes one interval later. While the thread is
    // alive this only withdraws a stop request that it has not acted on yet.
    void start();
    // Asks the thread to end after its current wait or tick; does not wait for it.
    void stop();
    // Whether the thread is alive (started and not yet ended).
    bool is_running() const;

    // One pass over the sets in list order: recovers interrupted runs and starts at most one due set or due
    // retry. `now` is a local wall-clock reading; absent means the current one. Throws when a reservation
    // cannot be saved (the reservation is undone first).
    void tick(std::optional<LocalTime> now = std::nullopt);

    // Reserves a run that the user started; consumes the set's slot only when it is due now. Returns the run
    // id. Throws when the reservation cannot be saved; the set is then exactly as before.
    std::string begin_manual(ordered_json& set, std::optional<LocalTime> now = std::nullopt);

    // Records how a run ended (`error` null for a run that returned `result`) and decides the next step of
    // the retry chain. An outcome for another run id than the set's current one, or for a set that is not
    // running, changes nothing. Returns a copy of the resulting retry state (null when the set has none).
    // Throws when the save fails, after the in-memory change.
    ordered_json record_outcome(ordered_json& set, const std::optional<ordered_json>& result = std::nullopt,
                                std::exception_ptr error = nullptr, std::optional<LocalTime> now = std::nullopt,
                                const std::optional<std::string>& run_id = std::nullopt);

    // Forgets the set's retry state after the user changed the set, unless a run is under way; saves.
    void clear_pending(ordered_json& set);

    // The run ids this process has reserved and not yet recorded.
    std::set<std::string> active_runs() const;

    // The scheduler lock (re-entrant). Callers that read or change set records alongside the scheduler hold
    // it; take it after the operation lock and before the configuration lock.
    std::recursive_mutex& lock() const { return _lock; }

private:
    // The keys a reservation changes, as they were before it; nullopt marks an absent key.
    struct Remembered {
        std::optional<ordered_json> retry_state;
        std::optional<ordered_json> last_schedule_period;
        std::optional<ordered_json> last_attempt_at;
    };

    static Remembered _remember(const ordered_json& set);
    static void _restore(ordered_json& set, const Remembered& before);
    std::string _reserve(ordered_json& set, LocalTime local, Instant at, bool retry, bool manual);
    double _jitter_value();
    void _loop();

    SetList _list_sets;
    Runner _runner;
    Persist _persist;
    std::chrono::milliseconds _interval;
    Jitter _jitter;

    mutable std::recursive_mutex _lock;
    std::set<std::string> _active_runs;

    // The thread and its stop request. `_alive` is cleared by the thread itself, under `_wake_mutex`, at the
    // moment it decides to end, so start() knows whether a stop request can still be withdrawn.
    mutable std::mutex _wake_mutex;
    std::condition_variable _wake;
    bool _stop_requested = false;
    bool _alive = false;
    std::mutex _thread_mutex;  // serialises start() and the destructor around `_thread`
    std::thread _thread;
};

}  // namespace halvane
