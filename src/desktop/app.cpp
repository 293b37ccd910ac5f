// The controller's life cycle: construction, the loading screen, the connection to the service (online,
// offline on a saved sign-in, waiting), the connection monitor, sign-out, the hand-over of worker results to the
// user-interface thread, hiding into the notification area and back, the 250 ms poll, exit, and the modal
// dialogs that survive the window being hidden.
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

#include "core/scheduling/schedules.h"
#include "core/service/account_binding.h"
#include "core/shell/backup_set.h"
#include "desktop/icons.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

constexpr const char* OFFLINE_EMAIL = "Saved sign-in \xc2\xb7 offline";
constexpr const char* OFFLINE_DETAIL = "Cloud unavailable. Local schedules remain active; reconnecting automatically.";
constexpr const char* SESSION_EXPIRED = "Your session expired. Sign in again to resume scheduled backups.";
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
    }
}

// Whether `widget` is a secondary window of `owner` (isAncestorOf stops at window boundaries).
bool owned_by(const QWidget* widget, const QWidget* owner) {
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
        if (parent == owner) return true;
    return false;
}

bool has_token(const ClientConfig& config) {
    const auto token = config.token();
    return token && !token->empty();
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------------------------

std::filesystem::path asset_path(const std::string& name) {
    // Beside the program (where the build copies "assets"), else the checkout it was built from.
    const std::filesystem::path beside =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "assets";
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside / name;
#ifdef HALVANE_SOURCE_ASSETS
    return std::filesystem::path(HALVANE_SOURCE_ASSETS) / name;
#else
    return beside / name;
#endif
}

std::string human_bytes(double value) { return halvane::human_bytes(value); }

bool post_to_ui(QObject* context, std::function<void()> call) {
    if (!context) return false;
    return QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

bool UiGate::post(std::function<void()> call) {
    std::lock_guard guard(mutex);
    if (!target) return false;
    return QMetaObject::invokeMethod(target, std::move(call), Qt::QueuedConnection);
}

void start_worker(const std::shared_ptr<UiGate>& gate, std::function<void()> body) {
    {
        std::lock_guard guard(gate->mutex);
        ++gate->workers;
    }
    std::thread([gate, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the body captured goes before the controller may be destroyed
        std::lock_guard guard(gate->mutex);
        --gate->workers;
        gate->workers_done.notify_all();
    }).detach();
}

void report_lost_result() { log::error("desktop", "a background task finished after the window was gone"); }

MainWindow::MainWindow(std::function<void()> on_close) : _on_close(std::move(on_close)) {}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close button keeps the client running in the notification area.
    event->ignore();
    if (_on_close) _on_close();
}

// ---- Construction and the event loop --------------------------------------------------------------------------

HalvaneApp::HalvaneApp(bool background_start, SingleInstance* instance_guard, std::optional<std::string> resume_job,
                       AppOptions app_options)
    : options(std::move(app_options)), instance(instance_guard), resume_job_id(std::move(resume_job)) {
    gate->target = this;
    background = background_start;
    QApplication::setQuitOnLastWindowClosed(false);  // the client lives on in the notification area

    config = std::make_unique<ClientConfig>();
    config->keyring_service = options.keyring_service;
    api = std::make_shared<HalvaneAPI>(*config);

    window = new MainWindow([this] { on_close(); });
    window->setWindowTitle("Halvane Backup");
    QScreen* screen = QGuiApplication::primaryScreen();
    ui_scale = screen ? std::clamp(screen->logicalDotsPerInch() / 96.0, 1.0, 3.0) : 1.0;
    const QSize area = screen ? screen->size() : QSize(1920, 1080);
    const auto scaled = [this](int value) { return static_cast<int>(value * ui_scale); };
    window->resize(std::min(scaled(1160), area.width() - 60), std::min(scaled(780), area.height() - 90));
    window->setMinimumSize(std::min(scaled(930), area.width() - 60), std::min(scaled(600), area.height() - 90));
    fill_background(window, QColor(COLORS.bg));
    apply_theme(window, COLORS);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    logo = _load_logo(72);
    const QImage icon = _load_logo(64);
    if (!icon.isNull()) window->setWindowIcon(QIcon(QPixmap::fromImage(icon)));

    scheduled_sets = std::make_unique<SetSelection>(config->sets(), [this] { return active_job_ids(); });
    scheduler = std::make_unique<BackupScheduler>(
        *scheduled_sets, [this](const std::string& set_id) { return run_job_scheduled(set_id); },
        options.timings.scheduler_interval);

    tray = std::make_unique<SystemTray>(asset_path("halvane.png"), tray_events);
    tray->start();

    _poll_timer = std::make_unique<QTimer>();
    _poll_timer->setInterval(options.timings.poll);
    QObject::connect(_poll_timer.get(), &QTimer::timeout, this, [this] { poll_tray(); });
    _poll_timer->start();
    connection_timer = std::make_unique<QTimer>();
    connection_timer->setSingleShot(true);
    QObject::connect(connection_timer.get(), &QTimer::timeout, this, [this] { connection_tick(); });
    reconnect_timer = std::make_unique<QTimer>();
    reconnect_timer->setSingleShot(true);
    QObject::connect(reconnect_timer.get(), &QTimer::timeout, this, [this] {
        run_async<ordered_json>(
            [this] { return connect_existing(); },
            [this](const ordered_json& result, std::exception_ptr error) { after_connect(result, error); });
    });

    if (background)
        window->showMinimized();  // hidden completely once the notification-area icon is ready
    else
        window->show();
    show_loading("Connecting securely to Halvane\xe2\x80\xa6");
    if (has_token(*config))
        reconnect_timer->start(0);
    else
        show_login();
}

HalvaneApp::~HalvaneApp() {
    closing = true;
    {
        std::lock_guard lock(job_lock);
        if (active_engine) active_engine->cancel();
    }
    if (scheduler) scheduler->stop();
    {
        std::unique_lock guard(gate->mutex);
        gate->target = nullptr;
        // Workers use the configuration and the service client; they end soon after a cancel.
        gate->workers_done.wait_for(guard, std::chrono::seconds(60), [this] { return gate->workers == 0; });
    }
    scheduler.reset();
    if (tray) tray->stop();
    delete window.data();
}

void HalvaneApp::run() {
    if (window) {
        QEventLoop loop;
        QObject::connect(window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    closing = true;
    scheduler->stop();
    tray->stop();
}

void HalvaneApp::clear() {
    if (!window) return;
    for (auto& [dialog, loop] : _parked_dialogs) loop->quit();
    const QList<QWidget*> children = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) delete child;
}

QImage HalvaneApp::_load_logo(int size) const {
    QImage image(QString::fromStdString(utf8_text(asset_path("halvane.png"))));
    if (image.isNull()) return {};
    return fit_square(image.convertToFormat(QImage::Format_ARGB32), static_cast<int>(size * ui_scale));
}

QWidget* HalvaneApp::new_screen() {
    clear();
    auto* frame = new QWidget(window);
    fill_background(frame, QColor(COLORS.bg));
    window->layout()->addWidget(frame);
    return frame;
}

void HalvaneApp::show_loading(const std::string& message) {
    QWidget* frame = new_screen();
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 220, 0, 0);
    column->setSpacing(0);
    auto* mark = new QLabel(frame);
    mark->setPixmap(QPixmap::fromImage(logo));
    mark->setAlignment(Qt::AlignHCenter);
    column->addWidget(mark);
    column->addSpacing(22);
    auto* text = new QLabel(QString::fromStdString(message), frame);
    text->setFont(ui_font(Face::regular, 11));
    text->setStyleSheet(QString("color: %1;").arg(COLORS.muted));
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
    column->addStretch(1);
    ui.loading_message = text;
}

RoundedButton* HalvaneApp::button(QWidget* parent, const QString& text, std::function<void()> command, bool secondary) {
    // The command runs from the event loop, not inside the click: it may well destroy the button's screen.
    auto run = [this, command = std::move(command)] {
        if (command) post_to_ui(this, command);
    };
    return new RoundedButton(parent, text, run, COLORS, secondary);
}

// ---- Accounts, sets and history -------------------------------------------------------------------------------

void HalvaneApp::set_account(std::optional<ordered_json> record) {
    _account.store(record ? std::make_shared<const ordered_json>(std::move(*record)) : nullptr);
}

void HalvaneApp::set_device(std::optional<ordered_json> record) {
    _device.store(record ? std::make_shared<const ordered_json>(std::move(*record)) : nullptr);
}

bool HalvaneApp::is_offline_account() const {
    const auto current = account();
    return current && current->is_object() && current->value("_offline", false) == true;
}

std::string HalvaneApp::current_owner() const {
    if (const auto current = account(); current && current->is_object()) {
        const auto id = current->find("id");
        if (id != current->end() && id->is_string()) return id->get<std::string>();
    }
    return config->setting_text("account_id");
}

std::vector<ordered_json> HalvaneApp::active_jobs() const {
    std::vector<ordered_json> sets;
    const std::string owner = current_owner();
    if (owner.empty()) return sets;
    for (auto& set : config->sets().all())
        if (set.is_object() && set.value("owner_id", ordered_json()) == owner && !is_deleted(set) &&
            !job_text(set, "id").empty())
            sets.push_back(std::move(set));
    return sets;
}

std::vector<std::string> HalvaneApp::active_job_ids() const {
    std::vector<std::string> ids;
    for (const auto& set : active_jobs()) ids.push_back(job_text(set, "id"));
    return ids;
}

std::optional<ordered_json> HalvaneApp::active_job(const std::string& set_id) const {
    for (auto& set : active_jobs())
        if (job_text(set, "id") == set_id) return std::move(set);
    return std::nullopt;
}

std::vector<ordered_json> HalvaneApp::active_history() {
    std::vector<ordered_json> entries;
    const std::string owner = current_owner();
    if (owner.empty()) return entries;
    const ordered_json history = config->setting("history");
    if (!history.is_array()) return entries;
    for (const auto& entry : history)
        if (entry.is_object() && entry.value("owner_id", ordered_json()) == owner) entries.push_back(entry);
    return entries;
}

ordered_json HalvaneApp::connect_existing() {
    const Connection connection = connect_account(*api);
    set_account(connection.account);
    set_device(connection.device);
    return connection.account;
}

void HalvaneApp::bind_jobs_to_account() {
    if (const auto current = account()) halvane::bind_jobs_to_account(*config, *current);
}

void HalvaneApp::ensure_cloud_job(std::string& set_id, const std::optional<std::string>& password) {
    const auto current = account();
    const auto this_device = device();
    std::string device_id;
    if (this_device && this_device->is_object() && this_device->contains("id") && (*this_device)["id"].is_string())
        device_id = (*this_device)["id"].get<std::string>();
    const bool changed =
        halvane::ensure_cloud_job(*api, current ? *current : ordered_json::object(), set_id, password, device_id);
    if (changed)
        gate->post([this] {
            if (ui.activity_status)
                update_activity(std::nullopt, "Reconnected this backup set to Halvane. Starting backup\xe2\x80\xa6",
                                std::nullopt);
        });
}

void HalvaneApp::resume_pending_job(bool local_only) {
    if (!resume_job_id) return;
    const std::string id = *resume_job_id;
    const std::optional<ordered_json> found = active_job(id);
    if (found && local_only && !is_local_set(*found)) return;  // a cloud set waits for the connection
    resume_job_id.reset();
    if (!found) return;
    QTimer::singleShot(options.timings.resume_delay, this, [this, id] {
        if (active_job(id)) start_job(id);
    });
}

// ---- Connection -----------------------------------------------------------------------------------------------

void HalvaneApp::after_connect(const ordered_json&, std::exception_ptr error) {
    if (!error) {
        scheduler->start();
        show_main();
        start_connection_monitor();
        resume_pending_job(false);
        return;
    }
    const ErrorInfo info = describe(error);
    if (info.connection && has_token(*config)) {
        const std::string account_id = config->setting_text("account_id");
        if (!account_id.empty()) {
            if (!account()) {
                const std::string device_name = config->setting_text("device_name");
                set_account(ordered_json{{"id", account_id}, {"email", OFFLINE_EMAIL}, {"_offline", true}});
                set_device(ordered_json{{"id", config->setting_text("device_id")},
                                        {"name", device_name.empty() ? "Windows PC" : device_name}});
                show_main();
                set_connection_state(false, OFFLINE_DETAIL);
            }
            scheduler->start();
            resume_pending_job(true);
        } else if (!background) {
            show_loading("Connection unavailable. Retrying automatically; your sign-in is saved\xe2\x80\xa6");
        }
        _schedule_reconnect();
        return;
    }
    show_login(info.text);
    notify_background("Sign in to resume scheduled backups. Open Halvane from the cloud icon.");
}

void HalvaneApp::_schedule_reconnect() { reconnect_timer->start(options.timings.reconnect); }

void HalvaneApp::set_connection_state(bool online, const std::string& detail) {
    connection_online = online;
    if (ui.connection_label) {
        ui.connection_label->setText(online ? "\xe2\x97\x8f Connected \xc2\xb7 just now"
                                            : "\xe2\x97\x8f Reconnecting\xe2\x80\xa6");
        ui.connection_label->setStyleSheet(QString("color: %1;").arg(online ? COLORS.green : COLORS.orange));
    }
    if (!online && !detail.empty() && current_page == "overview" && ui.activity_status && !running_job.load())
        ui.activity_status->setText(
            QString::fromStdString("Halvane is reconnecting automatically: " + cut_code_points(detail, 180)));
}

void HalvaneApp::start_connection_monitor() {
    cancel_connection_check();
    set_connection_state(true);
    connection_timer->start(options.timings.first_check);
}

void HalvaneApp::cancel_connection_check() {
    connection_timer->stop();
    reconnect_timer->stop();
}

void HalvaneApp::connection_tick() {
    if (!has_token(*config)) return;
    if (connection_check_running) {
        connection_timer->start(options.timings.check_retry);
        return;
    }
    connection_check_running = true;
    run_async<ordered_json>(
        [this] {
            try {
                api->heartbeat();
            } catch (const ApiError& error) {
                if (error.status_code != 404) throw;
                // The device record is gone on the service: register this computer again.
                set_device(api->ensure_device());
                api->heartbeat();
            }
            return api->account();
        },
        [this](const ordered_json& result, std::exception_ptr error) { _after_check(result, error); });
}

void HalvaneApp::_after_check(const ordered_json& result, std::exception_ptr error) {
    connection_check_running = false;
    if (error) {
        set_connection_state(false, describe(error).text);
        if (!has_token(*config)) {  // the service rejected the sign-in and the client deleted it
            scheduler->stop();
            set_account(std::nullopt);
            set_device(std::nullopt);
            show_login(SESSION_EXPIRED);
            notify_background("Your sign-in expired. Open Halvane to sign in and resume scheduled backups.");
            return;
        }
        connection_timer->start(options.timings.check_retry);
        return;
    }
    set_account(result);
    set_connection_state(true);
    refresh_visible_status();
    connection_timer->start(options.timings.check_interval);
}

void HalvaneApp::sign_out() {
    if (running_job.load() || saving_job.load() || connection_check_running) {
        show_info("Operation in progress", "Wait for the current operation or connection check before signing out.");
        return;
    }
    if (!ask_yes_no("Sign out", "Scheduled backups will stop until someone signs in again.")) return;
    cancel_connection_check();
    config->clear_token();
    scheduler->stop();
    set_account(std::nullopt);
    set_device(std::nullopt);
    config->put("account_id", nullptr);
    try {
        config->save();
    } catch (const std::exception& failure) {
        log::error("desktop", std::string("could not save the sign-out: ") + failure.what());
    }
    show_login();
}

// ---- Hiding and showing ---------------------------------------------------------------------------------------

void HalvaneApp::on_close() { hide_window(); }

void HalvaneApp::hide_window() {
    if (closing.load() || exit_prompt.load() || !window) return;
    if (background.load() && !window->isVisible()) return;
    if (!tray->available()) {
        background = false;
        window->showMinimized();
        if (!background_notice_shown) {
            background_notice_shown = true;
            show_info("Background protection",
                      "The tray icon is not ready. Halvane has been minimized instead and will keep running.");
        }
        return;
    }
    hidden_grab = QApplication::activeModalWidget();
    hidden_windows.clear();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window || !top->isVisible() || !owned_by(top, window)) continue;
        top->setProperty("halvane_hidden", true);
        hidden_windows.emplace_back(top);
        top->hide();
    }
    background = true;
    window->hide();
    if (!tray_notice_shown) {
        tray_notice_shown = true;
        tray->notify(
            "Halvane is still running. Scheduled backups continue while the PC is awake and you are signed in. "
            "Click the cloud icon to reopen.");
    }
}

