// Backup runs inside the desktop client: the manual run started from the window and the scheduled run started
// by the scheduler's runner, the activity state they both feed, the engine factory, the operation gate and the
// pause and cancel controls' state that restores and verifications share, and the elevated restart for sets
// that need administrator rights.
//
// Threads: start_job and its completion, the activity and the controls run on the user-interface thread. The
// scheduler's runner and the scheduled worker never touch widgets; they post through the gate or put events on
// the tray queue. The operation lock is only held for the test-and-set of the flags and around the manual
// reservation (order: operation lock, scheduler lock, configuration lock). Both kinds of run go through the
// core's run life cycle (run_set) on a worker thread, by set id; the records are read as copies.
#include <algorithm>
#include <cmath>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/shell/elevation.h"
#include "core/shell/history.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "desktop/main_window.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {
namespace {

constexpr const char* LOG_MODULE = "desktop";
constexpr const char* PASSWORD_WAITING_MESSAGE =
    "Scheduled backup waiting for its encryption password. Run this set manually and save the password in Windows "
    "Credential Manager.";
constexpr const char* TITLE_COMPLETE = "Backup complete";
constexpr const char* TITLE_ATTENTION = "Backup needs attention";
constexpr const char* TITLE_CANCELLED = "Backup cancelled";

// The text of a run's error, whether it is the user's cancellation, and whether the service could not be reached.
struct Failure {
    std::string text;
    bool cancelled = false;
    bool connection = false;
};

std::optional<Failure> failure_of(std::exception_ptr error) {
    const std::optional<RunError> described = run_error(error);
    if (!described) return std::nullopt;
    Failure failure{described->message, described->cancelled, false};
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& api_error) {
        failure.connection = api_error.connection_error;
    } catch (...) {
    }
    return failure;
}

// The title of a finished run, naming the set: the panel may show it long after the run's own title is gone.
std::string outcome_title(const char* title, const BackupSet& set) {
    const std::string name = set.name();
    return name.empty() ? std::string(title) : std::string(title) + ": " + name;
}

// Changes the set and saves. A failed save is only logged: the in-memory value still keeps the notice from
// repeating within this process.
void store_set_change(ClientConfig& config, const std::string& set_id,
                      const std::function<void(BackupSet& set)>& change) {
    config.sets().update(set_id, change);
    try {
        config.save();
    } catch (const std::exception& error) {
        log::error(LOG_MODULE, std::string("Could not save the backup set's notice state: ") + error.what());
    }
}

// The books of a run that could not be kept go to the log; the run's own result is shown all the same.
void log_save_errors(const RunOutcome& outcome) {
    if (outcome.outcome_save_error)
        log::error(LOG_MODULE, "Could not save the backup outcome: " + *outcome.outcome_save_error);
    if (outcome.history_save_error)
        log::error(LOG_MODULE, "Could not save the backup history: " + *outcome.history_save_error);
}

}  // namespace

// ---- The activity panel and the operation controls ----------------------------------------------------------

void HalvaneApp::update_activity(std::optional<std::string> title, std::optional<std::string> text,
                                 std::optional<double> progress, bool attention) {
    if (title) {
        _activity.title = std::move(*title);
        _activity.attention = attention;
    }
    if (text) _activity.text = std::move(*text);
    if (progress) _activity.progress = std::clamp(*progress, 0.0, 1.0);
    emit activity_changed();
}

std::shared_ptr<BackupEngine> HalvaneApp::make_engine() {
    // Both callbacks come from the engine's thread; the panel is only changed on the user-interface thread.
    auto engine = std::make_shared<BackupEngine>(
        _api,
        [this, gate = gate](const std::string& text) {
            gate->post([this, gate, text] {
                if (!gate->closing.load()) update_activity(std::nullopt, text, std::nullopt);
            });
        },
        [this, gate = gate](double fraction) {
            gate->post([this, gate, fraction] {
                if (!gate->closing.load()) update_activity(std::nullopt, std::nullopt, fraction);
            });
        });
    std::lock_guard lock(_job_lock);
    _active_engine = engine;
    return engine;
}

bool HalvaneApp::begin_operation() {
    std::lock_guard lock(_job_lock);
    if (_closing.load() || _exit_prompt.load() || _running_job.load() || _saving_job.load()) return false;
    _running_job = true;
    return true;
}

void HalvaneApp::end_operation() {
    {
        std::lock_guard lock(_job_lock);
        _running_job = false;
        _active_engine = nullptr;
    }
    update_operation_controls();
}

