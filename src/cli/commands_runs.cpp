// "run" and "scheduler". Both keep the books of the desktop client's runs through the core's run life cycle
// (run_set): the scheduler reserves the run (manual reservations through begin_manual), the engine runs it on a
// copy of the set, record_outcome decides the retry chain and record_history writes the history entry. Both
// hold the session lock for their whole life, so they never run beside the desktop client or each other, and
// one run at a time is a property of the session.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cloud_account.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "core/engine/backup_engine.h"
#include "core/runs/run_admission.h"
#include "core/runs/set_run.h"
#include "core/scheduling/scheduler.h"
#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/shell/history.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::cli {
namespace {

// The saved database password of a set with Firebird exports; a credential store that cannot be read gives none,
// and the export then skips the database with its own message.
std::function<std::optional<std::string>(const std::string& set_id)> database_password(ClientConfig& config) {
    use_keyring(config);
    return saved_database_password(config);
}

constexpr const char* RUN_BUSY_MESSAGE =
    "Halvane Backup is already running in this session (the desktop client, \"halvane-cli scheduler\" or "
    "another \"halvane-cli run\"). Run the backup there, or wait until it has finished.";
constexpr const char* SCHEDULER_BUSY_MESSAGE =
    "Another copy of Halvane Backup is already running in this session (the desktop client or another "
    "\"halvane-cli scheduler\"), and it schedules the backups. Only one copy schedules backups at a time.";
constexpr const char* ELEVATION_MESSAGE =
    "needs administrator rights (a disk image, or open-file protection set to \"required\"). Run halvane-cli "
    "as an administrator (root).";
constexpr const char* CLOUD_MESSAGE =
    "backs up to the Halvane cloud service; this scheduler runs local sets only. Run it now with \"halvane-cli "
    "run\", or let the desktop client schedule it.";

// A run that cannot be started here at all; nothing is reserved for it.
void check_runnable(const BackupSet& set) {
    const std::string name = "The backup set \"" + set.name() + "\" ";
    if (needs_elevation(set)) throw std::runtime_error(name + ELEVATION_MESSAGE);
}

bool cancelled(const std::optional<RunError>& error) { return error && error->cancelled; }

// The exit code of a finished run. A run the scheduler counts as healthy (complete, or warnings with nothing
// skipped) succeeds: without a snapshot helper every run with open-file protection "auto" carries a warning,
// so failing on warnings would fail every run on such a computer. Anything skipped is worth a script's
// attention.
long long skipped_count(const ordered_json& result) {
    if (!result.is_object() || !result.contains("skipped_files")) return 0;
    return json_whole_number(result["skipped_files"]).value_or(0);
}

int run_exit_code(const ordered_json& result, const std::optional<RunError>& error) {
    if (error) return error->cancelled ? EXIT_CANCELLED : EXIT_FAILED;
    const std::string status = result.is_object() && result.contains("status") && result["status"].is_string()
                                   ? result["status"].get<std::string>()
                                   : "complete";
    const bool healthy = (status == "complete" || status == "warning") && skipped_count(result) == 0;
    return healthy ? EXIT_OK : EXIT_WARNING;
}

// ---- run SET ---------------------------------------------------------------------------------------------------

int run_now(const Options& options, const std::string& key) {
    InterruptWatcher interrupts;
    auto session = claim_session(RUN_BUSY_MESSAGE);
    ClientConfig config;
    const BackupSet set = find_set(config, key);
    check_runnable(set);
    // A cloud set needs the sign-in and its saved password before anything is reserved.
    const CloudRun cloud = prepare_cloud_run(config, set);
    if (interrupts.interrupted()) throw BackupCancelled("Cancelled before the backup started.");

    // Manual runs are reserved like scheduled ones; this scheduler never ticks, it only keeps the books.
    BackupScheduler scheduler(config.sets(), [](const std::string&) { return false; });
    RunRequest request;
    request.set_id = set.id();
    request.run_id = reserve_manual_run(scheduler, request.set_id);
    request.password = cloud.password;

    const std::string name = set.name();
    request.started = utc_now();
    ProgressDisplay display(ProgressDisplay::choose(options.quiet), std::cerr);
    display.begin("Backing up " + name);
    display.status("Preparing your backup\u2026");
    BackupEngine engine(
        cloud.api, [&display](const std::string& text) { display.status(text); },
        [&display](double fraction) { display.progress(fraction); });
    if (set.firebird_export()) request.database_password = database_password(config);
    interrupts.on_interrupt([&] {
        if (engine.cancel())
            display.note("Cancel requested \u2014 waiting for a safe stopping point");
        else
            display.note("The backup is finishing safely and can no longer be cancelled.");
    });
    request.prepare = [&engine, &cloud](std::string& set_id) { bind_cloud_run(engine, set_id, cloud); };

    RunObserver observer;
    observer.finished = [&](const RunOutcome&) {
        interrupts.on_interrupt(nullptr);
        display.finish();
    };
    const RunOutcome outcome = run_set(config, scheduler, engine, std::move(request), observer);
    if (outcome.outcome_save_error) print_error("Could not save backup state: " + *outcome.outcome_save_error);
    if (outcome.history_save_error) print_error("Could not save the history entry: " + *outcome.history_save_error);

    const auto& error = outcome.run_error;
    const int code = run_exit_code(outcome.result, error);
    if (options.json) {
        ordered_json record = ordered_json::object();
        record["status"] = outcome.status;
        record["job_id"] = outcome.set_id;
        record["job_name"] = name;
        record["run_id"] = outcome.run_id;
        record["started_at"] = iso_utc(outcome.started);
        record["result"] = outcome.result;
        record["error"] = error ? ordered_json(error->message) : ordered_json();
        record["retry_state"] = outcome.set.stored("retry_state").value_or(ordered_json());
        print_json(record);
    }
    if (error) {
        print_error((cancelled(error) ? "Backup cancelled: " : "Backup failed: ") + error->message);
        return code;
    }
    if (!options.json) {
        print_line((outcome.complete() ? "Backup complete: " : "Backup needs attention: ") + outcome.summary);
        if (!outcome.complete()) print_line(report_detail(outcome.result));
    }
    return code;
}

// ---- scheduler -------------------------------------------------------------------------------------------------

// The scheduler's runner and the worker of each accepted run. `_mutex` plays the desktop client's operation
// lock: it is taken before the scheduler lock, never after it. Records are read as copies from the store.
class ScheduledRuns {
public:
    ScheduledRuns(ClientConfig& config, const Options& options)
        : _config(config),
          _options(options),
          // A bar on a terminal; a log gets the start and the end of each run, not its progress.
          _display_mode(ProgressDisplay::choose(options.quiet) == ProgressDisplay::Mode::bar
                            ? ProgressDisplay::Mode::bar
                            : ProgressDisplay::Mode::quiet),
          _display(_display_mode, std::cerr) {}

