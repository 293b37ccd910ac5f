// The desktop tests' fixture: a private APPDATA with its own credential-store service name, the real reference
// server (optionally behind the scripted fault proxy), a configuration written before the client starts, a
// HalvaneApp built on it, and helpers that answer modal dialogs from a timer, as a user would.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/set_editor.h"
#include "support/reference_server.h"
#include "support/test_support.h"

namespace halvane::testing {

class DesktopSandbox {
public:
    DesktopSandbox();
    ~DesktopSandbox();

    // Starts the reference server (on `port`, or a free one) and creates `email` with ACCOUNT_PASSWORD; a
    // restart on the same data folder keeps the accounts.
    void start_server(const std::string& email = "owner@example.com", int port = 0);
    void stop_server() { server.reset(); }
    // Puts the fault proxy in front of the server; the configuration then points at the proxy.
    void start_proxy();
    // The origin the client uses: the proxy's when there is one, else the server's.
    std::string origin() const;

    // Replaces config.json (APPDATA/Halvane/config.json) by `document`, "server_url" defaulting to origin().
    void write_config(ordered_json document = ordered_json::object());
    // Signs in through the service client, storing the token, account_id and device_id like a first start.
    ordered_json sign_in(const std::string& email = "owner@example.com");
    // Stores a token without asking the server (for starts while the server is unreachable).
    void store_token(const std::string& token);
    // A fresh configuration object on the same folder and credential service.
    std::unique_ptr<ClientConfig> open_config() const;

    // A manual, unencrypted local file set of `owner` named "Local <id>": its source folder source-<id> holds
    // `files` (name, content), its target is target-<id>.
    ordered_json local_set(const std::string& id, const std::string& owner,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& schedule = "manual") const;
    // A client on a saved sign-in of `account_id` over `sets` whose service cannot be reached (with no server the
    // origin is a closed port, so every connection is refused at once): it waits for the offline placeholder account.
    std::unique_ptr<desktop::HalvaneApp> start_offline(const std::string& account_id, const std::string& device_id,
                                                       const std::vector<ordered_json>& sets,
                                                       desktop::AppTimings timings = quiet_timings(true));
    std::unique_ptr<desktop::HalvaneApp> make_app(bool background = false,
                                                  std::optional<std::string> resume_job = std::nullopt,
                                                  desktop::AppTimings timings = fast_timings());
    static desktop::AppTimings fast_timings();
    // The fast timings without reconnects or scheduler ticks of its own (the tests tick by hand), and without
    // connection checks when `checks` is false.
    static desktop::AppTimings quiet_timings(bool checks = true);

    TempDir dir;
    std::string keyring_service;
    std::unique_ptr<EnvGuard> appdata;
    std::unique_ptr<EnvGuard> runtime;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<FaultProxy> proxy;
};

// A loopback port that was free a moment ago.
int free_port();

// Runs `action` on the next modal dialog as soon as one is up (checked every 20 ms, for at most `limit`).
void when_dialog(std::function<void(QWidget* dialog)> action,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
// The title and text of a message box (empty for another kind of dialog).
QString dialog_title(QWidget* dialog);
QString dialog_text(QWidget* dialog);
// Presses the standard button of a message box (Ok, Yes, No …).
void press(QWidget* dialog, QMessageBox::StandardButton button);
// Runs what was posted to `context`'s thread so far (posts run in order), and returns once it has.
void drain_posts(QObject* context);
// Waits, processing events, until `condition` holds or `limit` passed; returns the condition's last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Set editor pickers that give the next of `folders` (and of `files`, when given) in turn; an exhausted list is a
// cancelled picker, and the database tool's picker is always cancelled.
desktop::SetEditor::Pickers scripted_pickers(std::deque<QString>& folders, std::deque<QStringList>* files = nullptr);

// Answers each modal dialog once as it comes up with the next scripted answer, or closes it when none is left,
// and keeps what each one said.
class ScriptedUser {
public:
    using Answer = std::function<void(QWidget*)>;
    using Describe = std::function<QString(QWidget*)>;

    // `describe` gives the entry kept in `seen` for a dialog; `otherwise` answers once the script is used up.
    explicit ScriptedUser(std::deque<Answer> answers = {}, Describe describe = describe_dialog,
                          Answer otherwise = close());
    void then(Answer answer) { _answers.push_back(std::move(answer)); }

    static Answer press_button(QMessageBox::StandardButton button);
    static Answer ok() { return press_button(QMessageBox::Ok); }
    static Answer yes() { return press_button(QMessageBox::Yes); }
    // A text prompt: types `text` and accepts.
    static Answer type(const QString& text);
    // The folder picker: chooses `folder`.
    static Answer choose(const std::filesystem::path& folder);
    static Answer close();
    // "title | text" of a message box, "title | prompt" of a text question.
    static QString describe_dialog(QWidget* dialog);

    QStringList seen;  // what `describe` said of every dialog, in order
    bool masked_input = false;

private:
    void _check();

    std::deque<Answer> _answers;
    Describe _describe;
    Answer _otherwise;
    std::vector<QPointer<QWidget>> _handled;
    QTimer _timer;
};

}  // namespace halvane::testing
