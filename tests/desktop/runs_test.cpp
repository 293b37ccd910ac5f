// Backup runs in the desktop client, on real local backup sets in temporary folders and, for cloud sets, the
// real reference server: manual runs to their end (complete, partial, failed, cancelled), the refusals while a
// run is under way, the scheduler's runner and its worker, the encryption password prompt and the daily notice
// of scheduled runs that wait for a password, cloud sets while offline, the reservation that cannot be saved,
// the administrator approval, and the pause and cancel controls.
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <chrono>
#include <deque>
#include <fstream>

#include "core/capture/crypto.h"
#include "core/capture/operations.h"
#include "core/shell/elevation.h"
#include "desktop/history_page.h"
#include "desktop/overview_page.h"
#include "desktop/support/desktop_support.h"
#include "util/timestamps.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HalvaneApp;

namespace {

// The same id goes into the sets and into the saved sign-in of the offline client, so the client
// treats the sets as its own. The history entry's owner_id is compared with it too.
constexpr const char* OWNER = "account-runs";
// Due on all seven days at midnight, so at whatever hour the tests run, today's slot has already
// begun: at 14:10 it is fourteen hours old. A first tick therefore finds the set due and no test
// has to wait for the clock.
constexpr const char* DAILY = "days:mon,tue,wed,thu,fri,sat,sun:00:00";
// Compared in full with the detail of the history entries, so a change to the wording in the
// client has to be made here as well.
const QString PASSWORD_NOTICE =
    "Scheduled backup waiting for its encryption password. Run this set manually and save the password in Windows "
    "Credential Manager.";

// The fixture's timings without a scheduler thread or reconnects of its own: the tests tick by hand.
desktop::AppTimings quiet_timings(bool poll = true) {
    // The timings are returned by value, so a change made for one test does not reach the next.
    desktop::AppTimings timings = DesktopSandbox::quiet_timings();
    if (!poll) timings.poll = 1h;  // leaves the event queue to the test
    return timings;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The number goes into both name and content, so no file replaces another: many_files(2) gives
// file-0.txt with "content 0" and file-1.txt with "content 1". A count of 0 gives an empty list.
Files many_files(int count) {
    Files files;
    for (int i = 0; i < count; ++i)
        files.emplace_back("file-" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    return files;
}

// Returns the record and not a stored set, so a test can still change it before handing it to
// start_offline. The failing run uses this to replace local_target.
ordered_json local_set(const DesktopSandbox& sandbox, const std::string& id, const Files& files,
                       const std::string& schedule = "manual") {
    return sandbox.local_set(id, OWNER, files, schedule);
}

// A client whose saved sign-in cannot reach the service: the main window with the offline placeholder account.
std::unique_ptr<HalvaneApp> start_offline(DesktopSandbox& sandbox, const std::vector<ordered_json>& sets,
                                          desktop::AppTimings timings = quiet_timings()) {
    return sandbox.start_offline(OWNER, "device-runs", sets, timings);
}

// A copy of the owner's set with that id.
std::optional<ordered_json> find_set(HalvaneApp& app, const std::string& id) {
    // Empty when the client has no active set with that id; callers that dereference the result at
    // once rely on the set being there. The copy does not follow later changes, so a test can keep
    // it as the state before an action and compare dumps afterwards.
    const auto set = app.active_job(id);
    return set ? std::optional(set->to_json()) : std::nullopt;
}

// A setting that is missing or is no array counts as an empty history, so size() is 0 before the
// first run. New entries come first: entries[0] is the latest run.
ordered_json history(HalvaneApp& app) {
    const ordered_json found = app.config().setting("history");
    return found.is_array() ? found : ordered_json::array();
}

// An empty text stands for three cases: no such set, no retry_state, or a retry_state that is no
// object. The contains() check has to come first because operator[] on a const JSON object must
// not be used with a missing key.
std::string retry_status(HalvaneApp& app, const std::string& id) {
    const std::optional<ordered_json> set = find_set(app, id);
    if (!set || !set->contains("retry_state") || !(*set)["retry_state"].is_object()) return "";
    return (*set)["retry_state"].value("status", "");
}

// Says that no run is under way, not how one ended: a failed or cancelled run satisfies it as
// well, and so does a client that never started one. Tests that need a run check running_job()
// first or look at the history afterwards.
bool finished(HalvaneApp& app) {
    return wait_until([&] { return !app.running_job(); }, 60s);
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A stored value as text ("" when it is not text), for comparisons with expected texts.
std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

using Answerer = ScriptedUser;

// The overview's activity and operation widgets, where what the controller writes into them can be read back.
desktop::OverviewPage* panel(HalvaneApp& app) { return app.overview_page(); }

// QPlainTextEdit does not derive from QTextEdit, so the two need separate lookups. A null window
// or one without either widget gives an empty text, and the caller's comparison then fails without
// a crash.
QString report_text(QWidget* window) {
    if (!window) return {};
    if (auto* plain = window->findChild<QPlainTextEdit*>()) return plain->toPlainText();
    if (auto* rich = window->findChild<QTextEdit*>()) return rich->toPlainText();
    return {};
}

// Looks through the queue by emptying it, then puts the events back in their old order, so a
// second call finds the same events again.
bool has_event(desktop::TrayEvents& events, const std::string& kind) {
    bool found = false;
    std::vector<desktop::TrayEvent> kept;
    // The loop ends when the queue is empty, so the events are put back after it. Putting each one
    // back inside the loop would keep the queue filled and the loop running.
    while (auto event = events.get_nowait()) {
        found = found || event->kind == kind;
        kept.push_back(*event);
    }
    for (auto& event : kept) events.put(event);
    return found;
}

}  // namespace

// Qt Test calls the private slots as test functions. One whose name ends in _data only supplies
// the rows for the test it is named after. The tests build their own sandbox and client, so no
// set, history entry or setting passes from one to another.
class RunsTest : public QObject {
    Q_OBJECT

private slots:
    void manual_local_run_completes_with_history_and_success_time();
    void a_running_backup_refuses_a_second_run_and_scheduled_ticks();
    void pause_and_cancel_controls_follow_the_operation();
    void a_failed_run_reports_in_a_dialog_or_in_the_background();
    void a_partial_result_opens_the_report_window();
    void scheduled_runs_report_through_the_panel_and_the_queue_data();
    void scheduled_runs_report_through_the_panel_and_the_queue();
    void cloud_sets_wait_while_offline_and_local_sets_run();
    void an_abandoned_password_prompt_starts_nothing_data();
    void an_abandoned_password_prompt_starts_nothing();
    void unsaved_password_runs_once_and_scheduled_runs_leave_one_notice_a_day();
    void a_reservation_that_cannot_be_saved_starts_nothing();
    void declined_or_failed_approval_keeps_the_client_running();
    void activity_panel_keeps_given_values_and_cuts_long_texts();
};

// Follows one manual run from start to end and checks that its outcome agrees in four places: the
// activity panel, the history, the set's own record and the configuration file.
void RunsTest::manual_local_run_completes_with_history_and_success_time() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {local_set(sandbox, "docs", {{"a.txt", "alpha"}, {"b.txt", "beta"}})});
    QVERIFY(app->connection().is_offline_account());
    Answerer answerer;

    app->runs().start_job("docs");
    QVERIFY(app->running_job());
    // Read before the test waits for anything, so start_job itself has to have set this title by
    // the time it returns.
    QCOMPARE(q(app->runs().activity().title), QString("Backing up Local docs"));
    QVERIFY(finished(*app));

    QCOMPARE(q(app->runs().activity().title), QString("Backup complete: Local docs"));
    QVERIFY(!app->runs().activity().attention);
    const std::string text = app->runs().activity().text;
    // The amount transferred depends on the capture and is left open; the text around it is fixed:
    // "2 files captured; … transferred. 0 skipped files/folders. Saved at …".
    QVERIFY2(text.starts_with("2 files captured; ") &&
                 text.find(" transferred. 0 skipped files/folders. Saved at ") != std::string::npos,
             text.c_str());
    // Cuts the folder out of the sentence: 9 is the length of "Saved at ", and 10 is those nine
    // characters plus the closing full stop. For "Saved at /t/p." that is substr(9, 14 - 0 - 10),
    // which gives "/t/p".
    const std::string saved_at = text.substr(text.find("Saved at ") + 9, text.size() - text.find("Saved at ") - 10);
    // The text has to name a folder that really holds the copy, with the source file under its own
    // name.
    QVERIFY2(std::filesystem::exists(std::filesystem::path(saved_at) / "a.txt"), saved_at.c_str());
    // The scripted user was given no answers and records each window it meets, so an empty list
    // shows that a successful run asks and announces nothing in a dialog.
    QVERIFY(answerer.seen.isEmpty());
    QVERIFY(!app->active_engine());

    const ordered_json entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(text_of(entries[0]["job_id"]), std::string("docs"));
    QCOMPARE(text_of(entries[0]["owner_id"]), std::string(OWNER));
    QCOMPARE(text_of(entries[0]["operation"]), std::string("backup"));
    QCOMPARE(text_of(entries[0]["status"]), std::string("complete"));
    QCOMPARE(entries[0]["files"].get<int>(), 2);
    const ordered_json set = *find_set(*app, "docs");
    // The success time is written for a complete run. The scheduled test below checks that a
    // partial one leaves it out.
    QVERIFY(set.contains("last_success_at") && set["last_success_at"].is_string());
    QCOMPARE(q(retry_status(*app, "docs")), QString("complete"));
    // The outcome is on disk, not only in memory.
    auto reread = sandbox.open_config();
    QCOMPARE(reread->setting("history").size(), std::size_t(1));
}

// The first run is held paused through the whole middle part, so the refusals are checked against
// a run that cannot finish in the meantime. After the resume, a tick like the one that was
// declined has to start the other set.
void RunsTest::a_running_backup_refuses_a_second_run_and_scheduled_ticks() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {local_set(sandbox, "big", many_files(200), DAILY),
                                       local_set(sandbox, "other", {{"c.txt", "gamma"}}, DAILY)});
    QVERIFY(app->connection().is_offline_account());

    app->runs().start_job("big");
    QVERIFY(app->active_engine() && app->active_engine()->pause());  // holds the run at its next safe point
    // The set is marked as running from the start of its run, while no history entry exists until
    // the end.
    const std::string big_run = retry_status(*app, "big");
    QCOMPARE(q(big_run), QString("running"));

    {
        Answerer answerer;
        app->runs().start_job("other");
        QCOMPARE(answerer.seen, QStringList{"Backup running | Wait for the current backup to finish."});
    }
    // Both sets are due, yet the scheduler's reservation is rolled back while the run holds the client.
    const ordered_json other_before = *find_set(*app, "other");
    // Run by hand, in place of the scheduler's own timing. The whole record of the other set is
    // compared afterwards, so even one field left behind by the reservation would show.
    app->scheduler().tick();
    QCOMPARE(find_set(*app, "other")->dump(), other_before.dump());
    // Calls the runner directly as well, past the scheduler's choice of due sets: the refusal has
    // to come from the runner itself.
    QVERIFY(!app->runs().run_job_scheduled("other"));
    QVERIFY(app->running_job());
    QCOMPARE(history(*app).size(), std::size_t(0));

    // The run was paused through the engine and not through this control, so the toggle has to go
    // by the engine's state. If it kept a state of its own, this call would pause a second time.
    app->runs().toggle_pause();  // resume
    QVERIFY(!app->active_engine()->control.is_paused());
    QVERIFY(finished(*app));
    QCOMPARE(history(*app).size(), std::size_t(1));

    // Free again: the next tick starts the due set that was declined.
    app->scheduler().tick();
    QVERIFY(app->running_job());
    QVERIFY(finished(*app));
    const ordered_json entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(2));
    // "big" comes first in the list and has the same daily schedule, yet the tick must pass over
    // it, because it has just completed, and take "other".
    QCOMPARE(text_of(entries[0]["job_id"]), std::string("other"));
    QCOMPARE(text_of(entries[0]["status"]), std::string("complete"));
}

