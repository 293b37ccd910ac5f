// The run life cycle shared by the CLI and the desktop client.
#include "core/runs/set_run.h"

#include <stdexcept>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "util/text.h"

namespace halvane {
namespace {

// A whole-number figure of the run result as the summary prints it, grouped like every count (12,388); 0 when
// absent.
std::string count_text(const ordered_json& result, const char* key) {
    if (!result.is_object()) return "0";
    const auto found = result.find(key);
    if (found == result.end() || !found->is_number()) return "0";
    if (found->is_number_unsigned()) return group_thousands(static_cast<long long>(found->get<unsigned long long>()));
    if (found->is_number_float()) return group_thousands(static_cast<long long>(found->get<double>()));
    return group_thousands(found->get<long long>());
}

// The same lookup as count_text, but as a double for human_bytes. A missing or non-numeric figure
// gives 0.0, so the summary can still be built.
double number_of(const ordered_json& result, const char* key) {
    if (!result.is_object()) return 0.0;
    const auto found = result.find(key);
    return found != result.end() && found->is_number() ? found->get<double>() : 0.0;
}

}  // namespace

std::string run_summary(const ordered_json& result) {
    std::string text = count_text(result, "files") + " files captured; " +
                       human_bytes(number_of(result, "uploaded_bytes")) + " transferred. " +
                       count_text(result, "skipped_files") + " skipped files/folders.";
    // The object test comes first because value() throws on anything that is not an object, a null
    // result included.
    if (result.is_object() && result.value("local", false) == true)
        text += " Saved at " + text_member(result, "destination") + ".";
    return text;
}

// An error outranks whatever the result says. Without one, a status such as "warning" passes
// through unchanged.
std::string run_status(const ordered_json& result, const std::optional<RunError>& error) {
    if (error) return error->cancelled ? "cancelled" : "failed";
    const std::string status = text_member(result, "status");
    return status.empty() ? "complete" : status;
}

std::string reserve_manual_run(BackupScheduler& scheduler, const std::string& set_id) {
    try {
        // When saving fails, begin_manual has already put the set's earlier state back before it
        // rethrows, so only the message is adapted here.
        return scheduler.begin_manual(set_id);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(RESERVE_FAILED_PREFIX) + error.what());
    }
}

std::string reserved_run_id(const ClientConfig& config, const std::string& set_id) {
    const std::optional<BackupSet> set = config.sets().get(set_id);
    if (!set) return {};
    const std::optional<RetryState> state = set->retry_state();
    return state ? state->run_id() : std::string();
}

namespace {

// What runs the set once it is prepared: the engine, or nothing for a run that could not start.
using Backup = std::function<ordered_json(const BackupSet& set, const std::optional<std::string>& database_password,
                                          BackupEngine::SetFindings& findings)>;

RunOutcome keep_books_of(ClientConfig& config, BackupScheduler& scheduler, RunRequest request,
                         const RunObserver& observer, const Backup& backup) {
    RunOutcome outcome;
    outcome.set_id = request.set_id;
    outcome.run_id = request.run_id;
    outcome.started = request.started;

    // The engine works on a copy: a set added, edited or removed meanwhile never moves under the run. The last
    // copy seen also serves the history entry of a set removed during its run.
    const std::optional<BackupSet> found = config.sets().get(outcome.set_id);
    BackupSet set = found.value_or(BackupSet::from_json(ordered_json()));
    BackupEngine::SetFindings findings;
    try {
        if (!found) throw std::runtime_error(SET_GONE_MESSAGE);
        if (request.prepare) {
            request.prepare(outcome.set_id);
            const std::optional<BackupSet> prepared = config.sets().get(outcome.set_id);
            if (!prepared) throw std::runtime_error(SET_GONE_MESSAGE);
            set = *prepared;
        }
        std::optional<std::string> database_password;
        if (request.database_password) database_password = request.database_password(outcome.set_id);
        outcome.result = backup(set, database_password, findings);
    } catch (...) {
        outcome.error = std::current_exception();
        outcome.result = ordered_json();
    }
    outcome.run_error = run_error(outcome.error);
    outcome.status = run_status(outcome.result, outcome.run_error);

    // The storage name a local run settled on stays with the set for good, so a rename keeps its folder.
    if (findings.local_storage_name) {
        set.set_local_storage_name(*findings.local_storage_name);
        config.sets().update(outcome.set_id, [&](BackupSet& stored) {
            if (!stored.stored("local_storage_name")) stored.set_local_storage_name(*findings.local_storage_name);
        });
    }
    try {
        scheduler.record_outcome(outcome.set_id,
                                 outcome.error ? std::nullopt : std::optional<ordered_json>(outcome.result),
                                 outcome.error, std::nullopt, outcome.run_id);
    } catch (const std::exception& failure) {
        outcome.outcome_saved = false;
        outcome.outcome_save_error = failure.what();
    }
    // A set removed during its run keeps its last copy for the history entry.
    outcome.set = config.sets().get(outcome.set_id).value_or(set);
    try {
        outcome.history_entry = record_history(config, outcome.set, outcome.error ? ordered_json() : outcome.result,
                                               outcome.error, outcome.started);
    } catch (const std::exception& failure) {
        outcome.history_save_error = failure.what();
    }
    if (!outcome.error) outcome.summary = run_summary(outcome.result);
    if (observer.finished) observer.finished(outcome);
    return outcome;
}

}  // namespace

RunOutcome run_set(ClientConfig& config, BackupScheduler& scheduler, BackupEngine& engine, RunRequest request,
                   const RunObserver& observer) {
    if (observer.status) engine.status = observer.status;
    if (observer.progress) engine.progress = observer.progress;
    const std::optional<std::string> password = request.password;
    return keep_books_of(config, scheduler, std::move(request), observer,
                         [&](const BackupSet& set, const std::optional<std::string>& database_password,
                             BackupEngine::SetFindings& findings) {
                             return engine.backup_set(set, password, &findings, database_password);
                         });
}

RunOutcome close_unstarted_run(ClientConfig& config, BackupScheduler& scheduler, RunRequest request,
                               std::exception_ptr error, const RunObserver& observer) {
    request.prepare = nullptr;  // nothing is prepared for a run that does not start
    request.database_password = nullptr;
    return keep_books_of(config, scheduler, std::move(request), observer,
                         [&](const BackupSet&, const std::optional<std::string>&,
                             BackupEngine::SetFindings&) -> ordered_json { std::rethrow_exception(error); });
}

}  // namespace halvane
