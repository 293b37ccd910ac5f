// One backup run of a set, from its reservation to the last word about it, as both the CLI and the desktop
// client run it: reserve (manual) or take the scheduler's reservation, prepare (bind a cloud set to the service),
// run the engine on a copy of the record, keep the storage name the run settled on, record the outcome and the
// retry chain, write the history entry, and describe the result in one summary sentence. Each step of the books
// runs even when the one before it could not save; what could not be saved is reported, never hidden.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/backup_engine.h"
#include "core/scheduling/scheduler.h"
#include "core/shell/config.h"
#include "core/shell/history.h"
#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane {

// The line the activity panel and the CLI print for a run that returned a result: its files, transferred bytes
// and skipped items, and for a local run where it was saved.
std::string run_summary(const ordered_json& result);

// The status of a finished run: "failed" or "cancelled" for an error, else the result's "status" ("complete"
// when it has none).
std::string run_status(const ordered_json& result, const std::optional<RunError>& error);

// How a run ended and what its books say.
struct RunOutcome {
    std::string set_id;  // after preparation, which may have given the set a new id
    std::string run_id;
    Instant started{};
    BackupSet set;        // a copy of the record after the outcome was recorded
    ordered_json result;  // the run result record; null when the run ended with an error
    std::exception_ptr error;
    std::optional<RunError> run_error;
    std::string status;   // see run_status
    std::string summary;  // run_summary of the result; empty after an error
    bool outcome_saved = true;
    std::optional<std::string> outcome_save_error;  // why the outcome could not be saved
    ordered_json history_entry;                     // null when it could not be saved
    std::optional<std::string> history_save_error;

    bool complete() const { return status == "complete"; }
};

// What a caller hears of a run. Empty callbacks do nothing.
struct RunObserver {
    // On the run's thread (the one that calls run_set), from the engine.
    std::function<void(const std::string& text)> status;
    std::function<void(double fraction)> progress;
    // On the run's thread, once the books are kept.
    std::function<void(const RunOutcome& outcome)> finished;
};

// What to run.
struct RunRequest {
    std::string set_id;
    std::string run_id;  // the reservation (reserve_manual_run, or the scheduler's)
    Instant started{};
    std::optional<std::string> password;  // the set's encryption password, when it has one
    // On the run's thread before the engine starts, e.g. making sure a cloud set exists on the service; it may
    // give the set a new id. An error ends the run like an engine error.
    std::function<void(std::string& set_id)> prepare;
    // After `prepare`, given the set's id: the set's saved Firebird password, for a set that exports databases.
    std::function<std::optional<std::string>(const std::string& set_id)> database_password;
};

// The message prefix of a reservation that could not be saved.
inline constexpr const char* RESERVE_FAILED_PREFIX = "Could not save backup state: ";

// Reserves a manual run of the set; throws std::runtime_error RESERVE_FAILED_PREFIX + the reason when the
// reservation cannot be saved or the set is gone.
std::string reserve_manual_run(BackupScheduler& scheduler, const std::string& set_id);

// The run id that the scheduler reserved for the set (its retry state's "run_id"), or "" when it has none.
std::string reserved_run_id(const ClientConfig& config, const std::string& set_id);

// Runs the set on `engine` (whose status and progress go to the observer when it has them) and keeps the
// books. Never throws for the run itself: its error, and any save that failed, are in the outcome.
RunOutcome run_set(ClientConfig& config, BackupScheduler& scheduler, BackupEngine& engine, RunRequest request,
                   const RunObserver& observer = {});

// Keeps the books of a reserved run that could not start at all (no engine was there to run it): the outcome
// is `error`, recorded, retried and written to the history as run_set records a run whose preparation failed.
RunOutcome close_unstarted_run(ClientConfig& config, BackupScheduler& scheduler, RunRequest request,
                               std::exception_ptr error, const RunObserver& observer = {});

}  // namespace halvane