// Takes one run through pause, a declined cancel and a confirmed cancel, and compares the buttons
// and the label with the engine's state after each step.
void RunsTest::pause_and_cancel_controls_follow_the_operation() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {local_set(sandbox, "big", many_files(200))});
    QVERIFY(app->connection().is_offline_account());
    QVERIFY(panel(*app));
    // The idle state is checked first, since the end of the test expects the same label and
    // disabled buttons to come back.
    app->runs().update_operation_controls();
    QCOMPARE(panel(*app)->operation_label()->text(), QString("No operation running"));
    QVERIFY(!panel(*app)->pause_button()->isEnabled());
    QVERIFY(!panel(*app)->cancel_button()->isEnabled());

    app->runs().start_job("big");
    // panel() is asked afresh each time and its result is not kept: a pointer taken before
    // start_job would belong to the overview that has been replaced.
    QVERIFY(panel(*app));  // the run rebuilt the overview
    app->runs().toggle_pause();
    QVERIFY(app->active_engine()->control.is_paused());
    QCOMPARE(panel(*app)->pause_button()->text(), QString("Resume"));
    QVERIFY(panel(*app)->pause_button()->isEnabled());
    QVERIFY(panel(*app)->cancel_button()->isEnabled());
    // The label speaks of a request because it changes at once, while the run itself goes on to
    // its next safe point before it stops.
    QCOMPARE(panel(*app)->operation_label()->text(), QString("Pause requested \u2014 resumes from this point"));

    {
        // No leaves the operation as it was: the question is asked once and the engine is not
        // cancelled. The run is still paused when the question is asked again.
        Answerer answerer({Answerer::press_button(QMessageBox::No)});
        app->runs().cancel_operation();
        QCOMPARE(answerer.seen.size(), 1);
        QVERIFY(!app->active_engine()->control.is_cancelled());
    }
    {
        Answerer answerer({Answerer::press_button(QMessageBox::Yes)});
        app->runs().cancel_operation();
        QCOMPARE(answerer.seen,
                 QStringList{"Cancel current operation? | Stop at the next safe point? In-flight network requests must "
                             "finish first. Native Windows imaging finishes before cancellation takes effect. "
                             "Completed restore points are kept. A cancelled run must be started again."});
    }
    // Both buttons are disabled once the cancel is confirmed, so it can be neither repeated nor
    // turned into a pause.
    QCOMPARE(panel(*app)->operation_label()->text(),
             QString("Cancel requested \u2014 waiting for a safe stopping point"));
    QVERIFY(!panel(*app)->pause_button()->isEnabled());
    QVERIFY(!panel(*app)->cancel_button()->isEnabled());

    // Nothing resumes the run between the pause and this wait. The cancel itself has to let the
    // paused run go, or the wait would use up its 60 seconds and fail.
    QVERIFY(finished(*app));
    QCOMPARE(q(app->runs().activity().title), QString("Backup cancelled"));
    QCOMPARE(q(app->runs().activity().text), QString(CANCELLED_MESSAGE));
    QCOMPARE(app->runs().activity().progress, 0.0);
    // A cancelled run gets a history entry of its own, and the set's retry state no longer says
    // running.
    QCOMPARE(text_of(history(*app)[0]["status"]), std::string("cancelled"));
    QCOMPARE(q(retry_status(*app, "big")), QString("cancelled"));
    app->runs().update_operation_controls();
    QCOMPARE(panel(*app)->operation_label()->text(), QString("No operation running"));
    // The button said "Resume" when the run was cancelled, so its text has to be set back and not
    // only its enabled state.
    QCOMPARE(panel(*app)->pause_button()->text(), QString("Pause"));
    QVERIFY(!panel(*app)->pause_button()->isEnabled());
}

