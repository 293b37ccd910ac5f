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
#include "desktop/runs.h"

#include <algorithm>
#include <cmath>

#include "core/runs/run_admission.h"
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

// Saves a set's notice state. A failed save is only logged: the in-memory value still keeps the notice from
// repeating within this process.
void save_notice_state(ClientConfig& config) {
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

void Runs::update_activity(std::optional<std::string> title, std::optional<std::string> text,
                           std::optional<double> progress, bool attention) {
    if (title) {
        _activity.title = std::move(*title);
        _activity.attention = attention;
    }
    if (text) _activity.text = std::move(*text);
    if (progress) _activity.progress = std::clamp(*progress, 0.0, 1.0);
    emit _app.activity_changed();
}

std::shared_ptr<BackupEngine> Runs::make_engine() {
    const std::shared_ptr<UiGate> gate = _app.ui_gate();
    // Both callbacks come from the engine's thread; the panel is only changed on the user-interface thread.
    auto engine = std::make_shared<BackupEngine>(
        _app.api(),
        [this, gate](const std::string& text) {
            gate->post([this, gate, text] {
                if (!gate->closing.load()) update_activity(std::nullopt, text, std::nullopt);
            });
        },
        [this, gate](double fraction) {
            gate->post([this, gate, fraction] {
                if (!gate->closing.load()) update_activity(std::nullopt, std::nullopt, fraction);
            });
        });
    _app.operations().set_engine(engine);  // kept while the operation's ticket is out
    return engine;
}

OperationView Runs::operation_view() {
    OperationView view;
    const auto engine = _app.active_engine();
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

void Runs::update_operation_controls() { emit _app.operation_changed(); }

void Runs::toggle_pause() {
    if (const auto engine = _app.active_engine()) {
        if (engine->control.is_paused())
            engine->resume();
        else
            engine->pause();  // refused during a commit
    }
    update_operation_controls();
}

void Runs::cancel_operation() {
    const auto engine = _app.active_engine();
    if (engine && engine->control.can_cancel() &&
        _app.dialogs().ask_yes_no(
            "Cancel current operation?",
            "Stop at the next safe point? In-flight network requests must finish first. Native Windows imaging "
            "finishes before cancellation takes effect. Completed restore points are kept. A cancelled run "
            "must be started again."))
        engine->cancel();
    update_operation_controls();
}

// ---- Administrator rights -----------------------------------------------------------------------------------

bool Runs::needs_elevation(const BackupSet& set) const { return halvane::needs_elevation(set); }

void Runs::elevate_for_job(const BackupSet& set, const std::optional<std::string>& period) {
    if (_app.operations().blocked()) return;
    const std::string id = set.id();
    if (!_app.dialogs().ask_yes_no(
            "Windows administrator approval",
            "Windows needs administrator permission for this backup. Halvane will ask Windows for approval, "
            "restart, and run this set. Other settings and schedules are kept.\n\nUse the same Windows "
            "account. Scheduled image backups also require approval unless Halvane is already elevated. "
            "Continue?"))
        return;
    OperationTicket saving = _app.operations().try_begin(OperationKind::saving);
    if (!saving) return;
    try {
        _app.config().save();
        restart_elevated(id);
        if (period) {
            // This copy must not run the slot itself before it exits: the elevated copy runs it.
            if (_app.active_job(id))
                _app.config().sets().update(id, [&](BackupSet& live) { live.set_last_schedule_period(*period); });
            _app.config().save();
        }
    } catch (const std::exception& error) {
        saving.release();
        _app.dialogs().show_error("Administrator approval", error.what());
        return;
    }
    _app.operations().close();
    _app.scheduler().stop();
    _app.tray().stop();
    if (AppWindow* window = _app.window())
        window->deleteLater();  // the event loop ends with the window and the elevated copy takes over
}

// ---- Manual runs ----------------------------------------------------------------------------------------------

void Runs::start_job(const std::string& set_id) {
    if (_app.operations().blocked()) return;
    if (_app.operations().operation_running()) {
        _app.dialogs().show_info("Backup running", "Wait for the current backup to finish.");
        return;
    }
    const std::optional<BackupSet> chosen = _app.active_job(set_id);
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
        password = _app.config().encryption_password(id);
        password_saved = password && !password->empty();
        if (!password_saved) {
            password =
                _app.dialogs().ask_text("Encryption password", "Enter this backup set's encryption password:", true);
            if (password && !password->empty() &&
                _app.dialogs().ask_yes_no(
                    "Scheduled backups",
                    "Save this encryption password in Windows Credential Manager for scheduled runs?")) {
                try {
                    _app.config().set_encryption_password(id, *password);
                    password_saved = true;
                } catch (const std::exception&) {
                    _app.dialogs().show_warning(
                        "Password not saved",
                        "Windows could not save this password. This backup can run now, but scheduled runs "
                        "still need a saved password.");
                }
            }
        }
        if (!password || password->empty()) return;
    }
    // The dialogs ran the event loop: the set may have gone meanwhile.
    const std::optional<BackupSet> record = _app.active_job(id);
    if (!record) return;

    RunRequest request;
    request.set_id = id;
    request.password = password;
    if (_app.operations().blocked()) return;
    OperationTicket taken;
    try {
        // The reservation is taken with the gate, so that a scheduled run cannot slip in between.
        taken = _app.operations().try_begin(OperationKind::backup,
                                            [&] { request.run_id = _app.scheduler().begin_manual(id); });
    } catch (const std::exception& error) {
        _app.dialogs().show_error("Could not save backup state", error.what());
        return;
    }
    if (!taken) {
        if (!_app.operations().blocked())
            _app.dialogs().show_info("Operation in progress", "Wait for the current operation to finish.");
        return;
    }
    const SharedTicket ticket = share(std::move(taken));

    request.started = utc_now();
    _app.navigate("overview");
    update_activity("Backing up " + record->name(), "Preparing your backup\xe2\x80\xa6", 0.0);
    const auto engine = make_engine();
    update_operation_controls();
    const std::optional<std::string> carried = password_saved ? password : std::nullopt;
    // The database password is read for the id the set has once it is known to the service.
    const bool firebird = record->firebird_export();
    request.prepare = [this, carried](std::string& prepared_id) { _app.ensure_cloud_set(prepared_id, carried); };
    if (firebird) request.database_password = saved_database_password(_app.config());
    _app.run_async<RunOutcome>(
        [this, engine, request = std::move(request)]() mutable {
            return run_set(_app.config(), _app.scheduler(), *engine, std::move(request));
        },
        [this, ticket](const RunOutcome& outcome, std::exception_ptr error) {
            ticket->release();
            log_save_errors(outcome);
            if (error) {
                // run_set keeps every failure in its outcome; anything else is a fault to see in the log.
                log::error(LOG_MODULE, "A manual backup ended without its books being kept.");
                return;
            }
            present_outcome(outcome, false);
        });
}

// ---- The outcome of a run -------------------------------------------------------------------------------------

// A manual run answers the user who started it (a dialog, or a notice while hidden); a scheduled run only shows
// its outcome on the panel and asks for attention through the notification area.
void Runs::present_outcome(const RunOutcome& outcome, bool scheduled) {
    update_operation_controls();
    _app.refresh_protection_labels();
    if (!scheduled && !outcome.outcome_saved) return;

    const std::optional<Failure> failure = failure_of(outcome.error);
    const bool complete = !failure && outcome.complete();
    if (!complete && scheduled) _app.tray_events().put("backup_attention");
    if (failure && failure->cancelled) {
        update_activity(TITLE_CANCELLED, failure->text, 0.0);
        return;
    }
    if (failure) {
        update_activity(outcome_title(TITLE_ATTENTION, outcome.set), failure->text, std::nullopt, true);
        if (!scheduled) {
            if (_app.background())
                _app.notify_background("Backup needs attention. Open History in Halvane to see the report.");
            else
                _app.dialogs().show_error("Backup failed", failure->text);
        }
        if (failure->connection) _app.connection().set_connection_state(false, failure->text);
        return;
    }

    update_activity(outcome_title(complete ? TITLE_COMPLETE : TITLE_ATTENTION, outcome.set),
                    scheduled ? report_detail(outcome.result) : outcome.summary, std::nullopt, !complete);
    if (!scheduled) {
        if (_app.background())
            _app.notify_background(complete ? "Backup complete."
                                            : "Backup needs attention. Open History for the report.");
        else if (!complete)
            show_report(report_detail(outcome.result));
        _app.refresh_visible_status();
    }
    if (!outcome.set.is_local()) _app.connection().refresh_account_usage();
}

void Runs::show_report(const std::string& detail) {
    if (MainWindow* frame = _app.main_window())
        frame->show_report(detail);
    else if (AppWindow* window = _app.window())
        desktop::show_report(window, detail);
}

// ---- Scheduled runs -------------------------------------------------------------------------------------------

bool Runs::run_job_scheduled(const std::string& set_id) {
    if (_app.operations().blocked() || _app.operations().busy()) return false;
    const std::optional<BackupSet> copy = _app.config().sets().get(set_id);
    if (!copy || is_deleted(*copy)) return false;
    const BackupSet& snapshot = *copy;
    if (!snapshot.is_local() && (!_app.connection().account() || _app.connection().is_offline_account())) return false;
    const std::string& id = set_id;

    if (needs_elevation(snapshot)) {
        // Ask once per schedule period; declining keeps the slot due for the elevated copy or a later answer.
        const std::string period = schedule_period(snapshot, local_now());
        if (take_elevation_notice(_app.config(), snapshot, period)) {
            save_notice_state(_app.config());
            _app.tray_events().put(TrayEvent{"elevate", id, period});
        }
        return false;
    }

    std::optional<std::string> password;
    if (snapshot.encryption().mode == "client") {
        password = _app.config().encryption_password(id);
        if (!password || password->empty()) {
            // Once per local day, so that a tick every half minute does not flood the history.
            const std::string today = iso_date(local_now());
            if (today != snapshot.password_notice_date()) {
                _app.config().sets().update(id, [&](BackupSet& set) { set.set_password_notice_date(today); });
                save_notice_state(_app.config());
                try {
                    record_history(_app.config(), snapshot, ordered_json(), RunError(PASSWORD_WAITING_MESSAGE),
                                   utc_now());
                } catch (const std::exception& error) {
                    log::error(LOG_MODULE, std::string("Could not save the backup history: ") + error.what());
                }
            }
            return false;
        }
    }

    OperationTicket taken = _app.operations().try_begin(OperationKind::backup);
    if (!taken) return false;
    RunRequest request;
    request.set_id = id;
    request.started = utc_now();
    request.run_id = reserved_run_id(_app.config(), id);
    request.password = password;
    const std::shared_ptr<BackupEngine> engine = make_engine();
    const bool firebird = snapshot.firebird_export();
    request.prepare = [this, password](std::string& prepared_id) { _app.ensure_cloud_set(prepared_id, password); };
    if (firebird) request.database_password = saved_database_password(_app.config());
    const std::string title = "Scheduled backup: " + snapshot.name();
    const std::shared_ptr<UiGate> gate = _app.ui_gate();
    gate->post([this, gate, title] {
        if (!gate->closing.load()) update_activity(title, "Preparing\xe2\x80\xa6", 0.0);
    });
    _app.start_worker([this, gate, engine, ticket = share(std::move(taken)), request = std::move(request)]() mutable {
        platform::set_thread_name("HalvaneScheduledBackup");
        RunOutcome outcome = run_set(_app.config(), _app.scheduler(), *engine, std::move(request));
        ticket->release();
        log_save_errors(outcome);
        gate->post([this, gate, outcome = std::move(outcome)] {
            if (!gate->closing.load()) present_outcome(outcome, true);
        });
    });
    return true;
}

}  // namespace halvane::desktop
