// HalvaneApp: the desktop client's controller. It owns the configuration, the service client, the scheduler,
// the notification-area icon and the main window, and carries the client through its life: loading screen,
// connection (online, or offline on a saved sign-in), sign-in, the main window, the connection monitor,
// hiding into the notification area, the 250 ms poll, sign-out and exit. It also holds the operation flags
// that keep one backup, restore, verification or save running at a time.
//
// The class is defined across several files, one per area: app.cpp (life cycle, connection, window hiding,
// dialogs), runs.cpp (backup runs), main_window.cpp (frame, navigation, overview), login_screen.cpp.
//
// Threads: widgets and most fields belong to the user-interface thread. Workers reach it only through
// post_to_ui or the tray event queue. `account` and `device` are published as whole records; the operation
// flags are atomics changed under `job_lock`.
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

#include "core/engine/backup_engine.h"
#include "core/runs/set_run.h"
#include "core/scheduling/scheduler.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "core/shell/instance.h"
#include "desktop/tray.h"
#include "desktop/ui_theme.h"
#include "util/json_io.h"

class QCloseEvent;
class QDialog;
class QEventLoop;
class QTimer;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace halvane::desktop {

class RoundedButton;

// The file `name` in the "assets" folder of the program's resources.
std::filesystem::path asset_path(const std::string& name);
// A byte count as "1023 B", "1.5 MB" … (B, KB, MB, GB, TB).
std::string human_bytes(double value);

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

    // Worker threads still running; the controller waits for them before it is destroyed.
    std::condition_variable workers_done;
    int workers = 0;  // under `mutex`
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

// The state of the overview's activity panel, kept so that a rebuilt overview shows the running operation.
struct ActivityState {
    std::string title = "Ready for your next backup";
    std::string text = "Run a backup set now or let its schedule start automatically.";
    double progress = 0.0;
};

// The top-level window; its close button hides it (on_close) instead of ending the client.
class MainWindow : public QWidget {
public:
    explicit MainWindow(std::function<void()> on_close);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> _on_close;
};

class HalvaneApp : public QObject {
public:
    using Result = std::shared_ptr<void>;
    // A worker's outcome on the user-interface thread: exactly one of `result` (any value the function
    // returned) and `error` is meaningful.
    template <typename T>
    using Callback = std::function<void(T result, std::exception_ptr error)>;

    HalvaneApp(bool background, SingleInstance* instance, std::optional<std::string> resume_job_id,
               AppOptions options = {});
    ~HalvaneApp() override;

    // Runs the event loop until the window is destroyed; then sets closing and stops the scheduler and icon.
    void run();

    // ---- app.cpp: life cycle ------------------------------------------------------------------------------
    void clear();
    // clear, then a frame in the page background filling the window: the start of every screen.
    QWidget* new_screen();
    QImage _load_logo(int size) const;
    void show_loading(const std::string& message);
    RoundedButton* button(QWidget* parent, const QString& text, std::function<void()> command, bool secondary = false);

    ordered_json connect_existing();  // worker thread
    void after_connect(const ordered_json& result, std::exception_ptr error);
    void bind_jobs_to_account();
    // Copies of the current owner's sets that are not deleted, in stored order; their ids; one of them.
    std::vector<ordered_json> active_jobs() const;
    std::vector<std::string> active_job_ids() const;
    std::optional<ordered_json> active_job(const std::string& set_id) const;
    std::vector<ordered_json> active_history();
    // Worker thread: makes sure a cloud set exists on the service for this device; `set_id` follows a new id.
    void ensure_cloud_job(std::string& set_id, const std::optional<std::string>& password);
    void resume_pending_job(bool local_only);

    void set_connection_state(bool online, const std::string& detail = {});
    void start_connection_monitor();
    void connection_tick();
    void cancel_connection_check();
    void sign_out();

    // Runs `function` on a new worker thread and hands its result or error to `callback` on the user-interface
    // thread, unless the client is closing by then.
    template <typename T>
    void run_async(std::function<T()> function, Callback<T> callback);

    void on_close();
    void hide_window();
    void show_window();
    void notify_background(const std::string& message);
    void poll_tray();
    // Handles one event; false when the event went back to the queue and this poll should stop.
    bool handle_tray_event(const TrayEvent& event);
    void exit_app();

    // The current owner: the account's id, else the saved account_id; empty with neither.
    std::string current_owner() const;
    // The account and device records (null when absent), replaced as whole records.
    std::shared_ptr<const ordered_json> account() const { return _account.load(); }
    std::shared_ptr<const ordered_json> device() const { return _device.load(); }
    void set_account(std::optional<ordered_json> account);
    void set_device(std::optional<ordered_json> device);
    bool is_offline_account() const;

    // Modal dialogs over the main window. They survive hide_window: a dialog hidden with the window comes back,
    // with its input grab, when the window is shown again.
    void show_info(const std::string& title, const std::string& message);
    void show_warning(const std::string& title, const std::string& message);
    void show_error(const std::string& title, const std::string& message);
    bool ask_yes_no(const std::string& title, const std::string& message);
    // A one-line text input; nullopt when cancelled. `masked` hides the typed characters.
    std::optional<std::string> ask_text(const std::string& title, const std::string& prompt, bool masked);
    // Runs a modal dialog to its end, across hiding and showing of the window.
    int run_modal(QDialog& dialog);