// The same failure is produced twice, with the window open and with the client in the background.
// History, panel and set record must agree in both; only the dialog differs.
void RunsTest::a_failed_run_reports_in_a_dialog_or_in_the_background() {
    for (const bool hidden : {false, true}) {
        DesktopSandbox sandbox;
        ordered_json set = local_set(sandbox, "broken", {{"a.txt", "alpha"}});
        put_file(sandbox.dir / "not-a-folder", "a file where the backup folder should be");
        // The target is an ordinary file, so no folder can be created beneath it. The set is still
        // accepted and started, and the failure comes from the run itself, which is why it reaches
        // the history.
        set["local_target"] = (sandbox.dir / "not-a-folder").string();
        auto app = start_offline(sandbox, {set});
        QVERIFY(app->connection().is_offline_account());
        if (hidden) {
            // The window is hidden only after the tray has become available, which takes a moment
            // after the start.
            QVERIFY(wait_until([&] { return app->tray().available(); }));
            app->hide_window();
            QVERIFY(app->background());
        }
        Answerer answerer;
        app->runs().start_job("broken");
        QVERIFY(finished(*app));
        // The dialog may open shortly after running_job() has cleared, so the visible case waits
        // for it. In the hidden case the condition is true at once.
        QVERIFY(wait_until([&] { return hidden || !answerer.seen.isEmpty(); }));

        const ordered_json entries = history(*app);
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(text_of(entries[0]["status"]), std::string("failed"));
        // The text depends on the system, so the test takes it from the history and requires the
        // same words in the panel and in the dialog.
        const QString error = q(entries[0]["detail"].get<std::string>());
        QVERIFY(!error.isEmpty());
        QCOMPARE(q(app->runs().activity().title), QString("Backup needs attention: Local broken"));
        QCOMPARE(q(app->runs().activity().text), error);
        QCOMPARE(answerer.seen, hidden ? QStringList{} : QStringList{"Backup failed | " + error});
        QCOMPARE(find_set(*app, "broken")->value("last_outcome", ""), "failed");
        // The exact state is left open, since what follows a failure depends on the retry policy.
        // It must not stay at running, which would describe a run that no longer exists.
        QVERIFY(retry_status(*app, "broken") != "running");
    }
}

