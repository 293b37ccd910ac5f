// HalvaneApp: the desktop client's controller. It owns the configuration, the service client, the scheduler,
// the notification-area icon and the top-level window, and carries the client through its life: loading screen,
// connection (online, or offline on a saved sign-in), sign-in, the main window, the connection monitor,
// hiding into the notification area, the 250 ms poll, sign-out and exit, and serves the tray events. Its work is
// in parts around one OperationGate (operation_gate.h: one backup, restore, verification or save at a time,
// through self-releasing tickets): AccountConnection (connection.h: the connection, sign-in and
// sign-out, the account and device records), Runs (runs.h: runs, the activity, the operation controls), SetEditing
// (set_editing.h: the set editor, pausing, removing sets, deleting cloud restore points), Dialogs (dialogs.h:
// the modal dialogs), and its owned worker threads (workers.h).
//
// The controller holds state and operations, no widgets of a screen. Each screen is a QWidget class of its own
// that owns its widgets and talks to the controller through the public interface below: it reads state through
// the accessors, calls the operations, and follows the signals (activity_changed, operation_changed,
// connection_changed, status_changed, protection_changed) to repaint itself.
//   login_screen   LoginScreen    the sign-in screen          loading_screen   LoadingScreen  the waiting screen
//   main_window    MainWindow     the frame with navigation   overview_page    OverviewPage   the overview
//   page_parts     Page           what every page shares      placeholder_page PlaceholderPage a page to come
//   history_page   HistoryPage    the History page, and ReportWindow, the report window
//   restore_page   RestoreBrowser the cloud Restore page
//   sets_page      SetsPage       the Backup sets page        settings_page    SettingsPage   the Settings page
//   set_editor     SetEditor      the set editor (a dialog)   local_recovery   LocalRestoreBrowser the local recovery
//   window
//
// Adding a page: write a class derived from Page (page_parts.h) in its own file pair, taking the controller
// and its parent in its constructor, and register its factory under the page's navigation key with
// register_page in the controller's constructor (app.cpp, "The pages"). The frame builds the page anew on every
// visit and destroys it on the next navigation; a key without a factory shows the placeholder with the page's
// header (every page has its class today; the sidebar's entries are PAGES in main_window.cpp). A dialog of a
// page (the set editor, say) is a QDialog class of its own, run through dialogs().run_modal; service calls go
// through run_async, and an operation (a restore, a verification, a save) takes a ticket of the gate with
// try_begin, which gives the gate back when it is released or destroyed.
//
// The class is defined across files: app.cpp (life cycle, connection, window hiding, pages), restores.cpp
// (cloud restores) and local_operations.cpp (local recovery); set_editor.cpp still holds store_job, the editor's
// save, until the core's one way to store a set replaces it.
//
// Threads: the controller belongs to the user-interface thread. Workers reach it only through post_to_ui or
// the tray event queue. The connection part publishes `account` and `device` as whole records; the operation
// gate has its own lock.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "core/runs/set_run.h"
#include "core/scheduling/scheduler.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "core/shell/instance.h"
#include "desktop/connection.h"
#include "desktop/dialogs.h"
#include "desktop/operation_gate.h"
#include "desktop/runs.h"
#include "desktop/set_editing.h"
#include "desktop/ui/tray.h"
#include "desktop/ui/ui_theme.h"
#include "desktop/workers.h"
#include "util/json_io.h"

class QCloseEvent;
class QDialog;
class QEventLoop;
class QTimer;

