// The controller's set editing: opening the set editor for a new set or for an active one, and showing the
// Backup sets page with the result. The editor (set_editor) is the dialog; store_job, the save it runs on a worker,
// is in its file until the core's one way to store a set takes its place.
#include <QDialog>
#include <QPointer>
#include <algorithm>

#include "desktop/app.h"
#include "desktop/main_window.h"
#include "desktop/set_editor.h"
#include "desktop/sets_page.h"

namespace halvane::desktop {

void HalvaneApp::new_job_dialog() {
    if (_operations.busy()) {
        _dialogs.show_info("Backup in progress", "Wait for the current operation before editing backup sets.");
        return;
    }
    const std::vector<std::string> before = active_job_ids();
    auto* editor = new SetEditor(*this, std::nullopt, _window);
    QPointer<SetEditor> guard(editor);
    const int answer = _dialogs.run_modal(*editor);
    if (guard) guard->deleteLater();
    if (answer != QDialog::Accepted || !main_window()) return;
    navigate("jobs");
    // The new card comes last in the list: bring it into view, however long the list.
    auto* page = qobject_cast<SetsPage*>(main_window()->page());
    for (const std::string& id : active_job_ids())
        if (page && std::find(before.begin(), before.end(), id) == before.end()) page->show_card(id);
}

void HalvaneApp::edit_job_dialog(const std::string& set_id) {
    if (_operations.busy()) {
        _dialogs.show_info("Backup in progress", "Wait for the current operation before editing backup sets.");
        return;
    }
    std::optional<BackupSet> found = active_job(set_id);
    if (!found) return;
    auto* editor = new SetEditor(*this, std::move(found), _window);
    QPointer<SetEditor> guard(editor);
    const int answer = _dialogs.run_modal(*editor);
    if (guard) guard->deleteLater();
    if (answer == QDialog::Accepted && main_window()) navigate("jobs");
}

}  // namespace halvane::desktop
