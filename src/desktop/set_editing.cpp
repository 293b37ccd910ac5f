// The set editing part: opening the set editor for a new set or for an active one, and showing the Backup sets
// page with the result. The editor (set_editor) is the dialog; store_job, the save it runs on a worker, is in its
// file until the core's one way to store a set takes its place.
#include "desktop/set_editing.h"

#include <QDialog>
#include <QPointer>
#include <algorithm>

#include "desktop/app.h"
#include "desktop/main_window.h"
#include "desktop/set_editor.h"
#include "desktop/sets_page.h"

namespace halvane::desktop {

void SetEditing::new_job_dialog() {
    if (_app.operations().busy()) {
        _app.dialogs().show_info("Backup in progress", "Wait for the current operation before editing backup sets.");
        return;
    }
    const std::vector<std::string> before = _app.active_job_ids();
    auto* editor = new SetEditor(_app, std::nullopt, _app.window());
    QPointer<SetEditor> guard(editor);
    const int answer = _app.dialogs().run_modal(*editor);
    if (guard) guard->deleteLater();
    if (answer != QDialog::Accepted || !_app.main_window()) return;
    _app.navigate("jobs");
    // The new card comes last in the list: bring it into view, however long the list.
    auto* page = qobject_cast<SetsPage*>(_app.main_window()->page());
    for (const std::string& id : _app.active_job_ids())
        if (page && std::find(before.begin(), before.end(), id) == before.end()) page->show_card(id);
}

void SetEditing::edit_job_dialog(const std::string& set_id) {
    if (_app.operations().busy()) {
        _app.dialogs().show_info("Backup in progress", "Wait for the current operation before editing backup sets.");
        return;
    }
    std::optional<BackupSet> found = _app.active_job(set_id);
    if (!found) return;
    auto* editor = new SetEditor(_app, std::move(found), _app.window());
    QPointer<SetEditor> guard(editor);
    const int answer = _app.dialogs().run_modal(*editor);
    if (guard) guard->deleteLater();
    if (answer == QDialog::Accepted && _app.main_window()) _app.navigate("jobs");
}

}  // namespace halvane::desktop