namespace halvane::desktop {

class LoadingScreen;
class LoginScreen;
class MainWindow;
class OverviewPage;
class ReportWindow;
struct JobStoreRequest;

// The file `name` in the "assets" folder of the program's resources.
std::filesystem::path asset_path(const std::string& name);
// A byte count as "1023 B", "1.5 MB" … (B, KB, MB, GB, TB).
std::string human_bytes(double value);
// The user-facing sentence of a worker's error.
std::string error_text(std::exception_ptr error);

// Runs `call` on the user-interface thread as soon as its event loop is idle, in posting order. Safe from any
// thread. Returns false when the user-interface thread's object `context` is gone.
bool post_to_ui(QObject* context, std::function<void()> call);

// The door from other threads to the user-interface thread. It outlives the controller: once the controller
// is gone (or closing), posts are dropped instead of reaching a destroyed object.
struct UiGate {
    std::atomic<bool> closing{false};
    std::mutex mutex;
    QObject* target = nullptr;  // cleared, under the mutex, when the controller is destroyed
    // Posts `call` unless the controller is gone; returns whether it was posted.
    bool post(std::function<void()> call);
};

// Timings of the controller; tests shorten them. The defaults are the product's.
struct AppTimings {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds reconnect{15000};       // a full reconnect after a connection error at start
    std::chrono::milliseconds first_check{1000};      // the connection monitor's first check
    std::chrono::milliseconds check_interval{30000};  // the monitor after a successful check
    std::chrono::milliseconds check_retry{15000};     // the monitor after a failed check
    std::chrono::milliseconds resume_delay{500};      // a --resume-job set starts this long after the connection
    std::chrono::milliseconds scheduler_interval{DEFAULT_SCHEDULER_INTERVAL};
};

struct AppOptions {
    // The credential-store service of this client's secrets; tests give each client a name of its own.
    std::string keyring_service = KEYRING_SERVICE;
    AppTimings timings;
};

// The top-level window; its close button hides it (on_close) instead of ending the client.
class AppWindow : public QWidget {
public:
    explicit AppWindow(std::function<void()> on_close);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> _on_close;
};

class HalvaneApp : public QObject {
    Q_OBJECT

public:
    // A worker's outcome on the user-interface thread: exactly one of `result` (any value the function
    // returned) and `error` is meaningful.
    template <typename T>
    using Callback = std::function<void(T result, std::exception_ptr error)>;
    // Builds the page of one navigation key inside `parent` (the frame's content area).
    using PageFactory = std::function<QWidget*(HalvaneApp& app, QWidget* parent)>;

    HalvaneApp(bool background, SingleInstance* instance, std::optional<std::string> resume_job_id,
               AppOptions options = {});
    ~HalvaneApp() override;

    // Runs the event loop until the window is destroyed; then sets closing and stops the scheduler and icon.
    void run();

    // ---- Screens ------------------------------------------------------------------------------------------
    void show_loading(const std::string& message);
    void show_login(const std::string& error = {});
    // The frame with the overview.
    void show_main();
    // Shows the page of `page` in the frame (a placeholder for a key without a factory).
    void navigate(const std::string& page);
    void register_page(const std::string& key, PageFactory factory);
    // The page of `key` built in `parent`, or null when no factory is registered for it.
    QWidget* make_page(const std::string& key, QWidget* parent);
    std::string current_page() const { return _current_page; }
    // The screens shown now; null when another screen is up.
    AppWindow* window() const { return _window.data(); }
    LoadingScreen* loading_screen() const;
    LoginScreen* login_screen() const;
    MainWindow* main_window() const;
    OverviewPage* overview_page() const;  // the frame's page when it is the overview
    // The report window opened last, while it is open.
    ReportWindow* report_window() const;
    // The logo at `size` (scaled like the window), and the sign-in screen's.
    QImage load_logo(int size) const;
    const QImage& logo() const { return _logo; }
    double ui_scale() const { return _ui_scale; }

    // ---- Sign-in and connection (connection.h) ----------------------------------------------------------
    AccountConnection& connection() { return _connection; }
    const AccountConnection& connection() const { return _connection; }
    // The signed-in account's records into the sets of the configuration.
    void bind_sets_to_account();
    // Copies of the current owner's sets that are not deleted, in stored order; their ids; one of them.
    std::vector<BackupSet> active_jobs() const;
    std::vector<std::string> active_job_ids() const;
    std::optional<BackupSet> active_job(const std::string& set_id) const;
    std::vector<ordered_json> active_history();
    // Worker thread: makes sure a cloud set exists on the service for this device; `set_id` follows a new id.
    void ensure_cloud_set(std::string& set_id, const std::optional<std::string>& password);
    void resume_pending_job(bool local_only);
    std::optional<std::string> resume_job_id() const { return _resume_job_id; }