std::shared_ptr<BackupEngine> HalvaneApp::active_engine() {
    std::lock_guard lock(_job_lock);
    return _active_engine && _running_job.load() ? _active_engine : nullptr;
}

OperationView HalvaneApp::operation_view() {
    OperationView view;
    const auto engine = active_engine();
    if (!engine) return view;
    const OperationControl& control = engine->control;
    const OperationControl::PhaseView phase = control.view();
    const bool cancelled = control.is_cancelled();
    const bool paused = control.is_paused();
    view.running = true;
    view.can_pause = phase.can_pause && !cancelled;
    view.pause_text = paused ? "Resume" : "Pause";
    view.can_cancel = phase.can_cancel && !cancelled;
    view.phase = phase.phase;
    if (cancelled)
        view.phase = "Cancel requested \xe2\x80\x94 waiting for a safe stopping point";
    else if (paused)
        view.phase = "Pause requested \xe2\x80\x94 resumes from this point";
    return view;
}

void HalvaneApp::update_operation_controls() { emit operation_changed(); }

void HalvaneApp::toggle_pause() {
    if (const auto engine = active_engine()) {
        if (engine->control.is_paused())
            engine->resume();
        else
            engine->pause();  // refused during a commit
    }
    update_operation_controls();
}

void HalvaneApp::cancel_operation() {
    const auto engine = active_engine();
    if (engine && engine->control.can_cancel() &&
        ask_yes_no("Cancel current operation?",
                   "Stop at the next safe point? In-flight network requests must finish first. Native Windows imaging "
                   "finishes before cancellation takes effect. Completed restore points are kept. A cancelled run "
                   "must be started again."))
        engine->cancel();
    update_operation_controls();
}

// ---- Administrator rights -----------------------------------------------------------------------------------

bool HalvaneApp::needs_elevation(const BackupSet& set) const {
    if (!set.is_image() && set.snapshot_mode() != "required") return false;
    try {
        return !platform::is_admin();
    } catch (const std::exception&) {
        return true;  // an administrator test that fails counts as not elevated
    }
}

void HalvaneApp::elevate_for_job(const BackupSet& set, const std::optional<std::string>& period) {
    if (_closing.load() || _exit_prompt.load()) return;
    const std::string id = set.id();
    if (!ask_yes_no("Windows administrator approval",
                    "Windows needs administrator permission for this backup. Halvane will ask Windows for approval, "
                    "restart, and run this set. Other settings and schedules are kept.\n\nUse the same Windows "
                    "account. Scheduled image backups also require approval unless Halvane is already elevated. "
                    "Continue?"))
        return;
    {
        std::lock_guard lock(_job_lock);
        if (_closing.load() || _exit_prompt.load() || _running_job.load() || _saving_job.load()) return;
        _saving_job = true;
    }
    try {
        _config->save();
        restart_elevated(id);
        if (period) {
            // This copy must not run the slot itself before it exits: the elevated copy runs it.
            if (active_job(id))
                _config->sets().update(id, [&](BackupSet& live) { live.set_last_schedule_period(*period); });
            _config->save();
        }
    } catch (const std::exception& error) {
        _saving_job = false;
        show_error("Administrator approval", error.what());
        return;
    }
    {
        std::lock_guard lock(_job_lock);
        _closing = true;
    }
    _scheduler->stop();
    _tray->stop();
    if (_window) _window->deleteLater();  // the event loop ends with the window and the elevated copy takes over
}

// ---- Manual runs ----------------------------------------------------------------------------------------------

