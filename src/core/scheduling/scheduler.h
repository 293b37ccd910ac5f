// The background scheduler: a thread that starts due backup sets on their own, and the bookkeeping of every
// run's reservation and outcome in the set's `retry_state`, shared by automatic and manual runs. Failed runs
// are retried with capped, jittered exponential back-off; because the state lives in the set records and is
// saved after every change, retries survive restarts and a run cut short by a crash is recognised at the
// next start. Nothing here ever records a dispatch as a success: only a run's own outcome does.
//
// The scheduler reads and changes the records only through SetRecords, by id: it never keeps a pointer into
// them, and a set that disappears between two steps is simply skipped.
//
// Lock order: the controller's operation lock, then the scheduler lock, then the set store's lock, never
// the reverse. The runner takes the operation lock, so it is never called while the scheduler lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduling/set_records.h"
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
    // Tries to start a run of the set with this id, whose reservation is already recorded: true when
    // accepted (it then reports through record_outcome with the set's current run id), false when declined.
    // Called on the thread that ticks, without the scheduler lock. May throw.
    using Runner = std::function<bool(const std::string& set_id)>;
    // A number in [0, 1] that stretches a retry delay by up to 20 %; other values are clamped, NaN counts as 0.
    using Jitter = std::function<double()>;

    // `interval` must be positive (tests use a short one). Without a jitter source, a uniform draw from [0, 1)
    // of a randomly seeded engine is used.
    // `records` must outlive the scheduler.
    BackupScheduler(SetRecords& records, Runner runner, std::chrono::milliseconds interval = DEFAULT_SCHEDULER_INTERVAL,
                    Jitter jitter = {});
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
    // id. Throws when the reservation cannot be saved (the set is then exactly as before) and when no set has
    // that id.
    std::string begin_manual(const std::string& set_id, std::optional<LocalTime> now = std::nullopt);

    // Records how a run ended (`error` null for a run that returned `result`) and decides the next step of
    // the retry chain. An outcome for another run id than the set's current one, or for a set that is not
    // running, or for a set that is gone, changes nothing. Returns a copy of the resulting retry state (null
    // when the set has none). Throws when the save fails, after the in-memory change.
    ordered_json record_outcome(const std::string& set_id, const std::optional<ordered_json>& result = std::nullopt,
                                std::exception_ptr error = nullptr, std::optional<LocalTime> now = std::nullopt,
                                const std::optional<std::string>& run_id = std::nullopt);

    // Forgets the set's retry state after the user changed the set, unless a run is under way; saves.
    void clear_pending(const std::string& set_id);

    // The run ids this process has reserved and not yet recorded.
    std::set<std::string> active_runs() const;

private:
    // The keys a reservation changes, as they were before it; nullopt marks an absent key.
    struct Remembered {
        std::optional<ordered_json> retry_state;
        std::optional<ordered_json> last_schedule_period;
        std::optional<ordered_json> last_attempt_at;
    };

    static Remembered _remember(const BackupSet& set);
    static void _restore(BackupSet& set, const Remembered& before);
    // Writes a reservation into the record and saves it; on a failed save the record is put back and the error
    // goes on. Nullopt when the set is gone. Called with the scheduler lock held.
    std::optional<std::string> _reserve(const std::string& set_id, LocalTime local, Instant at, bool retry,
                                        bool manual);
    // The outcome's change to one record in memory; false when the outcome does not apply to it.
    bool _apply_outcome(BackupSet& set, const std::optional<ordered_json>& result, std::exception_ptr error, Instant at,
                        const std::optional<std::string>& run_id, ordered_json& state);
    double _jitter_value();
    void _loop();

    SetRecords& _records;
    Runner _runner;
    std::chrono::milliseconds _interval;
    Jitter _jitter;

    // Serialises reservations and outcomes with each other and guards `_active_runs`; held around calls into
    // the records, never around the runner.
    mutable std::recursive_mutex _lock;
    std::set<std::string> _active_runs;
    // What each scheduled reservation replaced, until its runner has answered: a declined run is undone.
    std::map<std::string, Remembered> _remembered;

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