    ClientConfig& config() const { return *_config; }
    // The service client (the connection part's window requests), for the pages' calls on worker threads. Its
    // requests stop at their next retry or wait once the controller ends.
    std::shared_ptr<HalvaneAPI> api() const { return _connection.requests(); }
    BackupScheduler& scheduler() const { return *_scheduler; }
    SystemTray& tray() const { return *_tray; }
    TrayEvents& tray_events() { return _tray_events; }

    // Runs `function` on a new worker thread (owned, and joined at the latest when the controller ends) and hands
    // its result or error to `callback` on the user-interface thread, unless the client is closing by then.
    template <typename T>
    void run_async(std::function<T()> function, Callback<T> callback);
    // Runs `body` on an owned worker thread (joined at the latest when the controller ends).
    void start_worker(std::function<void()> body) { _workers.start(std::move(body)); }
    // The door from worker threads to this controller; posts are dropped once it is gone or closing.
    const std::shared_ptr<UiGate>& ui_gate() const { return gate; }
    // Whether no worker thread (run_async, a scheduled run) is running now.
    bool workers_idle() const;

    // ---- Window, poll, exit -------------------------------------------------------------------------------
    void on_close();
    void hide_window();
    void show_window();
    void notify_background(const std::string& message);
    void poll_tray();
    // Handles one event; false when the event went back to the queue and this poll should stop.
    bool handle_tray_event(const TrayEvent& event);
    void exit_app();
    bool background() const { return _background.load(); }
    bool closing() const { return _closing.load(); }
    bool exit_prompt() const { return _operations.exit_prompt(); }

    // The modal dialogs over the main window (they survive hide_window).
    Dialogs& dialogs() { return _dialogs; }

    // ---- The operation gate ------------------------------------------------------------------------------
    // One backup, restore, verification or save at a time: a ticket of its kind, or an empty one while another
    // is out, the exit question is open or the client is closing. The ticket gives the gate back when released.
    OperationGate& operations() { return _operations; }
    OperationTicket try_begin(OperationKind kind) { return _operations.try_begin(kind); }
    // A backup, restore or verification runs; a save (or a page's short change on the service) runs.
    bool running_job() const { return _operations.operation_running(); }
    bool saving_job() const { return _operations.saving(); }
    // The engine of the running operation, or null when none runs.
    std::shared_ptr<BackupEngine> active_engine() { return _operations.engine(); }

    // ---- Backup runs (runs.h) -----------------------------------------------------------------------------
    Runs& runs() { return _runs; }
    const Runs& runs() const { return _runs; }

    // ---- Status refreshes ---------------------------------------------------------------------------------
    std::string protection_summary_text();
    // The account's figures and the set count changed: the visible page shows them again.
    void refresh_visible_status();
    // Rewrites the protection summary and runs the refreshers of status labels the visible page registered.
    void refresh_protection_labels();
    // The visible page's refresher of its status labels; the list is emptied at every navigation.
    void add_status_refresher(std::function<void()> refresh);

    // ---- Dialogs of the pages -----------------------------------------------------------------------------
    // The editor's save (set_editor.cpp) holds a saving ticket while store_job creates or changes the set (on the
    // service first for a cloud set) and saves the configuration, on a worker thread.
    ordered_json store_job(const JobStoreRequest& request);
    // The local recovery window (local_recovery.cpp), opened from the Restore page.
    void local_recovery_dialog();
    // A restore into the new folder `destination`, or a verification, of `selections` (null: the whole point)
    // of one point of an open local catalogue, run as the application's operation with a history entry.
    // `on_done` runs on the user-interface thread when it ends or is refused.
    void start_local_restore(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                             const ordered_json& selections, const std::filesystem::path& destination,
                             Callback<ordered_json> on_done);
    void start_local_verification(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                                  const ordered_json& selections, Callback<ordered_json> on_done);

