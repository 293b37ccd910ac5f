// The controller's life cycle: construction, the screens and the pages, the connection to the service (online,
// offline on a saved sign-in, waiting), sign-in, the connection monitor, sign-out, the hand-over of worker results
// to the user-interface thread, hiding into the notification area and back, the 250 ms poll, exit, the modal
// dialogs that survive the window being hidden, and the status refreshes the pages follow.
#include "desktop/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>
#include <thread>

#include "core/engine/restore_records.h"
#include "core/scheduling/schedules.h"
#include "core/service/account_binding.h"
#include "core/shell/backup_set.h"
#include "desktop/history_page.h"
#include "desktop/loading_screen.h"
#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/overview_page.h"
#include "desktop/restore_page.h"
#include "desktop/sets_page.h"
#include "desktop/settings_page.h"
#include "desktop/ui/icons.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

// Upper limit for one poll, so a burst of events cannot hold the user-interface thread; the rest
// stay queued for the next tick.
constexpr std::size_t EVENTS_PER_POLL = 25;

// The text of a worker's error and whether it is the service client's connection error.
struct ErrorInfo {
    std::string text;
    bool connection = false;
};

ErrorInfo describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& failure) {
        return {failure.what(), failure.connection_error};
    } catch (const std::exception& failure) {
        return {failure.what(), false};
    } catch (...) {
        return {"The operation failed for an unknown reason.", false};
    }
}

// Whether `widget` is a secondary window of `owner` (isAncestorOf stops at window boundaries).
bool owned_by(const QWidget* widget, const QWidget* owner) {
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
        if (parent == owner) return true;
    return false;
}

}  // namespace

std::string error_text(std::exception_ptr error) { return describe(error).text; }

// ---- Shared helpers -------------------------------------------------------------------------------------------

std::filesystem::path asset_path(const std::string& name) {
    // Beside the program (where the build copies "assets"), else the checkout it was built from.
    const std::filesystem::path beside =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "assets";
    // The error_code overload turns a failed lookup into false instead of an exception, so the
    // fallback below still applies.
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside / name;
#ifdef HALVANE_SOURCE_ASSETS
    return std::filesystem::path(HALVANE_SOURCE_ASSETS) / name;
#else
    return beside / name;
#endif
}

std::string human_bytes(double value) { return halvane::human_bytes(value); }