void HalvaneApp::show_window() {
    background = false;
    if (!window) return;
    window->showNormal();
    window->raise();
    window->activateWindow();
    for (const QPointer<QWidget>& hidden : hidden_windows) {
        if (!hidden) continue;
        hidden->setProperty("halvane_hidden", false);
        bool parked = false;
        for (auto& [dialog, loop] : _parked_dialogs)
            if (dialog == hidden) {
                loop->quit();  // its run_modal shows it again, modal as before
                parked = true;
            }
        if (!parked) hidden->show();
    }
    hidden_windows.clear();
    if (hidden_grab) {
        hidden_grab->raise();
        hidden_grab->activateWindow();
    } else {
        window->setFocus();
    }
    hidden_grab = nullptr;
}

void HalvaneApp::notify_background(const std::string& message) {
    if (background.load()) tray->notify(message);
}

// ---- The poll -------------------------------------------------------------------------------------------------

void HalvaneApp::poll_tray() {
    if (closing.load()) {
        _poll_timer->stop();
        return;
    }
    if (instance && instance->consume_show_request()) show_window();
    for (std::size_t handled = 0; handled < EVENTS_PER_POLL; ++handled) {
        const auto event = tray_events.get_nowait();
        if (!event) break;
        const bool go_on = handle_tray_event(*event);
        if (closing.load()) {
            _poll_timer->stop();
            return;
        }
        if (!go_on) break;
    }
    update_operation_controls();
    const long long bucket = static_cast<long long>(std::time(nullptr)) / 30;
    if (bucket != last_label_bucket && account()) {
        last_label_bucket = bucket;
        refresh_protection_labels();
    }
    std::string state;
    if (running_job.load())
        state = "Backup or restore running";
    else if (!account())
        state = "Sign-in required";
    else
        state = connection_online ? "Schedules active" : "Reconnecting";
    tray->set_status("Halvane \xc2\xb7 " + state);
}