    ~ScheduledRuns() { join(); }

    void attach(BackupScheduler& scheduler) { _scheduler = &scheduler; }

    // The runner; called on the scheduler thread without the scheduler lock.
    bool offer(const std::string& set_id) {
        std::lock_guard operation(_mutex);
        const std::optional<BackupSet> copy = _config.sets().get(set_id);
        if (_stopping || _running || !copy || copy->deleted()) return false;
        const BackupSet& set = *copy;
        const std::string name = set.name();
        if (!set.is_local()) {
            // Declined like a cloud set while offline: the slot stays due for the desktop client.
            if (_told_cloud.insert(set_id).second) _say("The backup set \"" + name + "\" " + CLOUD_MESSAGE);
            return false;
        }
        if (needs_elevation(set)) {
            _elevation_notice(set);
            return false;
        }
        if (_worker.joinable()) _worker.join();  // the previous run has finished: `_running` is clear

        RunRequest request;
        request.set_id = set_id;
        request.run_id = reserved_run_id(_config, set_id);
        request.started = utc_now();
        _running = true;
        _engine = std::make_unique<BackupEngine>(
            nullptr, [this](const std::string& text) { _display.status(text); },
            [this](double fraction) { _display.progress(fraction); });
        if (set.firebird_export()) request.database_password = database_password(_config);
        if (_display_mode == ProgressDisplay::Mode::bar) {
            _display.begin("Scheduled backup: " + name);
            _display.status("Preparing\u2026");
        } else {
            _say("Scheduled backup: " + name);
        }
        _worker = std::thread([this, request = std::move(request), name]() mutable {
            platform::set_thread_name("HalvaneScheduledBackup");
            _work(std::move(request), name);
        });
        return true;
    }

    // Refuses new runs and cancels the one in progress at its next safe point.
    void stop() {
        std::lock_guard operation(_mutex);
        _stopping = true;
        if (_engine && !_engine->cancel())
            _say("The running backup is finishing safely and can no longer be cancelled.");
    }

