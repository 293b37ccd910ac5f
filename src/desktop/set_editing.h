// SetEditing: the controller's part for changes to the user's sets from the window: the set editor for a new set
// or an active one (set_editor is the dialog), the pause and resume of a set's automatic runs, removing a set and
// deleting a cloud restore point, each with its question, under a saving ticket of the operation gate.
//
// Record changes go through the set store's transactions (SetStore::update), under the lock the scheduler also
// takes to read and reserve sets, so it never sees half a change.
//
// Threads: the user-interface thread; the service calls and saves run on the controller's owned workers.
#pragma once

#include <functional>
#include <string>

namespace halvane::desktop {

class HalvaneApp;

class SetEditing {
public:
    explicit SetEditing(HalvaneApp& app) : _app(app) {}
    SetEditing(const SetEditing&) = delete;
    SetEditing& operator=(const SetEditing&) = delete;

    // The set editor: a new set, or the active set `set_id`; the Backup sets page shows the result.
    void new_job_dialog();
    void edit_job_dialog(const std::string& set_id);
    // Pauses or resumes the automatic runs of the active set `set_id` and rebuilds the Backup sets page.
    void toggle_job_schedule(const std::string& set_id);
    // Removes the active set `set_id` after its question (purge: the typed confirmation, and its cloud data goes
    // too); the record stays in the list, marked deleted.
    void delete_job(const std::string& set_id, bool purge);
    // Deletes one cloud restore point after the typed confirmation; `label` names it in the question. `on_done`,
    // when given, runs after a successful deletion; without it the History page reloads (cloud_history_changed).
    void delete_cloud_backup(const std::string& session_id, const std::string& label,
                             std::function<void()> on_done = {});

private:
    HalvaneApp& _app;
};

}  // namespace halvane::desktop
