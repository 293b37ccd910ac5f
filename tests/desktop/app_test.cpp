// The controller's life cycle against the real reference server and a real notification area: offline start on
// a saved sign-in and the reconnect, the waiting screen, an expired sign-in found by the connection monitor,
// the event queue's per-poll limit, hiding with a modal dialog open, exit while busy and after confirmation,
// --resume-job, the account binding, and second launches of the real program.
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/shell/instance.h"
#include "desktop/loading_screen.h"
#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/support/desktop_support.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

// A missing label reads as empty text, so the waits below can keep asking while one screen
// replaces another.
QString label_text(const QLabel* label) { return label ? label->text() : QString(); }

// The main window's labels and the texts of the other screens; empty while another screen is up.
QString account_text(const desktop::HalvaneApp& app) {
    return app.main_window() ? label_text(app.main_window()->account_label()) : QString();
}
QString connection_text(const desktop::HalvaneApp& app) {
    return app.main_window() ? label_text(app.main_window()->connection_label()) : QString();
}
QString loading_text(const desktop::HalvaneApp& app) {
    return app.loading_screen() ? label_text(app.loading_screen()->message_label()) : QString();
}
// Null while another screen is up, so a result other than null also tells that the sign-in screen
// is showing.
QLabel* login_error(const desktop::HalvaneApp& app) {
    return app.login_screen() ? app.login_screen()->error_label() : nullptr;
}

// Writes the source file too, so that a run has something to copy. Each id gets its own source and
// target folder, which keeps sets in one sandbox apart.
ordered_json local_set(const DesktopSandbox& sandbox, const std::string& id, const std::string& owner) {
    put_file(sandbox.dir / ("src-" + id) / "a.txt", "alpha");
    return ordered_json{{"id", id},
                        {"owner_id", owner},
                        {"name", "Local " + id},
                        {"destination", "local"},
                        {"kind", "files"},
                        {"sources", {(sandbox.dir / ("src-" + id)).string()}},
                        {"local_target", (sandbox.dir / ("target-" + id)).string()},
                        {"snapshot_mode", "off"},
                        {"encryption_mode", "none"}};
}

// The sources are empty because the tests here expect such a set to be declined or kept waiting,
// not to run.
ordered_json cloud_set(const std::string& id, const std::string& owner) {
    return ordered_json{{"id", id},
                        {"owner_id", owner},
                        {"name", "Cloud " + id},
                        {"destination", "cloud"},
                        {"kind", "files"},
                        {"sources", ordered_json::array()},
                        {"encryption_mode", "none"}};
}

// Adds sets to the saved configuration (after sign_in wrote it).
void add_sets(DesktopSandbox& sandbox, const std::vector<ordered_json>& sets) {
    // Works on the file through a config of its own, so it has to be called before make_app, as
    // both callers do.
    auto config = sandbox.open_config();
    for (const auto& set : sets) config->sets().add(BackupSet(set));
    config->save();
}

// A history that is not a list counts as 0, so callers can compare sizes on a configuration that
// has no runs yet.
std::size_t history_size(desktop::HalvaneApp& app) {
    const ordered_json history = app.config().setting("history");
    return history.is_array() ? history.size() : 0;
}

}  // namespace

// Qt Test runs the private slots one by one, so a new test must be declared here to run at all.
// Each slot builds its own DesktopSandbox and shares no state with the others.
class AppTest : public QObject {
    Q_OBJECT

private slots:
    void offline_start_runs_local_sets_and_reconnects();
    void start_without_saved_account_waits_and_schedules_nothing();
    void rejected_token_during_a_check_returns_to_sign_in();
    void a_poll_handles_at_most_25_events();
    void an_elevation_request_waits_while_a_dialog_is_open();
    void hiding_with_a_modal_dialog_open_hides_both_and_gives_the_grab_back();
    void exit_while_busy_keeps_everything_running();
    void confirmed_exit_drops_late_worker_results();
    void resume_job_waits_for_the_connection_for_cloud_sets();
    void sets_of_a_previous_account_stay_unowned();
    void second_launch_shows_the_window_unless_background();
};