void RunsTest::a_partial_result_opens_the_report_window() {
    DesktopSandbox sandbox;
    // Of the two files, ledger.fdb is the one that gets skipped. The counts checked below follow
    // from that: 1 captured, 1 skipped, 1 warning.
    auto app = start_offline(sandbox, {local_set(sandbox, "mixed", {{"notes.txt", "text"}, {"ledger.fdb", "db"}})});
    QVERIFY(app->connection().is_offline_account());
    Answerer answerer;
    app->runs().start_job("mixed");
    QVERIFY(finished(*app));

    QCOMPARE(text_of(history(*app)[0]["status"]), std::string("partial"));
    QCOMPARE(q(app->runs().activity().title), QString("Backup needs attention: Local mixed"));
    // The bar does not end full and blue as after a success: it turns orange.
    QVERIFY(app->runs().activity().attention);
    QVERIFY(panel(*app)->activity_progress()->styleSheet().contains(desktop::COLORS.orange));
    QVERIFY(q(app->runs().activity().text).startsWith("1 files captured; "));
    QVERIFY(q(app->runs().activity().text).contains(" 1 skipped files/folders. Saved at "));
    QVERIFY(app->report_window());
    QVERIFY(app->report_window()->isVisible());
    // The report starts with the counts and names the skipped file with its reason on the next
    // line. The reason itself is not compared.
    const QString report = report_text(app->report_window());
    QVERIFY2(report.startsWith("1 files captured; 1 skipped files/folders; 1 warnings.\nSkipped ledger.fdb: "),
             qPrintable(report));
    QVERIFY(answerer.seen.isEmpty());
}