// The queued connection runs the call later, from the event loop of the context's thread, even
// when the caller is already on that thread. False means that nothing was queued.
bool post_to_ui(QObject* context, std::function<void()> call) {
    if (!context) return false;
    return QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

// The lock is held across the test and the posting, so the destructor, which clears target under
// the same mutex, cannot get in between. Once target is null the call is dropped and the result is
// false.
bool UiGate::post(std::function<void()> call) {
    std::lock_guard guard(mutex);
    if (!target) return false;
    return QMetaObject::invokeMethod(target, std::move(call), Qt::QueuedConnection);
}

void report_lost_result() { log::error("desktop", "a background task finished after the window was gone"); }

AppWindow::AppWindow(std::function<void()> on_close) : _on_close(std::move(on_close)) {}

void AppWindow::closeEvent(QCloseEvent* event) {
    // The close button keeps the client running in the notification area.
    event->ignore();
    if (_on_close) _on_close();
}

// ---- Construction and the event loop --------------------------------------------------------------------------

HalvaneApp::HalvaneApp(bool background_start, SingleInstance* instance_guard, std::optional<std::string> resume_job,
                       AppOptions app_options)
    : _options(std::move(app_options)), _instance(instance_guard), _resume_job_id(std::move(resume_job)) {
    gate->target = this;
    _background = background_start;
    QApplication::setQuitOnLastWindowClosed(false);  // the client lives on in the notification area

    _config = std::make_unique<ClientConfig>();
    _config->keyring_service = _options.keyring_service;
    _api = std::make_shared<HalvaneAPI>(*_config);
    _connection.open_requests(*_api);
    // The temporary files a killed restore left in its folder go, on a worker: the folder may be large.
    run_async<std::size_t>([] { return sweep_interrupted_restores(); }, [](std::size_t, std::exception_ptr) {});

    _window = new AppWindow([this] { on_close(); });
    _window->setWindowTitle("Halvane Backup");
    QScreen* screen = QGuiApplication::primaryScreen();
    _ui_scale = screen ? std::clamp(screen->logicalDotsPerInch() / 96.0, 1.0, 3.0) : 1.0;
    const QSize area = screen ? screen->size() : QSize(1920, 1080);
    const auto scaled = [this](int value) { return static_cast<int>(value * _ui_scale); };
    _window->resize(std::min(scaled(1160), area.width() - 60), std::min(scaled(780), area.height() - 90));
    _window->setMinimumSize(std::min(scaled(930), area.width() - 60), std::min(scaled(600), area.height() - 90));
    fill_background(_window, QColor(COLORS.bg));
    apply_theme(_window, COLORS);
    auto* layout = new QVBoxLayout(_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _logo = load_logo(72);
    const QImage icon = load_logo(64);
    if (!icon.isNull()) _window->setWindowIcon(QIcon(QPixmap::fromImage(icon)));

    _scheduled_sets = std::make_unique<SetSelection>(_config->sets(), [this] { return active_job_ids(); });
    _scheduler = std::make_unique<BackupScheduler>(
        *_scheduled_sets, [this](const std::string& set_id) { return _runs.run_job_scheduled(set_id); },
        _options.timings.scheduler_interval);

    // The pages: one factory per navigation key. The pages of later releases register theirs here.
    register_page("overview", [](HalvaneApp& app, QWidget* parent) { return new OverviewPage(app, parent); });
    register_page("jobs", [](HalvaneApp& app, QWidget* parent) { return new SetsPage(app, parent); });

    register_page("settings", [](HalvaneApp& app, QWidget* parent) { return new SettingsPage(app, parent); });

    register_page("history", [](HalvaneApp& app, QWidget* parent) { return new HistoryPage(app, parent); });
    register_page("restore", [](HalvaneApp& app, QWidget* parent) { return new RestoreBrowser(app, parent); });

    _tray = std::make_unique<SystemTray>(asset_path("halvane.png"), _tray_events);
    _tray->start();

    _poll_timer = std::make_unique<QTimer>();
    _poll_timer->setInterval(_options.timings.poll);
    QObject::connect(_poll_timer.get(), &QTimer::timeout, this, [this] { poll_tray(); });
    _poll_timer->start();
    if (_background)
        _window->showMinimized();  // hidden completely once the notification-area icon is ready
    else
        _window->show();
    show_loading("Connecting securely to Halvane\xe2\x80\xa6");
    _connection.start();
}

HalvaneApp::~HalvaneApp() {
    _operations.close();
    if (const auto engine = _operations.engine()) engine->cancel();
    _connection.cancel_requests();
    if (_scheduler) _scheduler->stop();
    {
        std::lock_guard guard(gate->mutex);
        gate->target = nullptr;
    }
    // Workers use the configuration, the service client and the scheduler: all of them stay until every worker
    // has ended (soon after the cancels above).
    _workers.join_all();
    _scheduler.reset();
    if (_tray) _tray->stop();
    delete _window.data();
}

bool HalvaneApp::workers_idle() const { return _workers.idle(); }

void HalvaneApp::run() {
    if (_window) {
        QEventLoop loop;
        QObject::connect(_window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    _operations.close();
    _scheduler->stop();
    _tray->stop();
}

// ---- Screens and pages ----------------------------------------------------------------------------------------

// Every screen change starts here: the old screen goes, with every window and dialog of the main window.
void HalvaneApp::_clear() {
    if (!_window) return;
    _dialogs.release_parked();
    const QList<QWidget*> children = _window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) delete child;
}

// The new screen fills the window.
void HalvaneApp::_set_screen(QWidget* screen) {
    _window->layout()->addWidget(screen);
    _screen = screen;
}

// Returns a null image when the file is missing or unreadable, so callers test isNull. The size is
// in unscaled units: 72 at scale 1.5 gives 108 pixels.
QImage HalvaneApp::load_logo(int size) const {
    QImage image(QString::fromStdString(utf8_text(asset_path("halvane.png"))));
    if (image.isNull()) return {};
    return fit_square(image.convertToFormat(QImage::Format_ARGB32), static_cast<int>(size * _ui_scale));
}

void HalvaneApp::show_loading(const std::string& message) {
    if (!_window) return;
    _clear();
    _set_screen(new LoadingScreen(*this, _window, message));
}

void HalvaneApp::show_login(const std::string& error) {
    if (!_window) return;
    _clear();
    _set_screen(new LoginScreen(*this, _window, error));
}

void HalvaneApp::show_main() {
    if (!_window) return;
    _clear();
    _set_screen(new MainWindow(*this, _window));
    // Comes after _set_screen because navigate looks up the frame through main_window, which is
    // null until the new screen is in place.
    navigate("overview");
}

void HalvaneApp::navigate(const std::string& page) {
    _current_page = page;
    // The refreshers belong to the page being left. They are dropped before show_page, so that
    // those added while the new page is being set up are kept.
    _status_refreshers.clear();
    if (MainWindow* frame = main_window()) frame->show_page(page);
}

// Registering a key a second time replaces the earlier factory.
void HalvaneApp::register_page(const std::string& key, PageFactory factory) { _pages[key] = std::move(factory); }

// Returns null for a key without a factory, so the caller has to handle that case. Using find
// avoids adding an empty entry for an unknown key.
QWidget* HalvaneApp::make_page(const std::string& key, QWidget* parent) {
    const auto found = _pages.find(key);
    if (found == _pages.end() || !found->second) return nullptr;
    return found->second(*this, parent);
}

// This and the two lookups below give null when another kind of screen is showing or the screen
// has been deleted, so they also serve as a test of what is on display.
LoadingScreen* HalvaneApp::loading_screen() const { return qobject_cast<LoadingScreen*>(_screen.data()); }

LoginScreen* HalvaneApp::login_screen() const { return qobject_cast<LoginScreen*>(_screen.data()); }

MainWindow* HalvaneApp::main_window() const { return qobject_cast<MainWindow*>(_screen.data()); }

OverviewPage* HalvaneApp::overview_page() const {
    const MainWindow* frame = main_window();
    return frame ? qobject_cast<OverviewPage*>(frame->page()) : nullptr;
}

ReportWindow* HalvaneApp::report_window() const {
    const MainWindow* frame = main_window();
    return frame ? frame->report_window() : nullptr;
}

// ---- Accounts, sets and history -------------------------------------------------------------------------------

std::vector<BackupSet> HalvaneApp::active_jobs() const {
    std::vector<BackupSet> sets;
    const std::string owner = _connection.current_owner();
    if (owner.empty()) return sets;
    for (auto& set : _config->sets().all())
        if (set.to_json().is_object() && set.owner_id() == owner && !set.deleted() && !set.id().empty())
            sets.push_back(std::move(set));
    return sets;
}

std::vector<std::string> HalvaneApp::active_job_ids() const {
    std::vector<std::string> ids;
    for (const auto& set : active_jobs()) ids.push_back(set.id());
    return ids;
}

std::optional<BackupSet> HalvaneApp::active_job(const std::string& set_id) const {
    for (auto& set : active_jobs())
        if (set.id() == set_id) return std::move(set);
    return std::nullopt;
}

std::vector<ordered_json> HalvaneApp::active_history() {
    std::vector<ordered_json> entries;
    const std::string owner = _connection.current_owner();
    if (owner.empty()) return entries;
    const ordered_json history = _config->setting("history");
    if (!history.is_array()) return entries;
    for (const auto& entry : history)
        if (entry.is_object() && entry.value("owner_id", ordered_json()) == owner) entries.push_back(entry);
    return entries;
}

void HalvaneApp::bind_sets_to_account() {
    if (const auto current = _connection.account()) halvane::bind_sets_to_account(*_config, *current);
}

void HalvaneApp::ensure_cloud_set(std::string& set_id, const std::optional<std::string>& password) {
    const auto current = _connection.account();
    const auto this_device = _connection.device();
    std::string device_id;
    if (this_device && this_device->is_object() && this_device->contains("id") && (*this_device)["id"].is_string())
        device_id = (*this_device)["id"].get<std::string>();
    const bool changed =
        halvane::ensure_cloud_set(*_api, current ? *current : ordered_json::object(), set_id, password, device_id);
    if (changed)
        gate->post([this] {
            if (overview_page())
                _runs.update_activity(
                    std::nullopt, "Reconnected this backup set to Halvane. Starting backup\xe2\x80\xa6", std::nullopt);
        });
}

void HalvaneApp::resume_pending_job(bool local_only) {
    if (!_resume_job_id) return;
    const std::string id = *_resume_job_id;
    const std::optional<BackupSet> found = active_job(id);
    if (found && local_only && !found->is_local()) return;  // a cloud set waits for the connection
    _resume_job_id.reset();
    if (!found) return;
    QTimer::singleShot(_options.timings.resume_delay, this, [this, id] {
        if (active_job(id)) _runs.start_job(id);
    });
}

// ---- Connection -----------------------------------------------------------------------------------------------

// ---- Hiding and showing ---------------------------------------------------------------------------------------

void HalvaneApp::on_close() { hide_window(); }

void HalvaneApp::hide_window() {
    if (_operations.blocked() || !_window) return;
    if (_background.load() && !_window->isVisible()) return;
    if (!_tray->available()) {
        _background = false;
        _window->showMinimized();
        if (!_background_notice_shown) {
            _background_notice_shown = true;
            _dialogs.show_info("Background protection",
                               "The tray icon is not ready. Halvane has been minimized instead and will keep running.");
        }
        return;
    }
    _hidden_grab = QApplication::activeModalWidget();
    _hidden_windows.clear();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == _window || !top->isVisible() || !owned_by(top, _window)) continue;
        top->setProperty("halvane_hidden", true);
        _hidden_windows.emplace_back(top);
        top->hide();
    }
    _background = true;
    _window->hide();
    if (!_tray_notice_shown) {
        _tray_notice_shown = true;
        _tray->notify(
            "Halvane is still running. Scheduled backups continue while the PC is awake and you are signed in. "
            "Click the cloud icon to reopen.");
    }
}

void HalvaneApp::show_window() {
    _background = false;
    if (!_window) return;
    _window->showNormal();
    _window->raise();
    _window->activateWindow();
    for (const QPointer<QWidget>& hidden : _hidden_windows) {
        if (!hidden) continue;
        hidden->setProperty("halvane_hidden", false);
        if (!_dialogs.resume_parked(hidden)) hidden->show();
    }
    _hidden_windows.clear();
    if (_hidden_grab) {
        _hidden_grab->raise();
        _hidden_grab->activateWindow();
    } else {
        _window->setFocus();
    }
    _hidden_grab = nullptr;
}

// Silent while the window is in use, where the screen itself carries the message.
void HalvaneApp::notify_background(const std::string& message) {
    if (_background.load()) _tray->notify(message);
}

// ---- The poll -------------------------------------------------------------------------------------------------

void HalvaneApp::poll_tray() {
    if (_closing.load()) {
        _poll_timer->stop();
        return;
    }
    if (_instance && _instance->consume_show_request()) show_window();
    for (std::size_t handled = 0; handled < EVENTS_PER_POLL; ++handled) {
        const auto event = _tray_events.get_nowait();
        if (!event) break;
        const bool go_on = handle_tray_event(*event);
        if (_closing.load()) {
            _poll_timer->stop();
            return;
        }
        if (!go_on) break;
    }
    _runs.update_operation_controls();
    const long long bucket = static_cast<long long>(std::time(nullptr)) / 30;
    if (bucket != _last_label_bucket && _connection.account()) {
        _last_label_bucket = bucket;
        refresh_protection_labels();
    }
    std::string state;
    if (_operations.operation_running())
        state = "Backup or restore running";
    else if (!_connection.account())
        state = "Sign-in required";
    else
        state = _connection.connection_online() ? "Schedules active" : "Reconnecting";
    _tray->set_status("Halvane \xc2\xb7 " + state);
}

bool HalvaneApp::handle_tray_event(const TrayEvent& event) {
    if (event.kind == "open") {
        show_window();
    } else if (event.kind == "history") {
        show_window();
        if (_connection.account() && !QApplication::activeModalWidget() && main_window()) navigate("history");
    } else if (event.kind == "exit") {
        exit_app();
    } else if (event.kind == "tray_ready") {
        if (_background.load()) hide_window();
    } else if (event.kind == "tray_error") {
        _tray->stop();
        show_window();
        if (!_tray_failure_shown) {
            _tray_failure_shown = true;
            _dialogs.show_warning(
                "Tray icon unavailable",
                "Halvane is still running. Closing the window will minimize it until the tray icon is "
                "available. Use Exit in Settings or on the sign-in screen to stop the app.");
        }
    } else if (event.kind == "backup_attention") {
        notify_background("A scheduled backup needs attention. Open Halvane \xe2\x86\x92 History for details.");
    } else if (event.kind == "elevate") {
        const std::optional<BackupSet> found = active_job(event.set_id);
        if (!found) return true;
        if (_operations.busy() || _operations.exit_prompt() || QApplication::activeModalWidget()) {
            _tray_events.put(event);  // asked again once the user is free to answer
            return false;
        }
        show_window();
        _runs.elevate_for_job(*found, event.period);
    }
    return true;
}

void HalvaneApp::exit_app() {
    if (_operations.blocked()) return;
    show_window();
    const bool busy = _operations.open_exit_prompt();
    bool confirmed = false;
    if (busy) {
        _dialogs.show_info(
            "Operation in progress",
            "Wait for the current backup, restore or save to finish before exiting. Closing the window keeps "
            "it running in the background.");
    } else if (_dialogs.ask_yes_no(
                   "Exit Halvane?",
                   "Scheduled backups will stop until you reopen Halvane or sign in to Windows with autostart "
                   "enabled. Exit now?")) {
        confirmed = true;
    }
    _operations.close_exit_prompt(confirmed);
    if (!confirmed) return;
    _scheduler->stop();
    _connection.cancel_connection_check();
    _tray->stop();
    if (_window) _window->deleteLater();
}

// ---- Dialogs --------------------------------------------------------------------------------------------------

// ---- Status refreshes -----------------------------------------------------------------------------------------

std::string HalvaneApp::protection_summary_text() {
    long long healthy = 0;
    long long total = 0;
    long long waiting = 0;
    for (const BackupSet& set : active_jobs()) {  // copies: the scheduler thread changes set records
        ++total;
        if (!set.last_success_at().empty()) ++healthy;
        const std::optional<RetryState> retry = set.retry_state();
        if (retry && retry->status() == "waiting") ++waiting;
    }
    return std::to_string(healthy) + " of " + std::to_string(total) + " sets have a recorded healthy backup \xc2\xb7 " +
           std::to_string(waiting) +
           " retry/retries queued. Connection status alone does not mean your files are protected. Times use this "
           "PC's local timezone.";
}

void HalvaneApp::refresh_visible_status() { emit status_changed(); }

// A refresher lasts until the next navigate, so a page has to add its own each time it is set up.
void HalvaneApp::add_status_refresher(std::function<void()> refresh) {
    _status_refreshers.push_back(std::move(refresh));
}

// Reaches listeners in two ways, first through the signal and then through the callbacks of the
// current page. It runs from the poll and after a usage refresh.
void HalvaneApp::refresh_protection_labels() {
    emit protection_changed();
    // A refresher may navigate and so empty the list; run a copy.
    const auto refreshers = _status_refreshers;
    for (const auto& refresh : refreshers)
        if (refresh) refresh();
}

}  // namespace halvane::desktop