void AppTest::offline_start_runs_local_sets_and_reconnects() {
    DesktopSandbox sandbox;
    // Picked up front because the server is started twice: the second start must use the address
    // the client keeps retrying.
    const int port = free_port();
    sandbox.start_server("owner@example.com", port);
    sandbox.write_config();
    // Signing in needs the server, so it comes before stop_server. The id it returns makes the
    // sets below belong to the account that the offline start restores.
    const ordered_json account = sandbox.sign_in();
    const std::string owner = account["id"];
    add_sets(sandbox, {local_set(sandbox, "local-1", owner), cloud_set("cloud-1", owner)});
    sandbox.stop_server();

    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] { return account_text(*app) == "Saved sign-in \u00b7 offline"; }));
    QCOMPARE(connection_text(*app), QString("\u25cf Reconnecting\u2026"));
    QVERIFY(app->connection().is_offline_account());
    QVERIFY(app->scheduler().is_running());

    // The scheduler's runner: a cloud set is declined without a trace, a local set runs.
    const std::size_t before = history_size(*app);
    // False means that the run was not taken. The unchanged history size shows that declining
    // leaves no failed entry behind.
    QVERIFY(!app->runs().run_job_scheduled("cloud-1"));
    QCOMPARE(history_size(*app), before);
    // True only says that the run has started; it goes on in the background, so its end is awaited
    // before the history is read.
    QVERIFY(app->runs().run_job_scheduled("local-1"));
    QVERIFY(wait_until([&] { return !app->running_job(); }, 60s));
    QCOMPARE(history_size(*app), before + 1);
    // The newest entry comes first, so index 0 is the run that just ended.
    QVERIFY(app->config().setting("history")[0]["status"] == "complete");

    // The service comes back on the same address: the window is rebuilt with the real account.
    sandbox.start_server("owner@example.com", port);
    QVERIFY(wait_until([&] { return account_text(*app) == "owner@example.com"; }, 30s));
    QVERIFY(!app->connection().is_offline_account());
}

void AppTest::start_without_saved_account_waits_and_schedules_nothing() {
    DesktopSandbox sandbox;
    // A free port has nobody listening, so the connection fails. The config names no account
    // either, so there is no owner to start offline with, unlike in the test above.
    sandbox.write_config(ordered_json{{"server_url", "http://127.0.0.1:" + std::to_string(free_port())}});
    sandbox.store_token("saved-token");
    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] {
        return loading_text(*app) == "Connection unavailable. Retrying automatically; your sign-in is saved\u2026";
    }));
    QVERIFY(!app->scheduler().is_running());
    QVERIFY(!app->connection().account());
    QVERIFY(app->active_jobs().empty());
}

void AppTest::rejected_token_during_a_check_returns_to_sign_in() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.start_proxy();
    sandbox.write_config();
    sandbox.sign_in();
    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] { return account_text(*app) == "owner@example.com"; }));
    QVERIFY(app->scheduler().is_running());

    // Only heartbeat replies are altered, and only once the window is up. The start itself
    // therefore succeeds, and the 401 is met by a later check.
    sandbox.proxy->set_alter([](const httplib::Request& request, httplib::Response& response) {
        if (request.path.find("heartbeat") != std::string::npos) {
            response.status = 401;
            response.set_content(R"({"detail":"Token expired"})", "application/json");
        }
    });
    QVERIFY(wait_until([&] { return login_error(*app) != nullptr; }));
    QCOMPARE(label_text(login_error(*app)),
             QString("Your session expired. Sign in again to resume scheduled backups."));
    // Awaited and not checked at once, since the scheduler need not have stopped by the time the
    // sign-in screen appears.
    QVERIFY(wait_until([&] { return !app->scheduler().is_running(); }));
    QVERIFY(!app->connection().account());
}

void AppTest::a_poll_handles_at_most_25_events() {
    DesktopSandbox sandbox;
    sandbox.write_config();
    desktop::AppTimings slow_poll = DesktopSandbox::fast_timings();
    slow_poll.poll = 1h;  // only the calls below poll
    auto app = sandbox.make_app(false, std::nullopt, slow_poll);
    // Takes out whatever the start has queued; leftovers would count towards the 25 and spoil the
    // numbers below.
    while (app->tray_events().get_nowait()) {
    }
    // Of 30 events the first poll serves 25 and leaves 5, and the second serves those 5.
    for (int i = 0; i < 30; ++i) app->tray_events().put("backup_attention");
    app->poll_tray();
    QCOMPARE(app->tray_events().size(), std::size_t(5));
    app->poll_tray();
    QCOMPARE(app->tray_events().size(), std::size_t(0));
}

