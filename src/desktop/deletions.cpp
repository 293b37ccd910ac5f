// The set editing part's deletions (removing backup sets and deleting cloud restore points: the typed
// confirmation, the saving ticket held from the confirmation to the end, the service call on a worker and the
// messages after it) and the pause and resume of a set's automatic runs, the other change the Backup sets page
// makes to a record by itself.
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/app.h"
#include "desktop/set_editing.h"
#include "util/log.h"

namespace halvane::desktop {
namespace {

constexpr const char* UPDATE_SERVER_MESSAGE = "Update the server to 0.3.0 or later before deleting cloud backup data.";

// The stored values of some keys of a record (nullopt for an absent key), to put back when a save fails.
using KeptKeys = std::vector<std::pair<std::string, std::optional<ordered_json>>>;

KeptKeys keep_keys(const BackupSet& set, std::initializer_list<const char*> keys) {
    KeptKeys kept;
    for (const char* key : keys) kept.emplace_back(key, set.stored(key));
    return kept;
}

void put_back(BackupSet& set, const KeptKeys& kept) {
    for (const auto& [key, value] : kept) set.put_back(key, value);
}

bool cleanup_pending(const ordered_json& answer) {
    const auto pending = answer.is_object() ? answer.find("cleanup_pending") : answer.end();
    return pending != answer.end() && pending->is_boolean() && pending->get<bool>();
}

}  // namespace

void SetEditing::toggle_job_schedule(const std::string& set_id) {
    // A running backup does not stop the toggle: the run goes on, later slots follow the new value.
    const bool changed = _app.operations().unless_saving([&] {
        KeptKeys before;
        const bool found = _app.config().sets().update(set_id, [&](BackupSet& set) {
            before = keep_keys(set, {"schedule_enabled"});
            set.set_schedule_enabled(!set.schedule().enabled);  // absent counts as enabled
        });
        if (!found) return;
        try {
            _app.config().save();
        } catch (const std::exception& failure) {
            // Unsaved, the change would come undone at the next start without the user knowing: undo it now.
            _app.config().sets().update(set_id, [&](BackupSet& set) { put_back(set, before); });
            log::error("desktop", std::string("could not save the paused schedule: ") + failure.what());
        }
    });
    if (!changed) return;
    if (_app.current_page() == "jobs") _app.navigate("jobs");
}

void SetEditing::delete_job(const std::string& set_id, bool purge) {
    if (_app.operations().busy() || _app.operations().exit_prompt()) {
        _app.dialogs().show_info("Operation in progress",
                                 "Finish or cancel the current operation before deleting a set.");
        return;
    }
    const std::optional<BackupSet> chosen = _app.active_job(set_id);
    if (!chosen) return;
    const std::string name = chosen->name();
    if (purge) {
        const auto answer =
            _app.dialogs().ask_text("Permanently delete cloud backups",
                                    "Delete ALL cloud backups for " + name +
                                        " and stop its schedule?\nOther sets and local source files are kept. This "
                                        "cannot be undone.\n\nType DELETE to confirm:",
                                    false);
        if (!answer || *answer != "DELETE") return;  // exact: no trimming, no case folding
    } else if (!_app.dialogs().ask_yes_no(
                   "Remove backup schedule?",
                   "Remove " + name +
                       " and its schedule?\n\nExisting local files, cloud restore points and saved "
                       "encryption passwords will be kept. This does not free cloud storage quota.")) {
        return;
    }
    OperationTicket taken = _app.operations().try_begin(OperationKind::saving);
    if (!taken) return;
    const SharedTicket ticket = share(std::move(taken));
    const bool local = chosen->is_local();
    _app.run_async<ordered_json>(
        [this, api = _app.api(), set_id, purge, local] {
            ordered_json answer = ordered_json::object();
            if (!local) {
                try {
                    answer = purge ? api->delete_cloud_set(set_id) : api->delete_backup_set(set_id);
                } catch (const ApiError& failure) {
                    if (failure.status_code == 404) throw std::runtime_error(UPDATE_SERVER_MESSAGE);
                    throw;
                }
            }
            KeptKeys before;
            const bool found = _app.config().sets().update(set_id, [&](BackupSet& set) {
                before = keep_keys(set, {"deleted", "schedule"});
                set.mark_deleted();
            });
            if (found) {
                try {
                    _app.config().save();
                } catch (...) {
                    // A removal that is not on disk must not look done: the record goes back as it was.
                    _app.config().sets().update(set_id, [&](BackupSet& set) { put_back(set, before); });
                    throw;
                }
            }
            return purge ? answer : ordered_json::object();
        },
        [this, purge, ticket](const ordered_json& answer, std::exception_ptr error) {
            ticket->release();
            if (error) {
                _app.dialogs().show_error("Could not delete set", error_text(error));
            } else {
                if (_app.current_page() == "jobs") _app.navigate("jobs");
                if (purge && cleanup_pending(answer))
                    _app.dialogs().show_info(
                        "Cloud backups deleted",
                        "The restore points and schedule were removed. Storage cleanup is pending and will "
                        "retry automatically. Shared blocks are kept for other backups.");
                if (purge) _app.connection().refresh_account_usage();
            }
            _app.refresh_visible_status();
        });
}

void SetEditing::delete_cloud_backup(const std::string& session_id, const std::string& label,
                                     std::function<void()> on_done) {
    if (_app.operations().busy() || _app.operations().exit_prompt()) {
        _app.dialogs().show_info("Operation in progress",
                                 "Finish or cancel the current operation before deleting a backup.");
        return;
    }
    const auto answer =
        _app.dialogs().ask_text("Permanently delete this backup",
                                "Delete this cloud restore point?\n" + label +
                                    "\n\nOther restore points and the backup schedule are kept.\nThis cannot be "
                                    "undone. Type DELETE to confirm:",
                                false);
    if (!answer || *answer != "DELETE") return;  // exact: no trimming, no case folding
    OperationTicket taken = _app.operations().try_begin(OperationKind::saving);
    if (!taken) return;
    const SharedTicket ticket = share(std::move(taken));
    _app.run_async<ordered_json>(
        [api = _app.api(), session_id] { return api->delete_cloud_backup(session_id); },
        [this, ticket, on_done = std::move(on_done)](const ordered_json& result, std::exception_ptr error) {
            ticket->release();
            if (error) {
                _app.dialogs().show_error("Could not delete backup", error_text(error));
                return;
            }
            std::string message = "The restore point was deleted. Blocks shared with other backups are kept.";
            if (cleanup_pending(result)) message += "\nStorage cleanup is pending and will retry automatically.";
            _app.dialogs().show_info("Backup deleted", message);
            if (on_done)
                on_done();
            else if (_app.current_page() == "history")
                emit _app.cloud_history_changed();
            _app.connection().refresh_account_usage();
            _app.refresh_visible_status();
        });
}

}  // namespace halvane::desktop