void RunsTest::scheduled_runs_report_through_the_panel_and_the_queue_data() {
    QTest::addColumn<bool>("partial");
    QTest::newRow("complete") << false;
    QTest::newRow("partial") << true;
}

// Runs once for each row. The partial row differs by one extra file, ledger.fdb, and from that
// follow the status, the title, the orange mark, the queue event and the missing success time.
void RunsTest::scheduled_runs_report_through_the_panel_and_the_queue() {
    QFETCH(bool, partial);
    DesktopSandbox sandbox;
    Files files = many_files(200);
    if (partial) files.emplace_back("ledger.fdb", "db");
    // With the usual poll the client would take events out of the tray queue itself, and the later
    // look for backup_attention could miss one.
    auto app = start_offline(sandbox, {local_set(sandbox, "nightly", files, DAILY)}, quiet_timings(false));
    QVERIFY(app->connection().is_offline_account());
    // Throws away what the start of the client has queued, so that an event found at the end can
    // only come from this run.
    while (app->tray_events().get_nowait()) {
    }
    Answerer answerer;

    app->scheduler().tick();
    QVERIFY(app->running_job());
    // Holds the run so that its thread and its title are still there to be looked at. Without the
    // pause, 200 small files could be done before either check.
    QVERIFY(app->active_engine() && app->active_engine()->pause());
    QVERIFY(wait_until([&] { return app->runs().activity().title == "Scheduled backup: Local nightly"; }));
    // The run has a thread of its own, named for diagnostics (the kernel keeps 15 characters).
    bool named = false;
    // On Linux each thread of the process has a folder here, with its name in the file comm.
    // "HalvaneSchedule" is exactly 15 characters long, so the name is found uncut.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "HalvaneSchedule";
    }
    QVERIFY(named);
    app->active_engine()->resume();
    QVERIFY(finished(*app));

    const ordered_json entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(text_of(entries[0]["status"]), std::string(partial ? "partial" : "complete"));
    // The end of the run and the last change to the panel do not arrive together: running_job()
    // can be clear while the old title still stands. So the test waits for the title to change
    // before comparing it.
    QVERIFY(wait_until([&] { return app->runs().activity().title != "Scheduled backup: Local nightly"; }));
    QCOMPARE(q(app->runs().activity().title),
             QString(partial ? "Backup needs attention: Local nightly" : "Backup complete: Local nightly"));
    QCOMPARE(app->runs().activity().attention, partial);
    QCOMPARE(app->runs().activity().text, entries[0]["detail"].get<std::string>());
    QCOMPARE(has_event(app->tray_events(), "backup_attention"), partial);
    QCOMPARE(find_set(*app, "nightly")->contains("last_success_at"), !partial);
    // The scheduled path never opens a window of its own: not by the time everything its worker posted has run.
    QVERIFY(wait_until([&] { return app->workers_idle(); }));
    drain_posts(app.get());
    QVERIFY(!app->report_window());
    QVERIFY(answerer.seen.isEmpty());
}

