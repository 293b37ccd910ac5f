// Runs: the controller's part for backup runs, manual and scheduled, and for what every operation shows while it
// runs: the activity panel's state, the pause and cancel controls, the engine factory, the elevated restart for
// sets that need administrator rights, and the one presentation of a run's outcome.
//
// Threads: the user-interface thread, except run_job_scheduled (the scheduler's thread), which only reads copies,
// takes the gate and hands the run to a worker; workers reach the screens only through the controller's UI gate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/engine/backup_engine.h"
#include "core/runs/set_run.h"
#include "util/json_io.h"

namespace halvane::desktop {

class HalvaneApp;

// The state of the overview's activity panel, kept so that a rebuilt overview shows the running operation.
struct ActivityState {
    std::string title = "Ready for your next backup";
    std::string text = "Run a backup set now or let its schedule start automatically.";
    double progress = 0.0;
    // The last run ended needing attention: the bar shows it in orange, so a full bar does not read as success.
    bool attention = false;
};

// What the pause and cancel controls show for the running operation (or for none).
struct OperationView {
    bool running = false;
    bool can_pause = false;
    bool can_cancel = false;
    std::string pause_text = "Pause";  // "Resume" while paused
    std::string phase = "No operation running";
};

class Runs {
public:
    explicit Runs(HalvaneApp& app) : _app(app) {}
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    const ActivityState& activity() const { return _activity; }
    // Changes the given parts of the activity (the progress kept within 0 … 1) and tells the screens. A new title
    // also sets whether the activity needs attention.
    void update_activity(std::optional<std::string> title, std::optional<std::string> text,
                         std::optional<double> progress, bool attention = false);
    // An engine for the operation that holds the gate, feeding the activity; the gate keeps it while it runs.
    std::shared_ptr<BackupEngine> make_engine();
    OperationView operation_view();
    // Tells the screens to show operation_view() again.
    void update_operation_controls();
    void toggle_pause();
    void cancel_operation();
    bool needs_elevation(const BackupSet& set) const;
    void elevate_for_job(const BackupSet& set, const std::optional<std::string>& period = std::nullopt);
    void start_job(const std::string& set_id);
    bool run_job_scheduled(const std::string& set_id);  // scheduler thread
    void show_report(const std::string& detail);

private:
    // Shows a finished run's outcome: the activity, the dialog or notice, the refreshes (user-interface thread).
    void present_outcome(const RunOutcome& outcome, bool scheduled);

    HalvaneApp& _app;
    ActivityState _activity;
};

}  // namespace halvane::desktop