void HalvaneApp::start_job(const std::string& set_id) {
    if (_closing.load() || _exit_prompt.load()) return;
    if (_running_job.load()) {
        show_info("Backup running", "Wait for the current backup to finish.");
        return;
    }
    const std::optional<BackupSet> chosen = active_job(set_id);
    if (!chosen) return;
    const BackupSet& set = *chosen;
    if (needs_elevation(set)) {
        elevate_for_job(set);
        return;
    }
    const std::string id = set_id;
    std::optional<std::string> password;
    bool password_saved = false;  // only a saved password may follow the set to a new id on the service
    if (set.encryption().mode == "client") {
        password = _config->encryption_password(id);
        password_saved = password && !password->empty();
        if (!password_saved) {
            password = ask_text("Encryption password", "Enter this backup set's encryption password:", true);
            if (password && !password->empty() &&
                ask_yes_no("Scheduled backups",
                           "Save this encryption password in Windows Credential Manager for scheduled runs?")) {
                try {
                    _config->set_encryption_password(id, *password);
                    password_saved = true;
                } catch (const std::exception&) {
                    show_warning("Password not saved",
                                 "Windows could not save this password. This backup can run now, but scheduled runs "
                                 "still need a saved password.");
                }
            }
        }
        if (!password || password->empty()) return;
    }
    // The dialogs ran the event loop: the set may have gone meanwhile.
    const std::optional<BackupSet> record = active_job(id);
    if (!record) return;

    bool busy = false;
    RunRequest request;
    request.set_id = id;
    request.password = password;
    std::optional<std::string> reservation_error;
    {
        std::lock_guard lock(_job_lock);
        if (_closing.load() || _exit_prompt.load()) return;
        if (_running_job.load() || _saving_job.load()) {
            busy = true;
        } else {
            _running_job = true;
            try {
                request.run_id = _scheduler->begin_manual(id);
            } catch (const std::exception& error) {
                _running_job = false;
                reservation_error = error.what();
            }
        }
    }
    if (busy) {
        show_info("Operation in progress", "Wait for the current operation to finish.");
        return;
    }
    if (reservation_error) {
        show_error("Could not save backup state", *reservation_error);
        return;
    }

    request.started = utc_now();
    navigate("overview");
    update_activity("Backing up " + record->name(), "Preparing your backup\xe2\x80\xa6", 0.0);
    const auto engine = make_engine();
    update_operation_controls();
    const std::optional<std::string> carried = password_saved ? password : std::nullopt;
    // The database password is read for the id the set has once it is known to the service.
    const bool firebird = record->firebird_export();
    request.prepare = [this, carried, engine, firebird](std::string& prepared_id) {
        ensure_cloud_set(prepared_id, carried);
        if (firebird) engine->database_password = _config->firebird_password(prepared_id);
    };
    run_async<RunOutcome>(
        [this, engine, request = std::move(request)]() mutable {
            return run_set(*_config, *_scheduler, *engine, std::move(request));
        },
        [this](const RunOutcome& outcome, std::exception_ptr error) {
            if (error) {
                // run_set keeps every failure in its outcome; anything else is a fault to see in the log.
                log::error(LOG_MODULE, "A manual backup ended without its books being kept.");
                std::lock_guard lock(_job_lock);
                _running_job = false;
                _active_engine = nullptr;
                return;
            }
            _finish_manual_run(outcome);
        });
}

void HalvaneApp::_finish_manual_run(const RunOutcome& outcome) {
    {
        std::lock_guard lock(_job_lock);
        _running_job = false;
        _active_engine = nullptr;
    }
    update_operation_controls();

    log_save_errors(outcome);
    refresh_protection_labels();
    if (!outcome.outcome_saved) return;

    if (const std::optional<Failure> failure = failure_of(outcome.error)) {
        if (failure->cancelled) {
            update_activity(TITLE_CANCELLED, failure->text, 0.0);
            return;
        }
        update_activity(outcome_title(TITLE_ATTENTION, outcome.set), failure->text, std::nullopt, true);
        if (_background.load())
            notify_background("Backup needs attention. Open History in Halvane to see the report.");
        else
            show_error("Backup failed", failure->text);
        if (failure->connection) set_connection_state(false, failure->text);
        return;
    }

    const bool complete = outcome.complete();
    update_activity(outcome_title(complete ? TITLE_COMPLETE : TITLE_ATTENTION, outcome.set), outcome.summary,
                    std::nullopt, !complete);
    if (_background.load())
        notify_background(complete ? "Backup complete." : "Backup needs attention. Open History for the report.");
    else if (!complete)
        show_report(report_detail(outcome.result));
    refresh_visible_status();
    if (!outcome.set.is_local()) refresh_account_usage();
}

void HalvaneApp::show_report(const std::string& detail) {
    if (MainWindow* frame = main_window())
        frame->show_report(detail);
    else if (_window)
        desktop::show_report(_window.data(), detail);
}

// ---- Scheduled runs -------------------------------------------------------------------------------------------

