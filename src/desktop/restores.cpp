// Cloud restores inside the desktop client: where to put the files (always a new folder), the password of an
// encrypted run, the confirmation, and the restore itself as the application's single operation, with the
// activity panel, Pause and Cancel acting on its engine. A cloud restore writes no entry into the device log: the
// log is of this device's backups and local recovery, and the activity panel and the closing message carry the result.
//
// Also the save flag that the History page holds while it cancels an unfinished upload on the service.
//
// Threads: the questions and the gate run on the user-interface thread; the expansion of the selection and the
// downloads run on a worker through the engine, whose service client is bound to the engine's control so that
// Pause and Cancel reach every request.
#include <QFileDialog>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/shell/history.h"
#include "desktop/app.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {
namespace {

namespace fs = std::filesystem;

// "Halvane Restore 2026-12-21 09-30-05-1a2b3c": the local time, then six hex digits of a fresh random id.
std::string restore_folder_name() {
    using namespace std::chrono;
    const auto now = floor<seconds>(local_now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss clock{now - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d-%02d-%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string hex;
    for (char character : uuid4())
        if (character != '-' && hex.size() < 6) hex += character;
    return std::string("Halvane Restore ") + buffer + "-" + hex;
}

bool needs_password(const ordered_json& selections) {
    for (const ordered_json& record : selections) {
        if (!record.is_object() || !record.value("encrypted", false)) continue;
        const ordered_json size = record.value("size_bytes", ordered_json(0));
        if (record.value("kind", std::string()) == "folder" || (size.is_number() && size.get<double>() > 0))
            return true;
    }
    return false;
}

struct RestoreDone {
    fs::path destination;
    long long files = 0;
};

}  // namespace

void HalvaneApp::restore_from_selection(std::string session_id, ordered_json selections) {
    if (selections.is_array() && !selections.empty()) _restore_collection(std::move(selections), std::move(session_id));
}

void HalvaneApp::_restore_collection(ordered_json files, std::string session_id) {
    if (_operations.busy() || _operations.exit_prompt()) {
        _dialogs.show_info("Operation in progress", "Finish or cancel the current operation first.");
        return;
    }
    QString chosen;
    {
        auto* dialog = new QFileDialog(_window, "Choose where to create a new restored folder");
        QPointer<QFileDialog> guard(dialog);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        const int answer = _dialogs.run_modal(*dialog);
        if (!guard) return;
        if (answer == QDialog::Accepted && !guard->selectedFiles().isEmpty()) chosen = guard->selectedFiles().first();
        guard->deleteLater();
    }
    if (chosen.isEmpty()) return;
    const fs::path destination = path_from_utf8(chosen.toStdString()) / path_from_utf8(restore_folder_name());

    std::optional<std::string> password;
    if (needs_password(files)) {
        password = _dialogs.ask_text("Encryption password", "Enter the password used for this backup run:", true);
        if (!password || password->empty()) return;
    }
    const std::string count = group_thousands(static_cast<long long>(files.size()));
    if (!_dialogs.ask_yes_no("Restore files and folders",
                             "Restore " + count + " selected files / folders with their directory structure to:\n" +
                                 utf8_text(destination) +
                                 "\n\nExisting files outside this new folder will not be "
                                 "overwritten."))
        return;
    OperationTicket taken = _operations.try_begin(OperationKind::restore);
    if (!taken) return;  // something started while the questions were open
    const SharedTicket ticket = share(std::move(taken));

    const auto engine = _runs.make_engine();
    navigate("overview");
    _runs.update_activity("Restoring files and folders", "Restoring " + count + " files to " + utf8_text(destination),
                          0.0);
    _runs.update_operation_controls();
    run_async<RestoreDone>(
        [this, engine, files, session_id, destination, password] {
            if (engine->status) engine->status("Loading files from the selected folders\xe2\x80\xa6");
            const ordered_json expanded = engine->api->selected_files(session_id, files, [&engine](std::size_t loaded) {
                if (engine->status)
                    engine->status("Preparing restore \xc2\xb7 " + group_thousands(static_cast<long long>(loaded)) +
                                   " files loaded\xe2\x80\xa6");
            });
            if (!expanded.is_array() || expanded.empty())
                throw std::runtime_error(
                    "This selection no longer contains retained files. Refresh Restore to "
                    "choose another backup.");
            engine->control.checkpoint();
            std::error_code code;
            if (!fs::is_directory(destination.parent_path(), code))
                throw std::runtime_error("The folder chosen for the restore is no longer there.");
            if (!fs::create_directory(destination, code) || code)
                throw std::runtime_error("Could not create the restore folder" +
                                         (code ? ": " + code.message() : std::string(": it already exists.")));
            engine->restore_files(expanded, destination, password);
            return RestoreDone{destination, static_cast<long long>(expanded.size())};
        },
        [this, destination, ticket](const RestoreDone& done, std::exception_ptr error) {
            ticket->release();
            _runs.update_operation_controls();
            if (error) {
                const std::optional<RunError> failure = run_error(error);
                const bool cancelled = failure && failure->cancelled;
                const std::string title = cancelled ? "Restore cancelled" : "Restore needs attention";
                const std::string detail = (failure ? failure->message : error_text(error)) +
                                           "\nAny files already restored remain at:\n" + utf8_text(destination);
                _runs.update_activity(title, detail, std::nullopt);
                if (_background.load())
                    notify_background(title + ". Open Halvane for details.");
                else
                    _dialogs.show_info(title, detail);
                return;
            }
            _runs.update_activity(
                "Restore complete",
                "Restored " + group_thousands(done.files) + " files with folders to " + utf8_text(done.destination),
                1.0);
            if (_background.load())
                notify_background("Restore complete. Files and folders are ready.");
            else
                _dialogs.show_info("Restore complete", "Restored to:\n" + utf8_text(done.destination));
        });
}

}  // namespace halvane::desktop
