// Backup runs inside the desktop client: the manual run started from the window and the scheduled run started
// by the scheduler's runner, the activity panel they both feed, the engine factory, the pause and cancel
// controls that restores and verifications share, and the elevated restart for sets that need administrator
// rights.
//
// Threads: start_job and its completion, the panel and the controls run on the user-interface thread. The
// scheduler's runner and the scheduled worker never touch widgets; they post through the gate or put events on
// the tray queue. The operation lock is only held for the test-and-set of the flags and around the manual
// reservation (order: operation lock, scheduler lock, configuration lock).
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/shell/elevation.h"
#include "core/shell/history.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {
namespace {

constexpr const char* LOG_MODULE = "desktop";
constexpr std::size_t ACTIVITY_TEXT_LIMIT = 450;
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

std::string text_member(const ordered_json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string result_status(const ordered_json& result) {
    const std::string status = text_member(result, "status");
    return status.empty() ? "complete" : status;
}

// A whole-number figure of the run result as the summary prints it; 0 when absent.
std::string count_text(const ordered_json& result, const char* key) {
    if (!result.is_object()) return "0";
    const auto found = result.find(key);
    if (found == result.end() || !found->is_number()) return "0";
    if (found->is_number_float()) return std::to_string(static_cast<long long>(found->get<double>()));
    return found->dump();
}

double number_of(const ordered_json& result, const char* key) {
    if (!result.is_object()) return 0.0;
    const auto found = result.find(key);
    return found != result.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string set_name(const ordered_json& set) { return job_text(set, "name"); }

std::string retry_run_id(const ordered_json& set) {
    const ordered_json* state = retry_state_of(set);
    if (!state || !state->is_object()) return {};
    const auto found = state->find("run_id");
    return found != state->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The live record of a run's set, found by the run's reservation; set edits wait for the run, so the pointer
// taken at its start is only the fallback.
ordered_json* live_set(ClientConfig& config, const ordered_json* set, const std::string& run_id) {
    std::lock_guard lock(config.lock());
    auto jobs = config.data.find("jobs");
    if (jobs == config.data.end() || !jobs->is_array()) return nullptr;
    if (!run_id.empty())
        for (auto& entry : *jobs)
            if (entry.is_object() && retry_run_id(entry) == run_id) return &entry;
    // A recovery or a newer run replaced the reservation: the outcome is then ignored, the history still written.
    for (auto& entry : *jobs)
        if (&entry == set) return &entry;
    return nullptr;
}

// A consistent copy of a set record, for reading outside the locks.
ordered_json copy_of(BackupScheduler& scheduler, ClientConfig& config, const ordered_json& set) {
    std::lock_guard schedule_lock(scheduler.lock());
    std::lock_guard config_lock(config.lock());
    return set;
}

// Stores `value` under `key` of the set and saves. A failed save is only logged: the in-memory value still
// keeps the notice from repeating within this process.
void store_set_key(BackupScheduler& scheduler, ClientConfig& config, ordered_json& set, const char* key,
                   const std::string& value) {
    std::lock_guard schedule_lock(scheduler.lock());
    std::lock_guard config_lock(config.lock());
    set[key] = value;
    try {
        config.save();
    } catch (const std::exception& error) {
        log::error(LOG_MODULE, std::string("Could not save the backup set's notice state: ") + error.what());
    }
}

}  // namespace

// ---- The activity panel and the operation controls ----------------------------------------------------------

void HalvaneApp::update_activity(std::optional<std::string> title, std::optional<std::string> text,
                                 std::optional<double> progress) {
    if (title) activity.title = std::move(*title);
    if (text) activity.text = std::move(*text);
    if (progress) activity.progress = std::clamp(*progress, 0.0, 1.0);
    if (ui.activity_title) ui.activity_title->setText(QString::fromStdString(activity.title));
    if (ui.activity_status)
        ui.activity_status->setText(QString::fromStdString(cut_code_points(activity.text, ACTIVITY_TEXT_LIMIT)));
    if (ui.activity_progress) ui.activity_progress->setValue(static_cast<int>(std::lround(activity.progress * 100)));
}

std::shared_ptr<BackupEngine> HalvaneApp::make_engine() {
    // Both callbacks come from the engine's thread; the panel is only changed on the user-interface thread.
    auto engine = std::make_shared<BackupEngine>(
        api,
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
    std::lock_guard lock(job_lock);
    active_engine = engine;
    return engine;
}

namespace {

// The engine of the running operation, or null when none runs.
std::shared_ptr<BackupEngine> running_engine(HalvaneApp& app) {
    std::lock_guard lock(app.job_lock);
    return app.active_engine && app.running_job.load() ? app.active_engine : nullptr;
}

}  // namespace

void HalvaneApp::update_operation_controls() {
    const auto engine = running_engine(*this);
    if (!engine) {
        if (ui.pause_button) {
            ui.pause_button->setEnabled(false);
            ui.pause_button->setText("Pause");
        }
        if (ui.cancel_button) ui.cancel_button->setEnabled(false);
        if (ui.operation_label) ui.operation_label->setText("No operation running");
        return;
    }
    const OperationControl& control = engine->control;
    const OperationControl::PhaseView view = control.view();
    const bool cancelled = control.is_cancelled();
    const bool paused = control.is_paused();
    if (ui.pause_button) {
        ui.pause_button->setEnabled(view.can_pause && !cancelled);
        ui.pause_button->setText(paused ? "Resume" : "Pause");
    }
    if (ui.cancel_button) ui.cancel_button->setEnabled(view.can_cancel && !cancelled);
    if (ui.operation_label) {
        std::string text = view.phase;
        if (cancelled)
            text = "Cancel requested \xe2\x80\x94 waiting for a safe stopping point";
        else if (paused)
            text = "Pause requested \xe2\x80\x94 resumes from this point";
        ui.operation_label->setText(QString::fromStdString(text));
    }
}

void HalvaneApp::toggle_pause() {
    if (const auto engine = running_engine(*this)) {
        if (engine->control.is_paused())
            engine->resume();
        else
            engine->pause();  // refused during a commit
    }
    update_operation_controls();
}

void HalvaneApp::cancel_operation() {
    const auto engine = running_engine(*this);
    if (engine && engine->control.can_cancel() &&
        ask_yes_no("Cancel current operation?",
                   "Stop at the next safe point? In-flight network requests must finish first. Native Windows imaging "
                   "finishes before cancellation takes effect. Completed restore points are kept. A cancelled run "
                   "must be started again."))
        engine->cancel();
    update_operation_controls();
}

// ---- Administrator rights -----------------------------------------------------------------------------------

bool HalvaneApp::needs_elevation(const ordered_json& set) const {
    if (!is_image_set(set) && job_text(set, "snapshot_mode") != "required") return false;
    try {
        return !platform::is_admin();
    } catch (const std::exception&) {
        return true;  // an administrator test that fails counts as not elevated
    }
}

void HalvaneApp::elevate_for_job(const ordered_json& set, const std::optional<std::string>& period) {
    if (closing.load() || exit_prompt.load()) return;
    const std::string id = job_text(set, "id");
    if (!ask_yes_no("Windows administrator approval",
                    "Windows needs administrator permission for this backup. Halvane will ask Windows for approval, "
                    "restart, and run this set. Other settings and schedules are kept.\n\nUse the same Windows "
                    "account. Scheduled image backups also require approval unless Halvane is already elevated. "
                    "Continue?"))
        return;
    {
        std::lock_guard lock(job_lock);
        if (closing.load() || exit_prompt.load() || running_job.load() || saving_job.load()) return;
        saving_job = true;
    }
    try {
        config->save();
        restart_elevated(id);
        if (period) {
            // This copy must not run the slot itself before it exits: the elevated copy runs it.
            std::lock_guard schedule_lock(scheduler->lock());
            std::lock_guard config_lock(config->lock());
            for (ordered_json* live : active_jobs())
                if (job_text(*live, "id") == id) (*live)["last_schedule_period"] = *period;
            config->save();
        }
    } catch (const std::exception& error) {
        saving_job = false;
        show_error("Administrator approval", error.what());
        return;
    }
    {
        std::lock_guard lock(job_lock);
        closing = true;
    }
    scheduler->stop();
    tray->stop();
    if (window) window->deleteLater();  // the event loop ends with the window and the elevated copy takes over
}

// ---- Manual runs ----------------------------------------------------------------------------------------------

void HalvaneApp::start_job(ordered_json& set) {
    if (closing.load() || exit_prompt.load()) return;
    if (running_job.load()) {
        show_info("Backup running", "Wait for the current backup to finish.");
        return;
    }
    if (needs_elevation(set)) {
        elevate_for_job(set);
        return;
    }
    const std::string id = job_text(set, "id");
    std::optional<std::string> password;
    bool password_saved = false;  // only a saved password may follow the set to a new id on the service
    if (job_encryption_mode(set) == "client") {
        password = config->encryption_password(id);
        password_saved = password && !password->empty();
        if (!password_saved) {
            password = ask_text("Encryption password", "Enter this backup set's encryption password:", true);
            if (password && !password->empty() &&
                ask_yes_no("Scheduled backups",
                           "Save this encryption password in Windows Credential Manager for scheduled runs?")) {
                try {
                    config->set_encryption_password(id, *password);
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
    // The dialogs ran the event loop: take the set from the list again rather than trusting the old reference.
    ordered_json* record = nullptr;
    for (ordered_json* live : active_jobs())
        if (job_text(*live, "id") == id) record = live;
    if (!record) return;
    ordered_json& chosen = *record;

    bool busy = false;
    std::string run_id;
    std::optional<std::string> reservation_error;
    {
        std::lock_guard lock(job_lock);
        if (closing.load() || exit_prompt.load()) return;
        if (running_job.load() || saving_job.load()) {
            busy = true;
        } else {
            running_job = true;
            try {
                run_id = scheduler->begin_manual(chosen);
            } catch (const std::exception& error) {
                running_job = false;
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

    const Instant started = utc_now();
    navigate("overview");
    update_activity("Backing up " + set_name(chosen), "Preparing your backup\xe2\x80\xa6", 0.0);
    const auto engine = make_engine();
    update_operation_controls();
    const std::optional<std::string> carried = password_saved ? password : std::nullopt;
    run_async<ordered_json>(
        [this, record, engine, password, carried] {
            ensure_cloud_job(*record, carried);
            if (job_flag(*record, "firebird_export"))
                engine->database_password = config->firebird_password(job_text(*record, "id"));
            return engine->backup_job(*record, password);
        },
        [this, record, run_id, started](const ordered_json& result, std::exception_ptr error) {
            _finish_manual_run(record, run_id, started, result, error);
        });
}

std::pair<bool, ordered_json> HalvaneApp::_record_run_end(ordered_json* set, const std::string& run_id, Instant started,
                                                          const ordered_json& result, std::exception_ptr error,
                                                          const char* kind) {
    ordered_json* live = live_set(*config, set, run_id);
    if (!live) {
        log::error(LOG_MODULE, std::string("A ") + kind + " backup finished for a backup set that no longer exists.");
        return {true, ordered_json::object()};
    }
    bool outcome_saved = true;
    try {
        scheduler->record_outcome(*live, error ? std::nullopt : std::optional<ordered_json>(result), error,
                                  std::nullopt, run_id);
    } catch (const std::exception& failure) {
        outcome_saved = false;
        log::error(LOG_MODULE, std::string("Could not save the backup outcome: ") + failure.what());
    }
    ordered_json record = copy_of(*scheduler, *config, *live);
    try {
        record_history(*config, record, error ? ordered_json() : result, error, started);
    } catch (const std::exception& failure) {
        log::error(LOG_MODULE, std::string("Could not save the backup history: ") + failure.what());
    }
    return {outcome_saved, record};
}

void HalvaneApp::_finish_manual_run(ordered_json* set, const std::string& run_id, Instant started,
                                    const ordered_json& result, std::exception_ptr error) {
    {
        std::lock_guard lock(job_lock);
        running_job = false;
        active_engine = nullptr;
    }
    update_operation_controls();

    const auto [outcome_saved, record] = _record_run_end(set, run_id, started, result, error, "manual");
    refresh_protection_labels();
    if (!outcome_saved) return;

    if (const std::optional<Failure> failure = failure_of(error)) {
        if (failure->cancelled) {
            update_activity(TITLE_CANCELLED, failure->text, 0.0);
            return;
        }
        update_activity(TITLE_ATTENTION, failure->text, std::nullopt);
        if (background.load())
            notify_background("Backup needs attention. Open History in Halvane to see the report.");
        else
            show_error("Backup failed", failure->text);
        if (failure->connection) set_connection_state(false, failure->text);
        return;
    }

    const bool complete = result_status(result) == "complete";
    std::string text = count_text(result, "files") + " files captured; " +
                       human_bytes(number_of(result, "uploaded_bytes")) + " transferred. " +
                       count_text(result, "skipped_files") + " skipped files/folders.";
    if (result.is_object() && result.value("local", false) == true)
        text += " Saved at " + text_member(result, "destination") + ".";
    update_activity(complete ? TITLE_COMPLETE : TITLE_ATTENTION, text, std::nullopt);
    if (background.load())
        notify_background(complete ? "Backup complete." : "Backup needs attention. Open History for the report.");
    else if (!complete)
        show_report(report_detail(result));
    refresh_visible_status();
    if (!is_local_set(record)) refresh_account_usage();
}

void HalvaneApp::show_report(const std::string& detail) {
    ui.report_window = desktop::show_report(window.data(), detail);
}

// ---- Scheduled runs -------------------------------------------------------------------------------------------

bool HalvaneApp::run_job_scheduled(ordered_json& set) {
    const auto busy = [this] {
        return running_job.load() || saving_job.load() || closing.load() || exit_prompt.load();
    };
    if (busy()) return false;
    const ordered_json snapshot = copy_of(*scheduler, *config, set);
    if (is_deleted(snapshot)) return false;
    if (!is_local_set(snapshot) && (!account() || is_offline_account())) return false;
    const std::string id = job_text(snapshot, "id");

    if (needs_elevation(snapshot)) {
        // Ask once per schedule period; declining keeps the slot due for the elevated copy or a later answer.
        const std::string period = schedule_period(snapshot, local_now());
        if (period != job_text(snapshot, "elevation_notice_period")) {
            store_set_key(*scheduler, *config, set, "elevation_notice_period", period);
            tray_events.put(TrayEvent{"elevate", id, period});
        }
        return false;
    }

    std::optional<std::string> password;
    if (job_encryption_mode(snapshot) == "client") {
        password = config->encryption_password(id);
        if (!password || password->empty()) {
            // Once per local day, so that a tick every half minute does not flood the history.
            const std::string today = iso_date(local_now());
            if (today != job_text(snapshot, "password_notice_date")) {
                store_set_key(*scheduler, *config, set, "password_notice_date", today);
                try {
                    record_history(*config, snapshot, ordered_json(), RunError(PASSWORD_WAITING_MESSAGE), utc_now());
                } catch (const std::exception& error) {
                    log::error(LOG_MODULE, std::string("Could not save the backup history: ") + error.what());
                }
            }
            return false;
        }
    }

    {
        std::lock_guard lock(job_lock);
        if (busy()) return false;
        running_job = true;
    }
    const Instant started = utc_now();
    std::string run_id;
    {
        std::lock_guard schedule_lock(scheduler->lock());
        std::lock_guard config_lock(config->lock());
        run_id = retry_run_id(set);
    }
    make_engine();
    const std::string title = "Scheduled backup: " + set_name(snapshot);
    gate->post([this, gate = gate, title] {
        if (!gate->closing.load()) update_activity(title, "Preparing\xe2\x80\xa6", 0.0);
    });
    ordered_json* record = &set;
    start_worker(gate, [this, record, run_id, password, started] {
        platform::set_thread_name("HalvaneScheduledBackup");
        _scheduled_worker(record, run_id, password, started);
    });
    return true;
}

void HalvaneApp::_scheduled_worker(ordered_json* set, std::string run_id, std::optional<std::string> password,
                                   Instant started) {
    std::shared_ptr<BackupEngine> engine;
    {
        std::lock_guard lock(job_lock);
        engine = active_engine;
    }
    ordered_json result;
    std::exception_ptr error;
    try {
        if (!engine) throw std::runtime_error("The scheduled backup could not be started.");
        ensure_cloud_job(*set, password);
        if (job_flag(*set, "firebird_export"))
            engine->database_password = config->firebird_password(job_text(*set, "id"));
        result = engine->backup_job(*set, password);
    } catch (...) {
        error = std::current_exception();
    }

    // Each step runs even when the one before it failed.
    const ordered_json record = _record_run_end(set, run_id, started, result, error, "scheduled").second;
    {
        std::lock_guard lock(job_lock);
        running_job = false;
        active_engine = nullptr;
    }

    const std::optional<Failure> failure = failure_of(error);
    const bool complete = !failure && result_status(result) == "complete";
    std::string title = TITLE_COMPLETE;
    if (failure && failure->cancelled)
        title = TITLE_CANCELLED;
    else if (!complete)
        title = TITLE_ATTENTION;
    const std::string text = failure ? failure->text : report_detail(result);
    const std::optional<double> progress = failure && failure->cancelled ? std::optional<double>(0.0) : std::nullopt;
    gate->post([this, gate = gate, title, text, progress] {
        if (!gate->closing.load()) update_activity(title, text, progress);
    });
    gate->post([this, gate = gate] {
        if (!gate->closing.load()) refresh_protection_labels();
    });
    if (!failure && !is_local_set(record))
        gate->post([this, gate = gate] {
            if (!gate->closing.load()) refresh_account_usage();
        });
    if (failure && failure->connection)
        gate->post([this, gate = gate, text] {
            if (!gate->closing.load()) set_connection_state(false, text);
        });
    if (!complete) tray_events.put("backup_attention");
}

}  // namespace halvane::desktop