bool HalvaneApp::run_job_scheduled(const std::string& set_id) {
    const auto busy = [this] {
        return _running_job.load() || _saving_job.load() || _closing.load() || _exit_prompt.load();
    };
    if (busy()) return false;
    const std::optional<BackupSet> copy = _config->sets().get(set_id);
    if (!copy || is_deleted(*copy)) return false;
    const BackupSet& snapshot = *copy;
    if (!snapshot.is_local() && (!account() || is_offline_account())) return false;
    const std::string& id = set_id;

    if (needs_elevation(snapshot)) {
        // Ask once per schedule period; declining keeps the slot due for the elevated copy or a later answer.
        const std::string period = schedule_period(snapshot, local_now());
        if (period != snapshot.elevation_notice_period()) {
            store_set_change(*_config, id, [&](BackupSet& set) { set.set_elevation_notice_period(period); });
            _tray_events.put(TrayEvent{"elevate", id, period});
        }
        return false;
    }

    std::optional<std::string> password;
    if (snapshot.encryption().mode == "client") {
        password = _config->encryption_password(id);
        if (!password || password->empty()) {
            // Once per local day, so that a tick every half minute does not flood the history.
            const std::string today = iso_date(local_now());
            if (today != snapshot.password_notice_date()) {
                store_set_change(*_config, id, [&](BackupSet& set) { set.set_password_notice_date(today); });
                try {
                    record_history(*_config, snapshot, ordered_json(), RunError(PASSWORD_WAITING_MESSAGE), utc_now());
                } catch (const std::exception& error) {
                    log::error(LOG_MODULE, std::string("Could not save the backup history: ") + error.what());
                }
            }
            return false;
        }
    }

    {
        std::lock_guard lock(_job_lock);
        if (busy()) return false;
        _running_job = true;
    }
    RunRequest request;
    request.set_id = id;
    request.started = utc_now();
    request.run_id = reserved_run_id(*_config, id);
    request.password = password;
    const std::shared_ptr<BackupEngine> engine = make_engine();
    const bool firebird = snapshot.firebird_export();
    request.prepare = [this, password, engine, firebird](std::string& prepared_id) {
        ensure_cloud_set(prepared_id, password);
        if (firebird) engine->database_password = _config->firebird_password(prepared_id);
    };
    const std::string title = "Scheduled backup: " + snapshot.name();
    gate->post([this, gate = gate, title] {
        if (!gate->closing.load()) update_activity(title, "Preparing\xe2\x80\xa6", 0.0);
    });
    start_worker(gate, [this, request = std::move(request)]() mutable {
        platform::set_thread_name("HalvaneScheduledBackup");
        _scheduled_worker(std::move(request));
    });
    return true;
}

void HalvaneApp::_scheduled_worker(RunRequest request) {
    std::shared_ptr<BackupEngine> engine;
    {
        std::lock_guard lock(_job_lock);
        engine = _active_engine;
    }
    RunOutcome outcome;
    if (engine) {
        outcome = run_set(*_config, *_scheduler, *engine, std::move(request));
    } else {
        // Without an engine nothing ran; the reservation is still closed with the failure.
        outcome = close_unstarted_run(
            *_config, *_scheduler, std::move(request),
            std::make_exception_ptr(std::runtime_error("The scheduled backup could not be started.")));
    }
    log_save_errors(outcome);
    {
        std::lock_guard lock(_job_lock);
        _running_job = false;
        _active_engine = nullptr;
    }

    const std::optional<Failure> failure = failure_of(outcome.error);
    const bool complete = !failure && outcome.complete();
    std::string title = outcome_title(TITLE_COMPLETE, outcome.set);
    if (failure && failure->cancelled)
        title = TITLE_CANCELLED;
    else if (!complete)
        title = outcome_title(TITLE_ATTENTION, outcome.set);
    const bool attention = !complete && !(failure && failure->cancelled);
    const std::string text = failure ? failure->text : report_detail(outcome.result);
    const std::optional<double> progress = failure && failure->cancelled ? std::optional<double>(0.0) : std::nullopt;
    gate->post([this, gate = gate, title, text, progress, attention] {
        if (!gate->closing.load()) update_activity(title, text, progress, attention);
    });
    gate->post([this, gate = gate] {
        if (!gate->closing.load()) refresh_protection_labels();
    });
    if (!failure && !outcome.set.is_local())
        gate->post([this, gate = gate] {
            if (!gate->closing.load()) refresh_account_usage();
        });
    if (failure && failure->connection)
        gate->post([this, gate = gate, text] {
            if (!gate->closing.load()) set_connection_state(false, text);
        });
    if (!complete) _tray_events.put("backup_attention");
}

}  // namespace halvane::desktop