void AppTest::an_elevation_request_waits_while_a_dialog_is_open() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.write_config();
    const std::string owner = sandbox.sign_in()["id"];
    add_sets(sandbox, {local_set(sandbox, "image-1", owner)});
    desktop::AppTimings slow_poll = DesktopSandbox::fast_timings();
    slow_poll.poll = 1h;  // only the calls below poll
    auto app = sandbox.make_app(false, std::nullopt, slow_poll);
    QVERIFY(wait_until([&] { return account_text(*app) == "owner@example.com"; }));
    // Empties the queue so that the sizes checked below count the one request alone.
    while (app->tray_events().get_nowait()) {
    }

    const desktop::TrayEvent request{"elevate", "image-1", "2026-W51"};
    std::size_t queued_during_dialog = 0;
    // Registered before show_info because that call does not return until the dialog is closed.
    // The poll therefore runs while the dialog is open, and the size is kept for a check
    // afterwards.
    when_dialog([&](QWidget* dialog) {
        app->tray_events().put(request);
        app->poll_tray();
        queued_during_dialog = app->tray_events().size();
        press(dialog, QMessageBox::Ok);
    });
    app->dialogs().show_info("Busy", "Another question is open.");
    // One event left means that the poll kept the request; 0 would mean that it was lost or asked
    // on top of the open dialog.
    QCOMPARE(queued_during_dialog, std::size_t(1));

    // With the dialog gone the request is served: the approval question, here declined.
    QString asked;
    when_dialog([&](QWidget* dialog) {
        asked = dialog_title(dialog);
        press(dialog, QMessageBox::No);
    });
    // The poll itself opens the question and returns once the handler has pressed No, so the title
    // can be checked on the next line.
    app->poll_tray();
    QCOMPARE(asked, QString("Windows administrator approval"));
    QCOMPARE(app->tray_events().size(), std::size_t(0));
    // Declining must leave the client running, with no save under way.
    QVERIFY(!app->closing());
    QVERIFY(!app->saving_job());
}

void AppTest::hiding_with_a_modal_dialog_open_hides_both_and_gives_the_grab_back() {
    DesktopSandbox sandbox;
    sandbox.write_config();
    auto app = sandbox.make_app();
    // Hiding needs the tray icon: without a notification area the window is minimised and
    // background() stays false, so the checks below could not hold.
    QVERIFY(wait_until([&] { return app->tray().available(); }));

    // The results are kept in flags because QVERIFY only returns from the function it stands in.
    // Inside a handler it would leave the handler early, with the dialog still open.
    bool hidden_both = false;
    bool grab_back = false;
    // A QPointer turns null when its widget is destroyed, so the later checks cannot touch a
    // dialog that is gone.
    QPointer<QWidget> seen;
    when_dialog([&](QWidget* dialog) {
        seen = dialog;
        app->hide_window();
        // The timer fires in the dialog's own event loop while show_info is still blocking, which
        // gives the hiding time to take effect before it is checked.
        QTimer::singleShot(200, [&] {
            hidden_both = seen && !seen->isVisible() && !app->window()->isVisible() && app->background();
            app->show_window();
            when_dialog([&](QWidget* again) {
                // It must be the same dialog, not a new one, and it must be the active modal
                // widget again; otherwise the window could be used behind an open question.
                grab_back = again == seen.data() && app->window()->isVisible() &&
                            QApplication::activeModalWidget() == seen.data();
                press(again, QMessageBox::Ok);
            });
        });
    });
    // Returns only after the second handler has pressed OK, so the locals captured by reference
    // are still alive when the handlers run.
    app->dialogs().show_info("Checking", "A question that stays open.");
    QVERIFY(hidden_both);
    QVERIFY(grab_back);
}

void AppTest::exit_while_busy_keeps_everything_running() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.write_config();
    sandbox.sign_in();
    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] { return app->scheduler().is_running(); }));
    // The ticket converts to true when the slot was free, and it keeps the slot until release().
    desktop::OperationTicket held = app->try_begin(desktop::OperationKind::backup);  // held as a backup holds it
    QVERIFY(held);
    QVERIFY(!app->try_begin(desktop::OperationKind::restore));  // one operation at a time
    QVERIFY(!app->try_begin(desktop::OperationKind::saving));
    QString title;
    when_dialog([&](QWidget* dialog) {
        title = dialog_title(dialog);
        press(dialog, QMessageBox::Ok);
    });
    // With the slot taken, exit_app only shows a notice and returns. The checks after it make sure
    // that nothing was shut down on the way.
    app->exit_app();
    QCOMPARE(title, QString("Operation in progress"));
    QVERIFY(!app->closing());
    QVERIFY(!app->exit_prompt());
    QVERIFY(app->window());
    QVERIFY(app->scheduler().is_running());
    held.release();
    QVERIFY(!app->running_job());
}

void AppTest::confirmed_exit_drops_late_worker_results() {
    DesktopSandbox sandbox;
    sandbox.write_config();
    auto app = sandbox.make_app();
    // Atomic, so that the flag would be read correctly even if the callback ran on the worker's
    // thread.
    std::atomic<bool> called{false};
    // The 400 ms keep the worker busy past the confirmed exit, so its result arrives when the
    // client is already closing.
    app->run_async<int>(
        [] {
            std::this_thread::sleep_for(400ms);
            return 1;
        },
        [&](int, std::exception_ptr) { called = true; });
    QString title;
    when_dialog([&](QWidget* dialog) {
        title = dialog_title(dialog);
        press(dialog, QMessageBox::Yes);
    });
    app->exit_app();
    QCOMPARE(title, QString("Exit Halvane?"));
    QVERIFY(app->closing());
    QVERIFY(wait_until([&] { return app->window() == nullptr; }));
    // The worker's end is the moment its result would have been posted.
    QVERIFY(wait_until([&] { return app->workers_idle(); }));
    // Delivers whatever is still queued for the app. Without this the test could pass merely
    // because the callback had not had its turn yet.
    drain_posts(app.get());
    QVERIFY(!called.load());
}