bool HalvaneApp::handle_tray_event(const TrayEvent& event) {
    if (event.kind == "open") {
        show_window();
    } else if (event.kind == "history") {
        show_window();
        if (account() && !QApplication::activeModalWidget() && ui.content) navigate("history");
    } else if (event.kind == "exit") {
        exit_app();
    } else if (event.kind == "tray_ready") {
        if (background.load()) hide_window();
    } else if (event.kind == "tray_error") {
        tray->stop();
        show_window();
        if (!tray_failure_shown) {
            tray_failure_shown = true;
            show_warning("Tray icon unavailable",
                         "Halvane is still running. Closing the window will minimize it until the tray icon is "
                         "available. Use Exit in Settings or on the sign-in screen to stop the app.");
        }
    } else if (event.kind == "backup_attention") {
        notify_background("A scheduled backup needs attention. Open Halvane \xe2\x86\x92 History for details.");
    } else if (event.kind == "elevate") {
        const std::optional<ordered_json> found = active_job(event.set_id);
        if (!found) return true;
        if (running_job.load() || saving_job.load() || exit_prompt.load() || QApplication::activeModalWidget()) {
            tray_events.put(event);  // asked again once the user is free to answer
            return false;
        }
        show_window();
        elevate_for_job(*found, event.period);
    }
    return true;
}

