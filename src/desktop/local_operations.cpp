// The controller's local recovery operations: opening the local recovery window, and the restore or
// verification of one point of an open local catalogue, run as the application's one operation with its engine,
// activity and history entry. The window itself (local_recovery) only reads the catalogue.
#include "core/shell/backup_set.h"
#include "core/shell/history.h"
#include "desktop/app.h"
#include "desktop/local_recovery.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {
namespace {

// Restore and verification share one path: both public starters forward to _start_local_operation,
// where the presence of a destination decides which of the two runs. That method claims the
// operation ticket, prepares an engine and the history set, and hands the catalogue work to
// run_async. Its completion callback gives the ticket back first, then writes history, updates the
// activity panel, tells the user and finally calls on_done. The catalogue travels as a shared
// pointer, so the run does not depend on the window that opened it.
constexpr const char* LOG_MODULE = "desktop";
constexpr const char* BUSY_MESSAGE = "Another operation started. Finish or cancel it first.";

}  // namespace

void HalvaneApp::local_recovery_dialog() {
    // An early refusal for the user's sake. It reserves nothing, so an operation can still start
    // while the window is open; the binding check is try_begin in _start_local_operation.
    if (_operations.busy()) {
        _dialogs.show_info("Local recovery", "Finish or cancel the current operation first.");
        return;
    }
    // No pointer is kept here: the window sets WA_DeleteOnClose in its constructor and so frees
    // itself when closed.
    auto* browser = new LocalRestoreBrowser(*this, _window);
    browser->show();
    browser->raise();
    browser->activateWindow();
}

void HalvaneApp::start_local_restore(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                                     const ordered_json& selections, const std::filesystem::path& destination,
                                     Callback<ordered_json> on_done) {
    _start_local_operation(std::move(catalog), point_id, selections, destination, std::move(on_done));
}

void HalvaneApp::start_local_verification(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                                          const ordered_json& selections, Callback<ordered_json> on_done) {
    // The missing destination is what marks the run as a verification further down.
    _start_local_operation(std::move(catalog), point_id, selections, std::nullopt, std::move(on_done));
}

void HalvaneApp::_start_local_operation(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                                        const ordered_json& selections,
                                        const std::optional<std::filesystem::path>& destination,
                                        Callback<ordered_json> on_done) {
    // Claiming comes before any visible change, so a refused start leaves the activity panel and
    // the current page as they were.
    OperationTicket taken = _operations.try_begin(destination ? OperationKind::restore : OperationKind::verification);
    if (!taken) {
        _dialogs.show_info("Operation in progress", BUSY_MESSAGE);
        // A refusal reaches on_done too, synchronously and before this method returns, with a null
        // result and the busy text as its error.
        if (on_done) on_done(ordered_json(), std::make_exception_ptr(std::runtime_error(BUSY_MESSAGE)));
        return;
    }
    // The completion callback holds a share of the ticket, which keeps the operation claimed while
    // the work runs.
    const SharedTicket ticket = share(std::move(taken));
    const bool restoring = destination.has_value();
    const Instant started = utc_now();
    const std::shared_ptr<BackupEngine> engine = _runs.make_engine();
    engine->control.set_phase(restoring ? "Recovering local files" : "Verifying local backup", true, true);
    navigate("overview");
    _runs.update_activity(restoring ? "Recovering a local backup" : "Verifying a local backup",
                          "Checking the selected folders and files\xe2\x80\xa6", 0.0);
    _runs.update_operation_controls();

    // The history entry of a recovery names the catalogue's set.
    ordered_json entry_set = ordered_json::object();
    // A job_id that is absent as a string or is empty falls back to "local-recovery", so the
    // history entry has a non-empty id in either case.
    entry_set["id"] = catalog->job_id.is_string() && !catalog->job_id.get<std::string>().empty()
                          ? catalog->job_id
                          : ordered_json("local-recovery");
    const std::string owner = _connection.current_owner();
    // No current owner is recorded as JSON null, not as an empty string.
    entry_set["owner_id"] = owner.empty() ? ordered_json() : ordered_json(owner);
    entry_set["name"] = restoring ? "Local restore" : "Local backup verification";
    entry_set["destination"] = "local";
    const BackupSet set(std::move(entry_set));

    // The work captures its inputs by value because this method returns before the work is done;
    // references to the parameters would dangle.
    run_async<ordered_json>(
        [catalog, point_id, selections, destination, engine] {
            ReadCallbacks callbacks;
            // These callbacks tie the catalogue's reading to the engine: its checkpoints go to the
            // engine's control, and its progress and status go where the engine's own would.
            callbacks.checkpoint = [engine] { engine->control.checkpoint(); };
            callbacks.progress = engine->progress;
            callbacks.status = engine->status;
            if (destination) return catalog->restore(point_id, *destination, selections, callbacks);
            return catalog->verify(point_id, selections, callbacks);
        },
        [this, ticket, set, destination, started, on_done = std::move(on_done)](const ordered_json& result,
                                                                                std::exception_ptr error) {
            const bool restoring = destination.has_value();
            // The ticket goes back before the controls are refreshed, so they are drawn for an
            // idle application, and before on_done, so that callback can start another operation.
            ticket->release();
            _runs.update_operation_controls();
            // A history entry that cannot be written is logged and goes no further; the outcome of
            // the run is still shown and on_done is still called.
            try {
                record_history(*_config, set, error ? ordered_json() : result, error, started,
                               restoring ? "restore" : "verify");
            } catch (const std::exception& failure) {
                log::error(LOG_MODULE, std::string("Could not save the recovery history: ") + failure.what());
            }
            if (error) {
                std::string detail = error_text(error);
                // A restore that stops early does not remove what it has written, so the message
                // tells the user where those files are.
                if (restoring)
                    detail += "\nFiles completed before interruption remain at " + utf8_text(*destination) + ".";
                const std::optional<RunError> described = run_error(error);
                // An error that run_error cannot describe counts as a failure, not as a
                // cancellation.
                const bool cancelled = described && described->cancelled;
                _runs.update_activity(cancelled ? "Local operation cancelled" : "Local recovery needs attention",
                                      detail, std::nullopt);
                _dialogs.show_info("Local recovery", detail);
            } else {
                // Missing counts read as zero. A verification result with files 12 and
                // without_historical_checksum 3 gives "12 files checked." and a second line about
                // 3 legacy files.
                std::string detail = group_thousands(result.value("files", 0LL)) + " files " +
                                     (restoring ? "recovered to " + utf8_text(*destination) : std::string("checked")) +
                                     ".";
                const long long legacy = result.value("without_historical_checksum", 0LL);
                if (legacy > 0)
                    detail += "\n" + group_thousands(legacy) +
                              " legacy file(s) had no stored historical checksum. They were readable but their "
                              "historical integrity could not be verified.";
                _runs.update_activity(restoring ? "Local recovery complete" : "Verification complete", detail, 1.0);
                _dialogs.show_info(restoring ? "Local recovery" : "Local backup verification", detail);
            }
            if (on_done) on_done(result, error);
        });
}

}  // namespace halvane::desktop