void AppTest::resume_job_waits_for_the_connection_for_cloud_sets() {
    DesktopSandbox sandbox;
    const int port = free_port();
    sandbox.start_server("owner@example.com", port);
    sandbox.write_config();
    const std::string owner = sandbox.sign_in()["id"];
    add_sets(sandbox, {local_set(sandbox, "local-1", owner), cloud_set("cloud-1", owner)});
    sandbox.stop_server();

    {  // offline: a cloud set stays pending
        // The block ends the app's life before the next one starts on the same configuration.
        auto app = sandbox.make_app(false, std::string("cloud-1"));
        QVERIFY(wait_until([&] { return app->connection().is_offline_account(); }));
        // The offline start has passed the resume step with the account; a start would have dropped the id.
        QCOMPARE(app->resume_job_id().value_or(""), std::string("cloud-1"));
        QVERIFY(!app->running_job());
    }
    {  // offline: a local set starts shortly after the start
        auto app = sandbox.make_app(false, std::string("local-1"));
        // The cloud set never ran, so the history was empty until now and a size of 1 can only be
        // the local run.
        QVERIFY(wait_until([&] { return history_size(*app) == 1; }, 60s));
        QVERIFY(!app->resume_job_id());
        QVERIFY(app->config().setting("history")[0]["job_id"] == "local-1");
    }
    {  // an id of no set of this owner is dropped
        // An unknown id must not stay pending like that of the cloud set, as no connection could
        // ever make it runnable.
        auto app = sandbox.make_app(false, std::string("no-such-set"));
        QVERIFY(wait_until([&] { return app->connection().is_offline_account(); }));
        QVERIFY(!app->resume_job_id());
    }
}

void AppTest::sets_of_a_previous_account_stay_unowned() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.write_config();
    sandbox.sign_in();
    {
        // The scope closes this config before the app opens the same file.
        auto config = sandbox.open_config();
        config->put("account_id", "someone-else");
        ordered_json set = local_set(sandbox, "orphan", "");
        // Removes the key itself, as local_set has written an empty owner. The check on
        // stored("owner_id") below then shows whether the app has claimed the set.
        set.erase("owner_id");
        config->put("jobs", ordered_json::array({set}));
        config->save();
    }
    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] { return account_text(*app) == "owner@example.com"; }));
    // The stored account was another one, so the set may belong to that person. It is neither
    // offered to the new account nor marked as its own, while account_id does move to the new
    // owner.
    QVERIFY(app->active_jobs().empty());
    QVERIFY(!app->config().sets().all().at(0).stored("owner_id"));
    QVERIFY(app->config().setting("account_id") == app->connection().current_owner());
}

void AppTest::second_launch_shows_the_window_unless_background() {
    DesktopSandbox sandbox;
    sandbox.write_config();
    SingleInstance instance;
    // The test process takes the place of the first instance, so the program launched below finds
    // it already running.
    QVERIFY(instance.acquire());
    desktop::AppOptions options;
    options.keyring_service = sandbox.keyring_service;
    options.timings = DesktopSandbox::fast_timings();
    // Built by hand and not by make_app, because the app has to be given the instance that was
    // acquired here.
    desktop::HalvaneApp app(false, &instance, std::nullopt, options);
    QVERIFY(wait_until([&] { return app.tray().available(); }));

    const auto launch = [&](const QStringList& arguments) {
        QProcess second;
        second.start(HALVANE_DESKTOP_EXE, arguments);
        // waitForFinished does not run this thread's event loop, so the app's timers stand still
        // until the second program has ended. A failure here returns from the lambda only.
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
    };

    app.hide_window();
    QVERIFY(!app.window()->isVisible());
    launch({"--background"});
    app.poll_tray();  // a show request the second launch left would be served here
    QVERIFY(!app.window()->isVisible());

    launch({});
    // Counted from the end of the second program, so its start-up time does not eat into the
    // bound.
    const auto shown_from = std::chrono::steady_clock::now();
    QVERIFY(wait_until([&] { return app.window()->isVisible(); }, 5s));
    // The poll runs every 250 ms; a generous bound keeps a loaded machine from failing the test.
    QVERIFY(std::chrono::steady_clock::now() - shown_from < 2s);
}

// Supplies main(), which creates the application object and runs the slots. The moc file has to be
// included after the class because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(AppTest)
#include "app_test.moc"