    // ---- runs.cpp: backup runs ----------------------------------------------------------------------------
    void update_activity(std::optional<std::string> title, std::optional<std::string> text,
                         std::optional<double> progress);
    std::shared_ptr<BackupEngine> make_engine();
    void update_operation_controls();
    void toggle_pause();
    void cancel_operation();
    bool needs_elevation(const ordered_json& set) const;
    void elevate_for_job(const ordered_json& set, const std::optional<std::string>& period = std::nullopt);
    void start_job(const std::string& set_id);
    bool run_job_scheduled(const std::string& set_id);  // scheduler thread
    void show_report(const std::string& detail);

    // ---- main_window.cpp: frame, navigation, overview -----------------------------------------------------
    void show_main();
    void navigate(const std::string& page);
    QWidget* page_header(const QString& title, const QString& description);
    QWidget* scrolling_body();
    void page_overview();
    std::string protection_summary_text();
    void refresh_visible_status();
    void refresh_account_usage();
    // Rewrites the protection summary and the status labels that the visible page registered.
    void refresh_protection_labels();

    // ---- login_screen.cpp -------------------------------------------------------------------------------
    void show_login(const std::string& error = {});
    QLineEdit* field(QWidget* parent, const QString& label, bool masked = false);
    void login();
    void after_login(const ordered_json& result, std::exception_ptr error);

    // ---- state --------------------------------------------------------------------------------------------
    AppOptions options;
    std::shared_ptr<UiGate> gate = std::make_shared<UiGate>();
    std::atomic<bool>& closing = gate->closing;  // nothing new may start; late worker results are dropped
    std::unique_ptr<ClientConfig> config;
    // The signed-in account's sets as the scheduler sees them (declared before the scheduler that uses them).
    std::unique_ptr<SetSelection> scheduled_sets;
    std::shared_ptr<HalvaneAPI> api;
    std::atomic<bool> background{false};
    SingleInstance* instance = nullptr;
    std::optional<std::string> resume_job_id;
    std::shared_ptr<BackupEngine> active_engine;  // guarded by job_lock
    TrayEvents tray_events;
    std::vector<QPointer<QWidget>> hidden_windows;
    QPointer<QWidget> hidden_grab;
    bool tray_notice_shown = false;        // the balloon "Halvane is still running…"
    bool tray_failure_shown = false;       // the "Tray icon unavailable" warning
    bool background_notice_shown = false;  // the "Background protection" notice
    double ui_scale = 1.0;
    std::atomic<bool> running_job{false};
    std::atomic<bool> saving_job{false};
    std::atomic<bool> exit_prompt{false};
    std::mutex job_lock;
    std::string current_page = "overview";
    bool connection_online = false;
    bool connection_check_running = false;
    std::unique_ptr<QTimer> connection_timer;  // the pending connection check
    std::unique_ptr<QTimer> reconnect_timer;   // the pending full reconnect
    std::unique_ptr<BackupScheduler> scheduler;
    std::unique_ptr<SystemTray> tray;
    QPointer<MainWindow> window;
    QImage logo;
    long long last_label_bucket = -1;

    // The page builders by page key; pages of later releases register theirs here. A key without a builder
    // shows a placeholder page with its header.
    std::map<std::string, std::function<void()>> page_builders;

    // Widgets of the frame and the overview, kept for refreshes; each may have been destroyed by navigation.
    struct Widgets {
        QPointer<QWidget> content;  // the page area right of the sidebar
        std::map<std::string, QPointer<QPushButton>> nav_buttons;
        QPointer<QLabel> account_label;
        QPointer<QLabel> connection_label;
        std::map<std::string, QPointer<QLabel>> card_values;  // by caption
        std::map<std::string, QPointer<QLabel>> card_notes;
        QPointer<QLabel> protection_summary;
        QPointer<QLabel> activity_title;
        QPointer<QLabel> activity_status;
        QPointer<QProgressBar> activity_progress;
        QPointer<QPushButton> pause_button;
        QPointer<QPushButton> cancel_button;
        QPointer<QLabel> operation_label;
        QPointer<QScrollArea> scroll_area;  // the page's scrolling body
        QPointer<QWidget> report_window;
        // Sign-in screen.
        QPointer<QLineEdit> login_email;
        QPointer<QLineEdit> login_password;
        QPointer<RoundedButton> login_button;
        QPointer<QLabel> login_error;
        // The loading screen's message.
        QPointer<QLabel> loading_message;
    } ui;
    // Refreshers of the status labels the visible page registered; emptied at every navigation.
    std::vector<std::function<void()>> status_label_refreshers;
    bool usage_refresh_running = false;
    ActivityState activity;

private:
    void _schedule_reconnect();
    void _after_check(const ordered_json& result, std::exception_ptr error);
    void _scheduled_worker(RunRequest request);
    void _finish_manual_run(const RunOutcome& outcome);
    std::unique_ptr<QTimer> _poll_timer;
    // Dialogs hidden with the window while they ran modally, each waiting in its own loop to be shown again.
    std::vector<std::pair<QPointer<QDialog>, QEventLoop*>> _parked_dialogs;
    std::atomic<std::shared_ptr<const ordered_json>> _account;
    std::atomic<std::shared_ptr<const ordered_json>> _device;
};

// ---- run_async ------------------------------------------------------------------------------------------
// Starts `body` on a detached thread that the gate counts until it ends.
void start_worker(const std::shared_ptr<UiGate>& gate, std::function<void()> body);
void report_lost_result();  // to standard error

template <typename T>
void HalvaneApp::run_async(std::function<T()> function, Callback<T> callback) {
    start_worker(gate, [gate = gate, function = std::move(function), callback = std::move(callback)]() mutable {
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