void RunsTest::cloud_sets_wait_while_offline_and_local_sets_run() {
    DesktopSandbox sandbox;
    // Placed before the local set in the list, so a scheduler that stopped at the first declined
    // set would never reach "docs".
    const ordered_json cloud{{"id", "cloud-docs"},
                             {"owner_id", OWNER},
                             {"name", "Cloud docs"},
                             {"destination", "cloud"},
                             {"kind", "files"},
                             {"encryption_mode", "none"},
                             {"sources", {sandbox.dir.path().string()}},
                             {"schedule", DAILY}};
    auto app = start_offline(sandbox, {cloud, local_set(sandbox, "docs", {{"a.txt", "alpha"}}, DAILY)});
    QVERIFY(app->connection().is_offline_account());

    // The first round starts "docs"; the later ones find its slot used and decline the cloud set
    // again. finished() returns at once in a round that started nothing.
    for (int tick = 0; tick < 3; ++tick) {
        const ordered_json before = *find_set(*app, "cloud-docs");
        QVERIFY(!app->runs().run_job_scheduled("cloud-docs"));
        app->scheduler().tick();  // the cloud set is declined and rolled back, the local set after it starts
        // The whole record is compared, so waiting for the connection must leave neither a used
        // slot nor a retry state on the cloud set.
        QCOMPARE(find_set(*app, "cloud-docs")->dump(), before.dump());
        QVERIFY(finished(*app));
    }
    const ordered_json entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(1));  // only the local set's run; its slot is consumed after it
    QCOMPARE(text_of(entries[0]["job_id"]), std::string("docs"));
}

void RunsTest::an_abandoned_password_prompt_starts_nothing_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("cancelled") << true;
    QTest::newRow("empty") << false;
}

// Closing the prompt and confirming it empty have to end alike: no run, no engine, no history
// entry and an unchanged record. The client is offline here, yet the password is asked for before
// that matters.
void RunsTest::an_abandoned_password_prompt_starts_nothing() {
    QFETCH(bool, cancelled);
    DesktopSandbox sandbox;
    const ordered_json cloud{{"id", "secret"},     {"owner_id", OWNER},
                             {"name", "Secret"},   {"destination", "cloud"},
                             {"kind", "files"},    {"encryption_mode", "client"},
                             {"salt", new_salt()}, {"sources", {sandbox.dir.path().string()}}};
    auto app = start_offline(sandbox, {cloud});
    QVERIFY(app->connection().is_offline_account());
    // Taken before the prompt, to show afterwards that the reservation comes only after a usable
    // password.
    const ordered_json before = *find_set(*app, "secret");

    Answerer answerer({cancelled ? Answerer::close() : Answerer::type("")});
    app->runs().start_job("secret");
    QCOMPARE(answerer.seen, QStringList{"Encryption password | Enter this backup set's encryption password:"});
    QVERIFY(answerer.masked_input);
    QVERIFY(!app->running_job());
    QVERIFY(!app->active_engine());
    QCOMPARE(find_set(*app, "secret")->dump(), before.dump());
    QCOMPARE(history(*app).size(), std::size_t(0));
    QCOMPARE(q(app->runs().activity().title), QString("Ready for your next backup"));
}

