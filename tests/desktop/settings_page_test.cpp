// The Settings page against the real reference server: refused origins change nothing, a new origin signs out
// before anything else and shows the sign-in screen, and the start-with-session choice writes and removes the
// XDG autostart entry.
#include "desktop/settings_page.h"

#include <QApplication>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <deque>

#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/support/desktop_support.h"

using namespace halvane;
using namespace halvane::testing;
using desktop::HalvaneApp;
using desktop::SettingsPage;

namespace {

// Answers each message box once as it comes up, pressing the next scripted button (Ok when none is left),
// and keeps "title | text" of every box seen.
class Answers {
public:
    explicit Answers(std::deque<QMessageBox::StandardButton> buttons = {}) : _buttons(std::move(buttons)) {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _check(); });
        _timer.start(20);
    }

    QStringList seen;

private:
    void _check() {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible() || dialog == _last) return;
        _last = dialog;
        seen << dialog_title(dialog) + " | " + dialog_text(dialog);
        QMessageBox::StandardButton button = QMessageBox::Ok;
        if (!_buttons.empty()) {
            button = _buttons.front();
            _buttons.pop_front();
        }
        press(dialog, button);
    }

    std::deque<QMessageBox::StandardButton> _buttons;
    QPointer<QWidget> _last;
    QTimer _timer;
};

struct Signed {
    DesktopSandbox sandbox;
    std::unique_ptr<EnvGuard> xdg_config;
    std::unique_ptr<HalvaneApp> app;

    Signed() {
        xdg_config = std::make_unique<EnvGuard>("XDG_CONFIG_HOME", (sandbox.dir / "xdg").string());
        sandbox.start_server();
        sandbox.write_config();
        sandbox.sign_in();
        app = sandbox.make_app();
        QVERIFY(wait_until([&] {
            return app->main_window() && app->connection().account() && !app->connection().is_offline_account();
        }));
    }

    SettingsPage* page() {
        app->navigate("settings");
        return qobject_cast<SettingsPage*>(app->main_window()->page());
    }
    std::string config_bytes() const { return read_file(sandbox.dir / "appdata" / "Halvane" / "config.json"); }
    std::filesystem::path autostart_entry() const {
        return sandbox.dir / "xdg" / "autostart" / "HalvaneBackup.desktop";
    }
};

}  // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT

private slots:
    void the_form_starts_from_the_configuration() {
        Signed client;
        SettingsPage* page = client.page();
        QVERIFY(page);
        QCOMPARE(page->server_field()->text(), QString::fromStdString(client.sandbox.origin()));
        QVERIFY(page->startup_check()->isChecked());  // absent counts as on
    }

    void a_refused_origin_shows_its_message_and_changes_nothing() {
        Signed client;
        const std::string before = client.config_bytes();
        const std::string origin_hint =
            "Server URL | Use a server origin such as https://backup.halvane.com, without a path, query or "
            "credentials.";
        const struct {
            const char* typed;
            std::string message;
        } cases[] = {
            {"", origin_hint},
            {"not a url", origin_hint},
            {"https://backup.example.com\tx", "Server URL | Enter a valid server URL."},
            {"https://backup.example.com:99999", "Server URL | Enter a valid server URL."},
            {"https://backup.example.com/api", origin_hint},
            {"https://user:secret@backup.example.com", origin_hint},
            {"https://backup.example.com/?q=1", origin_hint},
            {"http://backup.example.com",
             "Server URL | Use HTTPS for remote servers. HTTP is only allowed for local testing."},
        };
        for (const auto& test : cases) {
            SettingsPage* page = client.page();
            page->server_field()->setText(test.typed);
            page->startup_check()->setChecked(false);
            Answers answers;
            page->save();
            QVERIFY2(answers.seen == QStringList{QString::fromStdString(test.message)},
                     qPrintable(QString(test.typed) + ": " + answers.seen.join(" / ")));
            QVERIFY2(client.config_bytes() == before, test.typed);
            QVERIFY(client.app->main_window() && client.app->config().token());
        }
        QVERIFY(!std::filesystem::exists(client.autostart_entry()));
    }

    void start_with_the_session_writes_and_removes_the_autostart_entry() {
        Signed client;
        SettingsPage* page = client.page();
        // The same origin with trailing "/" is no change: no question, no sign-out.
        page->server_field()->setText(QString::fromStdString(client.sandbox.origin() + "//"));
        page->startup_check()->setChecked(true);
        {
            Answers answers;
            page->save();
            QCOMPARE(answers.seen, QStringList{"Settings | Settings saved."});
        }
        const std::string entry = read_file(client.autostart_entry());
        QVERIFY2(entry.find("Exec=\"") != std::string::npos && entry.find(" --background\n") != std::string::npos,
                 entry.c_str());
        QVERIFY(client.sandbox.open_config()->setting("run_at_startup") == true);
        QVERIFY(client.app->config().token() && client.app->main_window());

        page = client.page();
        page->startup_check()->setChecked(false);
        {
            Answers answers;
            page->save();
            QCOMPARE(answers.seen, QStringList{"Settings | Settings saved."});
        }
        QVERIFY(!std::filesystem::exists(client.autostart_entry()));
        QVERIFY(client.sandbox.open_config()->setting("run_at_startup") == false);
        QVERIFY(!client.page()->startup_check()->isChecked());  // the page starts from the configuration

        // A start entry that cannot be written: "Windows startup" with the system's reason, and nothing stored.
        const std::string before = client.config_bytes();
        std::filesystem::remove_all(client.autostart_entry().parent_path());
        put_file(client.autostart_entry().parent_path(), "not a folder");
        page = client.page();
        page->startup_check()->setChecked(true);
        {
            Answers answers;
            page->save();
            QCOMPARE(answers.seen.size(), 1);
            QVERIFY2(answers.seen[0].startsWith("Windows startup | [Errno "), qPrintable(answers.seen[0]));
        }
        QVERIFY(client.config_bytes() == before);
    }

    // The wheel over the page's header or margins, which the form's canvas does not see, scrolls the form.
    void the_wheel_outside_the_form_scrolls_it() {
        Signed client;
        QWidget* window = client.app->main_window();
        window->resize(window->minimumSize());
        SettingsPage* page = client.page();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(page->scroll_area());
        QScrollBar* bar = page->scroll_area()->verticalScrollBar();
        QVERIFY(wait_until([&] { return bar->maximum() > 0; }));
        QCOMPARE(bar->value(), 0);
        const QPointF at(window->width() / 2.0, window->height() / 2.0);
        QWheelEvent turn(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        turn.setAccepted(false);
        QApplication::sendEvent(window, &turn);
        QVERIFY(turn.isAccepted());
        QCOMPARE(bar->value(), std::min(QApplication::wheelScrollLines() * bar->singleStep(), bar->maximum()));
    }

    void a_new_origin_signs_out_and_shows_the_sign_in_screen() {
        Signed client;
        const std::string before = client.config_bytes();
        const QString question =
            "Change server | Changing servers signs you out. Your current token will never be sent to the new "
            "server. Continue?";
        const std::string other = "https://backup.example.org";

        // No: nothing changes, not even the start-with-session choice.
        SettingsPage* page = client.page();
        page->server_field()->setText(QString::fromStdString(other));
        page->startup_check()->setChecked(false);
        {
            Answers answers({QMessageBox::No});
            page->save();
            QCOMPARE(answers.seen, QStringList{question});
        }
        QVERIFY(client.config_bytes() == before);
        QVERIFY(client.app->config().token() && client.app->main_window());

        // Refused while a store is under way.
        {
            const desktop::OperationTicket held = client.app->try_begin(desktop::OperationKind::saving);
            QVERIFY(held);
            Answers answers;
            page->save();
            QCOMPARE(answers.seen,
                     QStringList{"Operation in progress | Wait for the current operation before changing settings."});
        }
        QVERIFY(client.config_bytes() == before);

        // Yes: the token goes first, then the sign-in screen for the new server.
        page->startup_check()->setChecked(true);
        {
            Answers answers({QMessageBox::Yes});
            page->save();
            QCOMPARE(answers.seen, (QStringList{question, "Settings | Settings saved."}));
        }
        QVERIFY(!client.app->config().token());
        QVERIFY(!client.app->connection().account() && !client.app->connection().device());
        QVERIFY(!client.app->scheduler().is_running());
        QVERIFY(client.app->login_screen() && !client.app->main_window());
        QVERIFY(client.app->login_screen()->error_label());
        QCOMPARE(client.app->login_screen()->error_label()->text(),
                 QString("Server changed. Sign in to connect to this server."));
        const auto saved = client.sandbox.open_config();
        QCOMPARE(saved->server_url(), other);
        QVERIFY(saved->setting("device_id").is_null() && saved->setting("account_id").is_null());
        QVERIFY(!saved->token());
        QVERIFY(std::filesystem::exists(client.autostart_entry()));
    }
};

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