void HalvaneApp::exit_app() {
    if (closing.load() || exit_prompt.load()) return;
    show_window();
    bool busy = false;
    {
        std::lock_guard lock(job_lock);
        busy = running_job.load() || saving_job.load();
        exit_prompt = true;
    }
    bool confirmed = false;
    if (busy) {
        show_info("Operation in progress",
                  "Wait for the current backup, restore or save to finish before exiting. Closing the window keeps "
                  "it running in the background.");
    } else if (ask_yes_no("Exit Halvane?",
                          "Scheduled backups will stop until you reopen Halvane or sign in to Windows with autostart "
                          "enabled. Exit now?")) {
        std::lock_guard lock(job_lock);
        closing = true;
        confirmed = true;
    }
    exit_prompt = false;
    if (!confirmed) return;
    scheduler->stop();
    cancel_connection_check();
    tray->stop();
    if (window) window->deleteLater();
}

// ---- Dialogs --------------------------------------------------------------------------------------------------

int HalvaneApp::run_modal(QDialog& dialog) {
    QPointer<QDialog> guard(&dialog);
    dialog.setWindowModality(Qt::ApplicationModal);
    for (;;) {
        const int answer = dialog.exec();
        if (!guard) return QDialog::Rejected;
        if (!guard->property("halvane_hidden").toBool()) return answer;
        // Hidden with the main window: wait until it is shown again, then run the dialog on.
        QEventLoop wait;
        _parked_dialogs.emplace_back(guard, &wait);
        QObject::connect(guard.data(), &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
        std::erase_if(_parked_dialogs, [&wait](const auto& entry) { return entry.second == &wait; });
        if (!guard) return QDialog::Rejected;
        guard->setProperty("halvane_hidden", false);
    }
}

namespace {

// A message box owned by the window, so that a screen change (clear) closes it with the screen.
int message_box(HalvaneApp& app, QMessageBox::Icon icon, const std::string& title, const std::string& message,
                QMessageBox::StandardButtons buttons) {
    auto* box =
        new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(message), buttons, app.window);
    QPointer<QMessageBox> guard(box);
    const int answer = app.run_modal(*box);
    const int pressed = guard ? static_cast<int>(guard->standardButton(guard->clickedButton())) : 0;
    if (guard) guard->deleteLater();
    return guard ? pressed : answer;
}

}  // namespace