// Goes through a set's life with a password that is never saved: a manual run uses it once, and
// later scheduled starts are refused with a single notice a day.
void RunsTest::unsaved_password_runs_once_and_scheduled_runs_leave_one_notice_a_day() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.write_config();
    const std::string owner = sandbox.sign_in()["id"];
    {
        const auto source = sandbox.dir / "cloud-source";
        put_file(source / "report.txt", "quarterly figures");
        put_file(source / "notes.txt", "meeting notes");
        // The set is written through a configuration of its own, saved and closed before the
        // client is made, so the client finds it on disk at its start.
        auto config = sandbox.open_config();
        config->sets().add(BackupSet(ordered_json{{"id", "local-only-id"},
                                                  {"owner_id", owner},
                                                  {"name", "Cloud documents"},
                                                  {"destination", "cloud"},
                                                  {"kind", "files"},
                                                  {"encryption_mode", "client"},
                                                  {"salt", new_salt()},
                                                  {"sources", {source.string()}},
                                                  {"snapshot_mode", "off"},
                                                  {"schedule", "manual"}}));
        config->save();
    }
    auto app = sandbox.make_app(false, std::nullopt, quiet_timings());
    // The client signs in by itself after the start. Once its scheduler runs, the real account has
    // to be there, which the next check confirms.
    QVERIFY(wait_until([&] { return app->scheduler().is_running(); }));
    QVERIFY(app->connection().account() && !app->connection().is_offline_account());

    {
        // The answers are used in order: the password for the prompt, then No to the offer to save
        // it.
        Answerer answerer({Answerer::type("correct horse battery"), Answerer::press_button(QMessageBox::No)});
        app->runs().start_job(app->active_job_ids().at(0));
        QVERIFY(finished(*app));
        QCOMPARE(answerer.seen,
                 (QStringList{"Encryption password | Enter this backup set's encryption password:",
                              "Scheduled backups | Save this encryption password in Windows Credential Manager for "
                              "scheduled runs?"}));
    }
    QCOMPARE(q(app->runs().activity().title), QString("Backup complete: Cloud documents"));
    QVERIFY2(app->runs().activity().text.starts_with("2 files captured; "), app->runs().activity().text.c_str());
    QVERIFY(app->runs().activity().text.ends_with(" transferred. 0 skipped files/folders."));
    QCOMPARE(text_of(history(*app)[0]["status"]), std::string("complete"));
    // The service did not know the set, so it was created there under a new id; the password the user chose not
    // to save is under neither id.
    const std::string id = app->active_job_ids().at(0);
    const std::string& set = id;
    // Reads the stored record again at each call, so the checks see what the refused starts have
    // written since.
    const auto stored = [&] { return app->config().sets().get(id).value().to_json(); };
    QVERIFY(id != "local-only-id");
    QVERIFY(!app->config().encryption_password(id));
    QVERIFY(!app->config().encryption_password("local-only-id"));

    // Scheduled runs cannot start without the saved password: one history entry a day, however often it ticks.
    for (int tick = 0; tick < 3; ++tick) QVERIFY(!app->runs().run_job_scheduled(set));
    ordered_json entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(2));
    QCOMPARE(text_of(entries[0]["status"]), std::string("failed"));
    QCOMPARE(text_of(entries[0]["job_id"]), std::string(id));
    QCOMPARE(q(entries[0]["detail"].get<std::string>()), PASSWORD_NOTICE);
    QCOMPARE(stored().value("password_notice_date", ""), iso_date(local_now()));
    QVERIFY(!app->running_job());

    // As if the last notice was written on an earlier day.
    app->config().sets().update(id, [](BackupSet& record) { record.set_password_notice_date("2000-01-01"); });
    QVERIFY(!app->runs().run_job_scheduled(set));
    QVERIFY(!app->runs().run_job_scheduled(set));
    entries = history(*app);
    QCOMPARE(entries.size(), std::size_t(3));
    QCOMPARE(q(entries[0]["detail"].get<std::string>()), PASSWORD_NOTICE);
    QCOMPARE(text_of(sandbox.open_config()->sets().all().at(0).to_json()["password_notice_date"]),
             std::string(iso_date(local_now())));
}