    void join() {
        std::thread worker;
        {
            std::lock_guard operation(_mutex);
            worker = std::move(_worker);
        }
        if (worker.joinable()) worker.join();
    }

private:
    // On the run's worker thread.
    void _work(RunRequest request, const std::string& name) {
        RunObserver observer;
        observer.finished = [this](const RunOutcome&) { _display.finish(); };
        const RunOutcome outcome = run_set(_config, *_scheduler, *_engine, std::move(request), observer);
        if (outcome.outcome_save_error) _say("Could not save backup state: " + *outcome.outcome_save_error);
        if (outcome.history_save_error) _say("Could not save the history entry: " + *outcome.history_save_error);
        if (const auto& error = outcome.run_error)
            _say((error->cancelled ? "Backup cancelled: " : "Backup failed: ") + name + " \u00b7 " + error->message);
        else
            _say((outcome.complete() ? "Backup complete: " : "Backup needs attention: ") + name + " \u00b7 " +
                 outcome.summary);
        if (_options.json && !outcome.history_entry.is_null()) {
            std::lock_guard output(_output_mutex);
            std::cout << dump_line(outcome.history_entry) << std::endl;
        }
        std::lock_guard operation(_mutex);
        _engine.reset();
        _running = false;
    }

    // Asks for administrator rights once per schedule period, as the desktop client does.
    void _elevation_notice(const BackupSet& set) {
        if (!take_elevation_notice(_config, set, schedule_period(set, local_now()))) return;
        try {
            _config.save();
        } catch (const std::exception& error) {
            log::error("cli", std::string("Could not save the configuration: ") + error.what());
        }
        _say("The backup set \"" + set.name() + "\" " + ELEVATION_MESSAGE);
    }

    void _say(const std::string& text) {
        if (_display_mode == ProgressDisplay::Mode::quiet)
            std::cerr << text << std::endl;
        else
            _display.note(text);
    }

    ClientConfig& _config;
    const Options& _options;
    BackupScheduler* _scheduler = nullptr;
    ProgressDisplay::Mode _display_mode;
    ProgressDisplay _display;
    std::mutex _mutex;
    std::mutex _output_mutex;
    bool _stopping = false;
    bool _running = false;
    std::unique_ptr<BackupEngine> _engine;
    std::thread _worker;
    std::set<std::string> _told_cloud;
};

int run_scheduler(const Options& options, double interval_seconds) {
    InterruptWatcher interrupts;
    auto session = claim_session(SCHEDULER_BUSY_MESSAGE);
    ClientConfig config;
    ScheduledRuns runs(config, options);
    const auto interval = std::chrono::milliseconds(std::max<long long>(1, std::llround(interval_seconds * 1000)));
    // The scheduler reads and changes the records through the store, by id and under its lock only.
    BackupScheduler scheduler(
        config.sets(), [&runs](const std::string& set_id) { return runs.offer(set_id); }, interval);
    runs.attach(scheduler);
    scheduler.start();
    std::cerr << "Scheduler running for " << active_sets(config).size() << " backup set(s); press Ctrl-C to stop."
              << std::endl;

    interrupts.on_interrupt([&] {
        scheduler.stop();
        runs.stop();
    });
    interrupts.wait();
    runs.join();
    std::cerr << "Scheduler stopped." << std::endl;
    return EXIT_OK;
}

}  // namespace

void add_run_commands(CLI::App& app, const Options& options, Action& action) {
    auto set_key = std::make_shared<std::string>();
    auto* run = app.add_subcommand("run", "Back up a set now, with the same books as a manual run in the window");
    run->add_option("SET", *set_key, "Name or id of the backup set")->required();
    run->callback(
        [&options, &action, set_key] { action = [&options, set_key] { return run_now(options, *set_key); }; });

    auto interval = std::make_shared<double>(DEFAULT_SCHEDULER_INTERVAL.count() / 1000.0);
    auto* scheduler = app.add_subcommand(
        "scheduler", "Run due backup sets on their schedules, with retries, until Ctrl-C (or SIGTERM) stops it");
    scheduler->add_option("--interval", *interval, "Seconds between checks for due sets")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    scheduler->callback(
        [&options, &action, interval] { action = [&options, interval] { return run_scheduler(options, *interval); }; });
}

}  // namespace halvane::cli