    // ---- Cloud restores (restores.cpp) ---------------------------------------------------------------------
    // The run the History page chose for the Restore page to open; the Restore page takes it and clears it.
    const std::string& restore_session_id() const { return _restore_session_id; }
    void set_restore_session_id(std::string session_id) { _restore_session_id = std::move(session_id); }
    // Restores `selections` (directory entries and search results of the run `session_id`) into a new folder as
    // the application's operation, after asking where and, for encrypted runs, the password. Nothing for none.
    // Both are taken as copies: the page that passes them is destroyed when the restore shows the overview.
    void restore_from_selection(std::string session_id, ordered_json selections);

    // ---- Set editing and deletions (set_editing.h) -------------------------------------------------------
    SetEditing& set_editing() { return _set_editing; }

signals:
    void activity_changed();
    void operation_changed();
    void connection_changed(bool online, const QString& detail);
    void status_changed();
    void protection_changed();
    // A cloud restore point was deleted without a caller of its own to tell: the History page reloads.
    void cloud_history_changed();

private:
    void _set_screen(QWidget* screen);
    void _clear();
    void _start_local_operation(std::shared_ptr<const LocalCatalog> catalog, const std::string& point_id,
                                const ordered_json& selections, const std::optional<std::filesystem::path>& destination,
                                Callback<ordered_json> on_done);
    void _restore_collection(ordered_json files, std::string session_id);

    AppOptions _options;
    std::shared_ptr<UiGate> gate = std::make_shared<UiGate>();
    std::atomic<bool>& _closing = gate->closing;  // nothing new may start; late worker results are dropped
    OperationGate _operations{gate->closing};
    std::unique_ptr<ClientConfig> _config;
    // The signed-in account's sets as the scheduler sees them (declared before the scheduler that uses them).
    std::unique_ptr<SetSelection> _scheduled_sets;
    std::shared_ptr<HalvaneAPI> _api;
    std::atomic<bool> _background{false};
    SingleInstance* _instance = nullptr;
    std::optional<std::string> _resume_job_id;
    TrayEvents _tray_events;
    std::vector<QPointer<QWidget>> _hidden_windows;
    QPointer<QWidget> _hidden_grab;
    bool _tray_notice_shown = false;        // the balloon "Halvane is still running…"
    bool _tray_failure_shown = false;       // the "Tray icon unavailable" warning
    bool _background_notice_shown = false;  // the "Background protection" notice
    double _ui_scale = 1.0;
    std::string _current_page = "overview";
    std::unique_ptr<BackupScheduler> _scheduler;
    std::unique_ptr<SystemTray> _tray;
    QPointer<AppWindow> _window;
    QPointer<QWidget> _screen;  // the screen filling the window
    QImage _logo;
    long long _last_label_bucket = -1;
    std::map<std::string, PageFactory> _pages;
    std::vector<std::function<void()>> _status_refreshers;
    AccountConnection _connection{*this, _options.timings};
    Runs _runs{*this};
    SetEditing _set_editing{*this};
    std::unique_ptr<QTimer> _poll_timer;
    Dialogs _dialogs{[this]() -> QWidget* { return _window.data(); }};
    std::string _restore_session_id;
    // Last, so that it goes first: the workers it joins use everything above.
    Workers _workers;
};

// ---- run_async ------------------------------------------------------------------------------------------
void report_lost_result();  // to standard error

template <typename T>
void HalvaneApp::run_async(std::function<T()> function, Callback<T> callback) {
    _workers.start([gate = gate, function = std::move(function), callback = std::move(callback)]() mutable {
        T result{};
        std::exception_ptr error;
        try {
            result = function();
        } catch (...) {
            error = std::current_exception();
        }
        if (gate->closing.load()) return;  // the client is exiting: a late result must not touch it
        const bool posted = gate->post([gate, callback = std::move(callback), result = std::move(result), error]() {
            if (!gate->closing.load()) callback(result, error);
        });
        if (!posted && !gate->closing.load()) report_lost_result();
    });
}

}  // namespace halvane::desktop