// The reservation is saved before a run begins. When that fails, the user gets one message and the
// set has to look as if the start had never been asked for.
void RunsTest::a_reservation_that_cannot_be_saved_starts_nothing() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {local_set(sandbox, "docs", {{"a.txt", "alpha"}})});
    QVERIFY(app->connection().is_offline_account());
    // A folder in the place of config.json: every save fails, for the superuser too.
    std::filesystem::remove(app->config().file());
    // Done after the client has read its configuration. The folder inside keeps config.json from
    // being empty, so it cannot simply be removed or replaced by a file.
    std::filesystem::create_directories(app->config().file() / "blocker");

    Answerer answerer;
    app->runs().start_job("docs");
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY2(answerer.seen[0].startsWith("Could not save backup state | "), qPrintable(answerer.seen[0]));
    // The rest of the message depends on the system. It is only checked that some reason follows
    // the title.
    QVERIFY(answerer.seen[0].size() > QString("Could not save backup state | ").size());
    QVERIFY(!app->running_job());
    QVERIFY(!app->active_engine());
    // The mark made for the run has to be taken back in memory too. Otherwise the set would count
    // as running although nothing was started.
    QVERIFY(!find_set(*app, "docs")->contains("retry_state"));
    QCOMPARE(q(app->runs().activity().title), QString("Ready for your next backup"));
}

void RunsTest::declined_or_failed_approval_keeps_the_client_running() {
    DesktopSandbox sandbox;
    const ordered_json image{{"id", "image"},          {"owner_id", OWNER},    {"name", "System image"},
                             {"destination", "local"}, {"kind", "disk_image"}, {"image_scope", "system"},
                             {"disk_target", "E:"},    {"schedule", DAILY}};
    auto app = start_offline(sandbox, {image});
    QVERIFY(app->connection().is_offline_account());
    const QString approval =
        "Windows administrator approval | Windows needs administrator permission for this backup. Halvane will ask "
        "Windows for approval, restart, and run this set. Other settings and schedules are kept.\n\nUse the same "
        "Windows account. Scheduled image backups also require approval unless Halvane is already elevated. "
        "Continue?";

    {
        Answerer answerer({Answerer::press_button(QMessageBox::No)});
        // The date goes in together with the set. The end of the test checks that no
        // last_schedule_period was recorded, so a declined approval does not use up the slot.
        app->runs().elevate_for_job(BackupSet(*find_set(*app, "image")), "2024-01-01");
        QCOMPARE(answerer.seen, QStringList{approval});
    }
    {
        // This platform cannot restart elevated: the restart fails and the client carries on.
        Answerer answerer({Answerer::press_button(QMessageBox::Yes)});
        app->runs().elevate_for_job(BackupSet(*find_set(*app, "image")), "2024-01-01");
        QCOMPARE(answerer.seen,
                 (QStringList{approval, QString("Administrator approval | ") + ELEVATION_FAILED_MESSAGE}));
    }
    // The attempt to restart must leave no trace: nothing held as being saved, no shutdown under
    // way, the window still there and the scheduler running.
    QVERIFY(!app->saving_job());
    QVERIFY(!app->closing());
    QVERIFY(app->window());
    QVERIFY(app->scheduler().is_running());
    QVERIFY(!find_set(*app, "image")->contains("last_schedule_period"));
}

void RunsTest::activity_panel_keeps_given_values_and_cuts_long_texts() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    QVERIFY(panel(*app));

    app->runs().update_activity("Backing up Photos", "Preparing your backup\u2026", 0.0);
    // An absent value leaves its part of the panel as it is, so title and text stay while the
    // progress moves. The fraction is shown in percent: 0.42 becomes 42.
    app->runs().update_activity(std::nullopt, std::nullopt, 0.42);
    QCOMPARE(panel(*app)->activity_title()->text(), QString("Backing up Photos"));
    QCOMPARE(panel(*app)->activity_status()->text(), QString("Preparing your backup\u2026"));
    QCOMPARE(panel(*app)->activity_progress()->value(), 42);

    std::string long_text;
    for (int i = 0; i < 500; ++i) long_text += "\xc3\xa9";  // "é": two bytes, one character
    app->runs().update_activity(std::nullopt, long_text, std::nullopt);
    // The cut counts characters and not bytes: 500 characters in 1000 bytes are shortened to 450
    // characters. A cut at 450 bytes would leave 225 of them.
    QCOMPARE(panel(*app)->activity_status()->text(), QString(450, QChar(0xe9)));
    QCOMPARE(app->runs().activity().text, long_text);  // the state keeps the whole text for a rebuilt panel
    QCOMPARE(panel(*app)->activity_title()->text(), QString("Backing up Photos"));
    QCOMPARE(panel(*app)->activity_progress()->value(), 42);
}

// Supplies main() with the QApplication that widgets need. The .moc include after it is required
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(RunsTest)
#include "runs_test.moc"
