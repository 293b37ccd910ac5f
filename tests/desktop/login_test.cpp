// The sign-in screen against the real reference server (behind the counting proxy): which inputs count as
// empty, the button after a failed sign-in, a single request for a double Return, the links to the configured
// server (caught by a URL handler instead of a browser), the error box, and a sign-in that reaches the overview.
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/overview_page.h"
#include "desktop/support/desktop_support.h"

using halvane::ordered_json;
using halvane::desktop::HalvaneApp;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

const QString EMAIL = "owner@example.com";

// A client without a stored sign-in, on its sign-in screen.
struct SignedOut {
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;

    explicit SignedOut(std::optional<std::string> resume_job = std::nullopt) {
        sandbox.start_server();
        sandbox.start_proxy();
        sandbox.write_config();
        auto timings = DesktopSandbox::fast_timings();
        timings.first_check = 1h;
        app = sandbox.make_app(false, std::move(resume_job), timings);
        if (!wait_until([this] { return app->login_screen() != nullptr; })) qFatal("No sign-in screen.");
    }
    halvane::desktop::LoginScreen* screen() { return app->login_screen(); }
    void fill(const QString& email, const QString& password) {
        screen()->set_email(email);
        screen()->set_password(password);
    }
    int login_requests() {
        int count = 0;
        for (const auto& seen : sandbox.proxy->seen())
            if (seen.method == "POST" && seen.path == "/api/v1/auth/login") ++count;
        return count;
    }
};

QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

struct Seen {
    QString title;
    QString text;
};

// Answers the next dialog with Ok and remembers what it said.
std::shared_ptr<Seen> answer_next_dialog() {
    auto seen = std::make_shared<Seen>();
    when_dialog([seen](QWidget* dialog) {
        seen->title = dialog_title(dialog);
        seen->text = dialog_text(dialog);
        press(dialog, QMessageBox::Ok);
    });
    return seen;
}

}  // namespace

class LoginTest : public QObject {
    Q_OBJECT

public slots:
    // The URL handler that stands in for the browser.
    void open_link(const QUrl& url) { opened << url.toString(); }

private slots:
    void init() { opened.clear(); }

    void empty_fields_are_refused_before_any_request() {
        SignedOut client;
        struct Case {
            QString email;
            QString password;
        };
        const Case cases[] = {{"", "secret"}, {"   \t ", "secret"}, {EMAIL, ""}, {"", ""}};
        for (const Case& test : cases) {
            client.fill(test.email, test.password);
            const auto seen = answer_next_dialog();
            client.screen()->login();
            QCOMPARE(seen->title, QString("Sign in"));
            QCOMPARE(seen->text, QString("Enter your email and password."));
            QVERIFY(client.screen()->sign_in_button()->isEnabled());
            QCOMPARE(client.screen()->sign_in_button()->text(), QString("Sign in"));
        }
        QApplication::processEvents();
        QCOMPARE(client.login_requests(), 0);
    }

    void a_blank_password_is_sent_and_a_failure_restores_the_button() {
        SignedOut client;
        client.fill("  " + EMAIL + " ", "   ");
        const auto seen = answer_next_dialog();
        client.screen()->login();
        QCOMPARE(client.screen()->sign_in_button()->text(), QString("Signing in\xe2\x80\xa6"));
        QVERIFY(!client.screen()->sign_in_button()->isEnabled());
        QVERIFY(wait_until([&] { return !seen->title.isEmpty(); }));
        QCOMPARE(seen->title, QString("Could not sign in"));
        QVERIFY(!seen->text.isEmpty());
        QCOMPARE(client.login_requests(), 1);
        // The screen stays ready for another try, with what was typed.
        QVERIFY(client.screen() && client.screen()->sign_in_button());
        QVERIFY(client.screen()->sign_in_button()->isEnabled());
        QCOMPARE(client.screen()->sign_in_button()->text(), QString("Sign in"));
        QCOMPARE(client.screen()->password_field()->text(), QString("   "));
        QVERIFY(!client.app->connection().account());
    }

    void links_follow_the_configured_server() {
        SignedOut client;
        QDesktopServices::setUrlHandler("http", this, "open_link");
        QDesktopServices::setUrlHandler("https", this, "open_link");
        QWidget* window = client.app->window();
        const QString origin = QString::fromStdString(client.sandbox.origin());
        button_with_text(window, "Create account")->click();
        button_with_text(window, "Forgot password?")->click();
        QCOMPARE(opened, QStringList({origin + "/register", origin + "/forgot-password"}));

        // Another configured server, the screen unchanged: the links go there; the plans line names the default.
        client.app->config().put("server_url", "https://backup.example.org");
        button_with_text(window, "Create account")->click();
        QCOMPARE(opened.last(), QString("https://backup.example.org/register"));
        bool plans_line = false;
        for (QLabel* label : window->findChildren<QLabel*>())
            plans_line |= label->text() == "Create accounts and manage plans at backup.halvane.com";
        QVERIFY(plans_line);
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    void an_error_text_shows_in_the_box() {
        SignedOut client;
        QVERIFY(!client.screen()->error_label());
        client.app->show_login("Your session expired. Sign in again to resume scheduled backups.");
        QVERIFY(client.screen()->error_label());
        QCOMPARE(client.screen()->error_label()->text(),
                 QString("Your session expired. Sign in again to resume scheduled backups."));
    }

    void signing_in_reaches_the_overview_with_one_request() {
        SignedOut client(std::string("pending-set"));
        client.fill(EMAIL, QString::fromStdString(ACCOUNT_PASSWORD));
        // Return in the password field signs in; a second Return while it runs starts nothing.
        QPointer<QLineEdit> email_field = client.screen()->email_field();
        QTest::keyClick(client.screen()->password_field(), Qt::Key_Return);
        QTest::keyClick(client.screen()->password_field(), Qt::Key_Return);
        QVERIFY(wait_until([&] {
            const auto* overview = client.app->overview_page();
            return overview && overview->card_value("DEVICE");
        }));
        QCOMPARE(client.login_requests(), 1);
        QCOMPARE(client.app->main_window()->account_label()->text(), EMAIL);
        QVERIFY(client.app->main_window()->connection_label()->text().startsWith(
            QString::fromUtf8("\xe2\x97\x8f Connected")));
        QVERIFY(email_field.isNull());
        QVERIFY(client.app->connection().account());
        QCOMPARE(client.app->connection().account()->value("email", ""), EMAIL.toStdString());
        QVERIFY(client.sandbox.open_config()->token().has_value());
        // A sign-in does not start a --resume-job set.
        QCOMPARE(client.app->resume_job_id(), std::optional<std::string>("pending-set"));
    }

private:
    QStringList opened;
};

QTEST_MAIN(LoginTest)
#include "login_test.moc"