void HalvaneApp::show_info(const std::string& title, const std::string& message) {
    message_box(*this, QMessageBox::Information, title, message, QMessageBox::Ok);
}

void HalvaneApp::show_warning(const std::string& title, const std::string& message) {
    message_box(*this, QMessageBox::Warning, title, message, QMessageBox::Ok);
}

void HalvaneApp::show_error(const std::string& title, const std::string& message) {
    message_box(*this, QMessageBox::Critical, title, message, QMessageBox::Ok);
}

bool HalvaneApp::ask_yes_no(const std::string& title, const std::string& message) {
    return message_box(*this, QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<std::string> HalvaneApp::ask_text(const std::string& title, const std::string& prompt, bool masked) {
    auto* dialog = new QInputDialog(window);
    QPointer<QInputDialog> guard(dialog);
    dialog->setWindowTitle(QString::fromStdString(title));
    dialog->setLabelText(QString::fromStdString(prompt));
    dialog->setInputMode(QInputDialog::TextInput);
    if (masked) {
        dialog->setTextEchoMode(QLineEdit::Password);
        dialog->setStyleSheet("QLineEdit { lineedit-password-character: 8226; }");  // "•"
    }
    const int answer = run_modal(*dialog);
    if (!guard) return std::nullopt;
    std::optional<std::string> text;
    if (answer == QDialog::Accepted) text = guard->textValue().toStdString();
    guard->deleteLater();
    return text;
}

}  // namespace halvane::desktop
