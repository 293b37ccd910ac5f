// Removing backup sets and deleting cloud restore points: the typed confirmation, the save flag held from the
// confirmation to the end, the service call on a worker and the messages after it.
#include <mutex>

#include "desktop/app.h"

namespace halvane::desktop {

void HalvaneApp::delete_cloud_backup(const std::string& session_id, const std::string& label,
                                     std::function<void()> on_done) {
    if (_running_job.load() || _saving_job.load() || _exit_prompt.load()) {
        show_info("Operation in progress", "Finish or cancel the current operation before deleting a backup.");
        return;
    }
    const auto answer = ask_text("Permanently delete this backup",
                                 "Delete this cloud restore point?\n" + label +
                                     "\n\nOther restore points and the backup schedule are kept.\nThis cannot be "
                                     "undone. Type DELETE to confirm:",
                                 false);
    if (!answer || *answer != "DELETE") return;  // exact: no trimming, no case folding
    {
        std::lock_guard lock(_job_lock);
        if (_running_job.load() || _saving_job.load()) return;
        _saving_job = true;
    }
    run_async<ordered_json>([api = _api, session_id] { return api->delete_cloud_backup(session_id); },
                            [this, on_done = std::move(on_done)](const ordered_json& result, std::exception_ptr error) {
                                _saving_job = false;
                                if (error) {
                                    show_error("Could not delete backup", error_text(error));
                                    return;
                                }
                                std::string message =
                                    "The restore point was deleted. Blocks shared with other backups are kept.";
                                const auto pending = result.is_object() ? result.find("cleanup_pending") : result.end();
                                if (pending != result.end() && pending->is_boolean() && pending->get<bool>())
                                    message += "\nStorage cleanup is pending and will retry automatically.";
                                show_info("Backup deleted", message);
                                if (on_done)
                                    on_done();
                                else if (_current_page == "history")
                                    emit cloud_history_changed();
                                refresh_account_usage();
                                refresh_visible_status();
                            });
}

}  // namespace halvane::desktop
