// The desktop tests' fixture.
#include "desktop/support/desktop_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QTimer>
#include <random>

#include "util/ids.h"

namespace halvane::testing {

// Gives each test a private environment for one desktop client and plays its user from the Qt
// event loop. The sandbox points APPDATA and XDG_RUNTIME_DIR into its own temporary folder, so the
// configuration and the stored token have to be written before make_app() builds the client that
// uses them. A proxy needs a running server first, and write_config() records whichever origin is
// current when it is called. The waiting helpers spin the event loop by hand, while short timers
// look for modal dialogs and answer them, so both need a live QApplication.
DesktopSandbox::DesktopSandbox() {
    keyring_service = "Halvane Desktop Test " + uuid4();
    appdata = std::make_unique<EnvGuard>("APPDATA", (dir / "appdata").string());
    // The instance lock lives in the runtime folder; each sandbox has its own.
    std::filesystem::create_directories(dir / "run");
    // XDG runtime folders are expected to be open to their owner only, while create_directories()
    // leaves the mode to the umask.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    runtime = std::make_unique<EnvGuard>("XDG_RUNTIME_DIR", (dir / "run").string());
}

DesktopSandbox::~DesktopSandbox() {
    // This body runs before any member is destroyed, so APPDATA still points into the sandbox
    // while the token is cleared from its credential service. An exception leaving a destructor
    // would end the test program, hence the catch.
    try {
        auto config = open_config();
        config->clear_token();
    } catch (const std::exception&) {
    }
}

void DesktopSandbox::start_server(const std::string& email, int port) {
    // Looked up before the ServerProcess is built, since starting it may create the folder. A
    // later start on the same folder therefore adds no account, even when another email is passed.
    const bool first = !std::filesystem::exists(dir / "server");
    // The new process is constructed before the assignment destroys the old one, so call
    // stop_server() first when restarting on the same port.
    server = std::make_unique<ServerProcess>(dir / "server", std::vector<std::string>{}, port);
    if (first) server->add_user(email);
}

// Reads the server's port, so start_server() or an equivalent must have filled `server`.
void DesktopSandbox::start_proxy() { proxy = std::make_unique<FaultProxy>(server->port); }

std::string DesktopSandbox::origin() const {
    if (proxy) return proxy->origin();
    return server ? server->origin : "http://127.0.0.1:9";
}

void DesktopSandbox::write_config(ordered_json document) {
    // A "server_url" given by the caller wins. The origin is fixed in the file at this moment: a
    // proxy started later is not picked up until the configuration is written again.
    if (!document.contains("server_url")) document["server_url"] = origin();
    put_file(dir / "appdata" / "Halvane" / "config.json", document.dump(2));
}

std::unique_ptr<ClientConfig> DesktopSandbox::open_config() const {
    auto config = std::make_unique<ClientConfig>();
    config->keyring_service = keyring_service;
    return config;
}

ordered_json DesktopSandbox::sign_in(const std::string& email) {
    auto config = open_config();
    // The service client works on the same configuration object that is saved below, so whatever
    // login and device registration leave in it is written by that one save().
    HalvaneAPI api(*config);
    api.login(email, ACCOUNT_PASSWORD);
    const ordered_json account = api.account();
    api.ensure_device();
    config->put("account_id", account["id"]);
    config->save();
    return account;
}

// The temporary configuration is dropped without save(), so this relies on set_token() storing the
// token by itself.
void DesktopSandbox::store_token(const std::string& token) { open_config()->set_token(token); }

desktop::AppTimings DesktopSandbox::fast_timings() {
    // Fields not assigned below keep their AppTimings defaults.
    desktop::AppTimings timings;
    timings.reconnect = std::chrono::milliseconds(1500);
    timings.first_check = std::chrono::milliseconds(300);
    timings.check_interval = std::chrono::milliseconds(1000);
    timings.check_retry = std::chrono::milliseconds(700);
    timings.resume_delay = std::chrono::milliseconds(100);
    timings.scheduler_interval = std::chrono::milliseconds(200);
    return timings;
}

desktop::AppTimings DesktopSandbox::quiet_timings(bool checks) {
    desktop::AppTimings timings = fast_timings();
    // An hour is far longer than the 20 second default of wait_until(), so these timers do not
    // fire within a test.
    timings.reconnect = std::chrono::hours(1);
    timings.scheduler_interval = std::chrono::hours(1);
    // With checks left on, the first one still comes after 300 ms and the next ones every second,
    // which start_offline() uses by default.
    if (!checks) {
        timings.first_check = std::chrono::hours(1);
        timings.check_interval = std::chrono::hours(1);
    }
    return timings;
}

std::unique_ptr<desktop::HalvaneApp> DesktopSandbox::make_app(bool background, std::optional<std::string> resume_job,
                                                              desktop::AppTimings timings) {
    // The folder reaches the client through the environment, but the credential service name has
    // to be handed over, or the client would not find the token stored by open_config().
    desktop::AppOptions options;
    options.keyring_service = keyring_service;
    options.timings = timings;
    return std::make_unique<desktop::HalvaneApp>(background, nullptr, std::move(resume_job), options);
}

ordered_json DesktopSandbox::local_set(const std::string& id, const std::string& owner,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::string& schedule) const {
    const auto source = dir / ("source-" + id);
    // Created even when `files` is empty, so the source always exists; the target folder is only
    // named here.
    std::filesystem::create_directories(source);
    for (const auto& [name, content] : files) put_file(source / name, content);
    // The braces around the single source path make "sources" a JSON array of one string.
    return ordered_json{{"id", id},
                        {"owner_id", owner},
                        {"name", "Local " + id},
                        {"destination", "local"},
                        {"kind", "files"},
                        {"sources", {source.string()}},
                        {"local_target", (dir / ("target-" + id)).string()},
                        {"snapshot_mode", "off"},
                        {"encryption_mode", "none"},
                        {"schedule", schedule}};
}

std::unique_ptr<desktop::HalvaneApp> DesktopSandbox::start_offline(const std::string& account_id,
                                                                   const std::string& device_id,
                                                                   const std::vector<ordered_json>& sets,
                                                                   desktop::AppTimings timings) {
    // The ids, the sets and the token must be in place before the client is built, because it
    // starts from this saved sign-in.
    write_config(ordered_json{{"account_id", account_id}, {"device_id", device_id}, {"jobs", sets}});
    store_token("saved-token");
    auto app = make_app(false, std::nullopt, timings);
    wait_until([&] { return app->connection().is_offline_account(); });
    return app;
}

int free_port() {
    // Bound and closed again at once: nothing listens there afterwards, so connections are refused.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick a free one, which getsockname() then reads back in
    // network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Stays 0 when binding or reading the address fails.
    int port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

void when_dialog(std::function<void(QWidget* dialog)> action, std::chrono::milliseconds limit) {
    // Owned by the application object, so a timer still polling at exit is deleted with it.
    auto* timer = new QTimer(QCoreApplication::instance());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QObject::connect(timer, &QTimer::timeout, [timer, action, deadline] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog && dialog->isVisible()) {
            // Stopped first so that the action runs once even if it leaves the dialog open.
            // deleteLater() is used because this code runs inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            action(dialog);
        } else if (std::chrono::steady_clock::now() > deadline) {
            // Past the limit the poller removes itself without running the action, so a dialog
            // opened later goes unanswered.
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

QString dialog_title(QWidget* dialog) { return dialog ? dialog->windowTitle() : QString(); }

QString dialog_text(QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    return box ? box->text() : QString();
}

void press(QWidget* dialog, QMessageBox::StandardButton button) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (!box) return;
    // button() gives null when the box has no such button; nothing is pressed then and the box
    // stays open.
    if (QAbstractButton* target = box->button(button)) target->click();
}

void drain_posts(QObject* context) {
    bool reached = false;
    // The marker is queued behind the calls already posted to `context`, so once it has run, they
    // have too.
    QMetaObject::invokeMethod(
        context, [&reached] { reached = true; }, Qt::QueuedConnection);
    wait_until([&reached] { return reached; });
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // One last look, since the condition may have become true during the final round of
        // events.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() called outside a running event loop does not carry out deleteLater(), so
        // the deferred deletions are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

desktop::SetEditor::Pickers scripted_pickers(std::deque<QString>& folders, std::deque<QStringList>* files) {
    desktop::SetEditor::Pickers pickers;
    // Both lists are used in place, not copied: they must outlive the pickers, and a test may add
    // answers after creating them.
    pickers.folder = [&folders](QWidget*, const QString&) {
        if (folders.empty()) return QString();
        QString answer = folders.front();
        folders.pop_front();
        return answer;
    };
    pickers.files = [files](QWidget*) {
        if (!files || files->empty()) return QStringList();
        QStringList answer = files->front();
        files->pop_front();
        return answer;
    };
    pickers.gbak = [](QWidget*) { return QString(); };
    return pickers;
}

ScriptedUser::ScriptedUser(std::deque<Answer> answers, Describe describe, Answer otherwise)
    : _answers(std::move(answers)), _describe(std::move(describe)), _otherwise(std::move(otherwise)) {
    // The timer is a member, so it stops with this object and the captured `this` cannot dangle.
    QObject::connect(&_timer, &QTimer::timeout, [this] { _check(); });
    _timer.start(20);
}

ScriptedUser::Answer ScriptedUser::press_button(QMessageBox::StandardButton button) {
    return [button](QWidget* dialog) { press(dialog, button); };
}

ScriptedUser::Answer ScriptedUser::type(const QString& text) {
    return [text](QWidget* dialog) {
        // On another kind of dialog this does nothing, yet its turn is used up and the dialog
        // stays open.
        if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
            input->setTextValue(text);
            input->accept();
        }
    };
}

ScriptedUser::Answer ScriptedUser::choose(const std::filesystem::path& folder) {
    return [folder](QWidget* dialog) {
        if (auto* picker = qobject_cast<QFileDialog*>(dialog)) {
            // With nothing selected, a folder dialog answers with the directory it shows.
            picker->setDirectory(QString::fromStdString(folder.string()));
            static_cast<QDialog*>(picker)->accept();  // QFileDialog hides its override
        }
    };
}

ScriptedUser::Answer ScriptedUser::close() {
    return [](QWidget* dialog) {
        if (auto* box = qobject_cast<QDialog*>(dialog)) box->reject();
    };
}

QString ScriptedUser::describe_dialog(QWidget* dialog) {
    QString text = dialog_text(dialog);
    if (auto* input = qobject_cast<QInputDialog*>(dialog)) text = input->labelText();
    return dialog_title(dialog) + " | " + text;
}

void ScriptedUser::_check() {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->isVisible()) return;
    // QPointer turns null when a dialog is destroyed, so a new dialog at a reused address is not
    // mistaken for a handled one.
    for (const auto& handled : _handled)
        if (handled.data() == dialog) return;
    _handled.emplace_back(dialog);
    // Keeps the state of the latest text prompt; message boxes leave it unchanged.
    if (auto* input = qobject_cast<QInputDialog*>(dialog)) masked_input = input->textEchoMode() == QLineEdit::Password;
    // Described before it is answered, as the answer may close or change the dialog.
    seen << _describe(dialog);
    Answer answer = _otherwise;
    if (!_answers.empty()) {
        answer = _answers.front();
        _answers.pop_front();
    }
    answer(dialog);
}

}  // namespace halvane::testing
