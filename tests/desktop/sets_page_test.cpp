// The Backup sets page on real set records: the card texts and the readiness reasons, the empty state, which
// cards offer "Pause auto"/"Resume auto" and what the toggle writes to config.json, removing a local set
// (no service call) and a cloud set with its typed confirmation against the real reference server behind the
// fault proxy (which also answers 404 as an old server would), the status label's refresh, and sets added or
// removed while a scheduled run holds another set.
#include "desktop/sets_page.h"

#include <QApplication>
#include <QInputDialog>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <deque>
#include <tuple>

#include "core/catalog/local_catalog.h"
#include "core/shell/backup_set.h"
#include "desktop/history_page.h"
#include "desktop/main_window.h"
#include "desktop/set_status.h"
#include "desktop/support/desktop_support.h"
#include "util/timestamps.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HalvaneApp;
using desktop::SetsPage;

namespace {

// The offline sign-in and the records of local_set share this id. start_online signs in with an id
// the server gives and passes that one to local_set instead.
constexpr const char* OWNER = "account-sets";
// Midnight on all seven days: whatever the time at which a test runs, the slot of that day has
// already passed. The scheduled-run test relies on this, since its first tick must find the set
// due.
constexpr const char* DAILY = "days:mon,tue,wed,thu,fri,sat,sun:00:00";
// The text expected in the error dialog when the service answers a deletion with 404.
const QString UPDATE_MESSAGE = "Update the server to 0.3.0 or later before deleting cloud backup data.";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Builds a record together with its source files, file-0.txt up to file-(files-1).txt, so `files`
// decides how much a run has to read and how many files its point must hold. The sets come out
// named "Local <id>", which the dialog and title checks below depend on.
ordered_json local_set(const DesktopSandbox& sandbox, const std::string& id, int files = 1,
                       const std::string& owner = OWNER) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (int i = 0; i < files; ++i) contents.emplace_back("file-" + std::to_string(i) + ".txt", "content");
    return sandbox.local_set(id, owner, contents);
}

// A client on a saved sign-in whose service cannot be reached (no server): the offline placeholder account.
std::unique_ptr<HalvaneApp> start_offline(DesktopSandbox& sandbox, const std::vector<ordered_json>& sets) {
    return sandbox.start_offline(OWNER, "device-sets", sets);
}

// A client signed in to the reference server behind the fault proxy, with one cloud set that exists on the
// service (its id is the service's) and a local set; returns the cloud set's id.
std::string start_online(DesktopSandbox& sandbox, std::unique_ptr<HalvaneApp>& app, bool encrypted = false) {
    sandbox.start_server();
    sandbox.start_proxy();
    sandbox.write_config();
    // The id from the sign-in becomes the owner of both records, so they belong to the account the
    // app is signed in to.
    const std::string owner = sandbox.sign_in()["id"];
    auto config = sandbox.open_config();
    // "pending" merely fills the id until the service has assigned one. The schedule is manual, so
    // nothing starts a run of this set by itself.
    ordered_json cloud{{"id", "pending"},        {"owner_id", owner},
                       {"name", "Cloud docs"},   {"destination", "cloud"},
                       {"kind", "files"},        {"sources", {(sandbox.dir / "cloud-source").string()}},
                       {"snapshot_mode", "off"}, {"encryption_mode", encrypted ? "client" : "none"},
                       {"schedule", "manual"}};
    // An encrypted set gets a salt here but no saved password. The test of the orange status
    // starts from exactly that state.
    if (encrypted) cloud["salt"] = "00112233445566778899aabbccddeeff";
    {
        HalvaneAPI api(*config);
        // The set is created on the service first and its id is copied into the local record.
        // Without that, the DELETE paths built from the returned id would name a set the service
        // does not have.
        cloud["id"] = api.create_backup_set(backup_set_body(BackupSet(cloud), config->setting_text("device_id")))["id"];
    }
    // Both records are saved before the app is made, so it starts with them in its configuration
    // instead of having to notice a later change.
    config->sets().add(BackupSet(cloud));
    config->sets().add(BackupSet(local_set(sandbox, "local", 1, owner)));
    config->save();
    app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings());
    // An account alone is not enough to go on: the offline placeholder is an account too, so it is
    // excluded explicitly.
    wait_until(
        [&] { return app->connection().account() && !app->connection().is_offline_account() && app->main_window(); });
    return cloud["id"].get<std::string>();
}

SetsPage* sets_page(HalvaneApp& app) {
    // Null while there is no main window or while another page is showing. Callers that poll after
    // a command therefore test the pointer before they use it.
    return app.main_window() ? qobject_cast<SetsPage*>(app.main_window()->page()) : nullptr;
}

SetsPage* open_sets(HalvaneApp& app) {
    // Navigating builds the page anew even when it is already showing, so card and label pointers
    // taken from an earlier page must be fetched again afterwards.
    app.navigate("jobs");
    return sets_page(app);
}

// The set record as config.json on disk holds it (null when absent).
ordered_json saved_set(const DesktopSandbox& sandbox, const std::string& id) {
    // Reads the file and not the app's configuration object, so a check on the result shows that a
    // change was really saved.
    const ordered_json document = ordered_json::parse(read_file(sandbox.dir / "appdata" / "Halvane" / "config.json"));
    for (const auto& set : document.value("jobs", ordered_json::array()))
        if (set.value("id", "") == id) return set;
    // Becomes a JSON null, which is_null() recognises. Calling value() on it throws, so that is
    // for records which must exist.
    return nullptr;
}

using Answerer = ScriptedUser;

// Clicks a card button and waits until its command, its dialogs and the worker after them are done.
void click_and_settle(HalvaneApp& app, QPushButton* button, Answerer& answerer, int dialogs) {
    // `dialogs` is the total the answerer has seen since it was made, not the number this click
    // opens. A test that reuses one answerer passes 1, then 2, and so on.
    button->click();
    // The count can be reached while the last dialog is still open, so the wait also asks that no
    // modal window is left.
    QVERIFY(wait_until([&] { return answerer.seen.size() >= dialogs && !QApplication::activeModalWidget(); }));
    QVERIFY(wait_until([&] { return !app.saving_job(); }));
    // Calls the worker posted to the interface thread may still be queued once saving has ended.
    // They are run here so that the caller sees their effects.
    drain_posts(&app);
}

// Counts by method alone, whatever the path, so a deletion sent to an unexpected address is
// noticed as well.
std::size_t deletes_seen(FaultProxy& proxy) {
    std::size_t count = 0;
    for (const auto& request : proxy.seen())
        if (request.method == "DELETE") ++count;
    return count;
}

}  // namespace

// Tests that need an app build their own sandbox, so no records, sign-in or server state pass from
// one test to the next.
class SetsPageTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls the slot with the "_data" suffix first and then runs the test of the same name
    // once for each row. The two names have to be changed together.
    void card_texts_follow_the_record_data();
    void card_texts_follow_the_record();
    void readiness_reasons_and_status_text();
    void no_sets_shows_only_the_header_and_the_empty_card();
    void pause_button_rules_and_the_toggle_in_config_json();
    void run_now_makes_a_point_that_verifies_and_the_card_reads_protected();
    void removing_a_local_set_makes_no_service_call();
    void typed_confirmation_is_exact_and_purge_deletes_on_the_service();
    void removing_a_cloud_set_tells_the_service_data();
    void removing_a_cloud_set_tells_the_service();
    void a_service_without_deletion_keeps_the_set_listed();
    void an_encrypted_set_without_saved_password_reads_orange_until_saved();
    void sets_added_or_removed_while_a_scheduled_run_holds_another();
    void the_wheel_outside_the_canvas_scrolls_the_page();
};

// The column names must equal the variable names in the QFETCH lines of the test, because Qt looks
// the values up by name.
void SetsPageTest::card_texts_follow_the_record_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("retention");
    const auto row = [](const char* name, const char* record, const char* summary, const char* retention) {
        QTest::newRow(name) << QString(record) << QString::fromUtf8(summary) << QString::fromUtf8(retention);
    };
    // Destination, kind, encryption and retention are all left out, so this row pins the defaults:
    // cloud, files, client-side encryption and 30 days.
    row("cloud, one source, encrypted by default", R"({"sources":["C:\\A"]})",
        "Halvane cloud  ·  1 source  ·  Client-side encrypted", "30 days retention");
    // A record without any source counts as zero and takes the plural, and a retention of 3650
    // days is written with a thousands separator.
    row("cloud, no source, plain", R"({"encryption_mode":"none","retention_days":3650})",
        "Halvane cloud  ·  0 sources  ·  No cloud encryption", "3,650 days retention");
    // The single "source" string counts as one source just as a list of one does. A version limit
    // is added after the days and does not replace them, so the default of 30 days still shows.
    row("local, the old single source", R"({"destination":"local","source":"D:\\Data","retention_max_versions":5})",
        "Local backup  ·  1 source  ·  Local destination", "30 days retention · last 5 versions");
    row("local, two sources", R"({"destination":"local","sources":["a","b"],"retention_days":7})",
        "Local backup  ·  2 sources  ·  Local destination", "7 days retention");
    // The system scope has a fixed text of its own, while the volume rows below show the drive.
    row("system image", R"({"kind":"disk_image","image_scope":"system","destination":"local"})",
        "Local backup  ·  Windows system image  ·  Local destination", "30 days retention");
    row("volume image", R"({"kind":"disk_image","image_scope":"volume","volume":"D:","encryption_mode":"none"})",
        "Halvane cloud  ·  D:  ·  No cloud encryption", "30 days retention");
    // With neither a scope nor a volume in the record, the image is described as one of drive C:.
    row("volume image without a volume", R"({"kind":"disk_image","destination":"local"})",
        "Local backup  ·  C:  ·  Local destination", "30 days retention");
}

void SetsPageTest::card_texts_follow_the_record() {
    QFETCH(QString, record);
    QFETCH(QString, summary);
    QFETCH(QString, retention);
    const ordered_json set = ordered_json::parse(record.toStdString());
    // The line is put together from the same three parts, in the same order, as the summary on a
    // card: destination, source, protection.
    const std::string line = desktop::job_destination_text(BackupSet(set)) + desktop::SUMMARY_SEPARATOR +
                             desktop::job_source_detail(BackupSet(set)) + desktop::SUMMARY_SEPARATOR +
                             desktop::job_protection_text(BackupSet(set));
    QCOMPARE(q(line), summary);
    QCOMPARE(q(desktop::job_retention_text(BackupSet(set))), retention);
    // No row carries a schedule, so each of them must read as manual.
    QCOMPARE(q(desktop::job_schedule_text(BackupSet(set))), QString::fromUtf8("Manual · run whenever you need"));
}

void SetsPageTest::readiness_reasons_and_status_text() {
    using desktop::ReadinessFacts;
    // With no destination given the image goes to the cloud, so it depends on all three things at
    // once: a saved password, a connection and administrator rights.
    const ordered_json encrypted_image{{"kind", "disk_image"}, {"encryption_mode", "client"}};
    // Every reason at once, in their order; each fact turns its own reason off.
    QCOMPARE(
        desktop::job_readiness(BackupSet(encrypted_image), ReadinessFacts{}),
        (std::vector<std::string>{"Save its encryption password for automatic runs", "Waiting to reconnect to Halvane",
                                  "Administrator approval needed for imaging/snapshot"}));
    // The facts are false by default. With the first two true, the password and connection reasons
    // are gone and the administrator reason is left, which ties the third flag to it.
    QCOMPARE(desktop::job_readiness(BackupSet(encrypted_image), ReadinessFacts{true, true, false}),
             (std::vector<std::string>{"Administrator approval needed for imaging/snapshot"}));
    QVERIFY(desktop::job_readiness(BackupSet(encrypted_image), ReadinessFacts{true, true, true}).empty());
    // A local set needs neither the service nor a saved password, so even with every fact false a
    // required snapshot leaves just the administrator reason.
    const ordered_json local_snapshot{{"destination", "local"}, {"snapshot_mode", "required"}};
    QCOMPARE(desktop::job_readiness(BackupSet(local_snapshot), ReadinessFacts{}),
             (std::vector<std::string>{"Administrator approval needed for imaging/snapshot"}));
    // A plain local file set needs none of the three facts and is ready without them.
    QVERIFY(desktop::job_readiness(BackupSet(ordered_json{{"destination", "local"}}), ReadinessFacts{}).empty());

    // The current time is passed in as a fixed value, so which slots have passed does not depend
    // on the day the test runs.
    const LocalTime now = *parse_iso_local("2026-12-21T10:00:00");  // a Monday
    const ordered_json manual{{"destination", "local"}, {"schedule", "manual"}};
    QCOMPARE(q(desktop::job_status_text(BackupSet(manual), {}, now)),
             QString::fromUtf8("No successful backup recorded yet\nLast healthy backup: Not yet recorded · Next: "
                               "Manual / no automatic run queued"));
    // At 10:00 the 23:00 slot of that day is still ahead, so the text must name a next run and
    // must not call the set due.
    const ordered_json daily{{"destination", "cloud"},
                             {"schedule", "days:mon,tue,wed,thu,fri,sat,sun:23:00"},
                             {"last_success_at", "2026-12-20T09:15:00Z"}};
    const std::string text = desktop::job_status_text(BackupSet(daily), {"Waiting to reconnect to Halvane"}, now);
    // The expected time is formatted by the same function as the card's, so the check holds in any
    // time zone. The two escapes are the UTF-8 bytes of the middle dot. A hex escape runs on
    // through any hex digit that follows, so the space after it must stay.
    QVERIFY2(text.starts_with("Last backup protected successfully\nLast healthy backup: " +
                              desktop::display_timestamp("2026-12-20T09:15:00Z") + " \xc2\xb7 Next: "),
             text.c_str());
    // Readiness reasons come last, on a line of their own below the healthy-backup line.
    QVERIFY2(text.ends_with("\nWaiting to reconnect to Halvane"), text.c_str());
    QVERIFY2(text.find("Due now") == std::string::npos, text.c_str());
    // Orange: a readiness reason, or a last run that failed or was partial.
    const std::vector<std::tuple<const char*, std::vector<std::string>, bool>> colours = {
        {"complete", {}, false},
        {"failed", {}, true},
        {"partial", {}, true},
        {"", {}, false},
        {"complete", {"Waiting to reconnect to Halvane"}, true},
    };
    // The last row pairs a good outcome with a reason: one reason is enough for orange, even after
    // a run that completed.
    for (const auto& [outcome, reasons, orange] : colours) {
        ordered_json set{{"destination", "local"}};
        // Tests the first character, so the row with an empty outcome leaves the field out
        // altogether, as in a set that has never run.
        if (*outcome) set["last_outcome"] = outcome;
        QVERIFY2(desktop::job_needs_attention(BackupSet(set), reasons) == orange, outcome);
    }

    // A slot that passed without a run is due now.
    const ordered_json overdue{{"destination", "local"}, {"schedule", "days:mon:09:00"}};
    // The slot was Monday 09:00, now is Monday 10:00, and no success is recorded, so the slot was
    // missed by an hour. No reasons are passed, so the text ends with the due notice.
    const std::string late = desktop::job_status_text(BackupSet(overdue), {}, now);
    QVERIFY2(late.ends_with(" \xc2\xb7 Due now / waiting for readiness"), late.c_str());
}

void SetsPageTest::no_sets_shows_only_the_header_and_the_empty_card() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    SetsPage* page = open_sets(*app);
    QVERIFY(page);
    QVERIFY(page->cards().empty());
    QVERIFY(page->empty_card());
    QVERIFY(page->new_button());
    QCOMPARE(page->new_button()->text(), QString("+ New backup set"));
    QStringList texts;
    // Labels without text are skipped, so the comparison covers the words a user can read and
    // their order.
    for (QLabel* label : page->empty_card()->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    QCOMPARE(texts, (QStringList{"No backup sets yet", "Create a file, folder or disk-image backup set."}));
    // The one push button on the whole page is "+ New backup set" in the header. The empty card
    // must not bring a second one.
    QCOMPARE(page->findChildren<QPushButton*>().size(), 1);
}

void SetsPageTest::pause_button_rules_and_the_toggle_in_config_json() {
    DesktopSandbox sandbox;
    ordered_json manual = local_set(sandbox, "manual");
    ordered_json waiting = local_set(sandbox, "waiting");
    // This set has no schedule to pause. The waiting retry is what earns it the button, in
    // contrast to "manual", which is made the same way without one. The far-off retry time keeps
    // the retry from coming due during the test.
    waiting["retry_state"] = {{"status", "waiting"}, {"attempts", 1}, {"next_retry_at", "2099-01-01T00:00:00Z"}};
    ordered_json daily = local_set(sandbox, "daily");
    daily["schedule"] = DAILY;
    ordered_json paused = local_set(sandbox, "paused");
    paused["schedule"] = DAILY;
    paused["schedule_enabled"] = false;
    auto app = start_offline(sandbox, {manual, waiting, daily, paused});
    SetsPage* page = open_sets(*app);
    QVERIFY(page);
    QCOMPARE(page->cards().size(), std::size_t(4));
    // A button that a card does not offer is a null pointer, not a hidden or disabled widget.
    QVERIFY(!page->card("manual")->pause);
    QCOMPARE(page->card("waiting")->pause->text(), QString("Pause auto"));
    QCOMPARE(page->card("daily")->pause->text(), QString("Pause auto"));
    QCOMPARE(page->card("paused")->pause->text(), QString("Resume auto"));
    for (const auto& card : page->cards()) {
        QVERIFY(card.run && card.edit && card.remove);
        QVERIFY(!card.purge);  // local sets have no cloud data
    }
    // The key is absent at first and the card still offers "Pause auto": a missing key counts as
    // enabled.
    QVERIFY(!saved_set(sandbox, "daily").contains("schedule_enabled"));

    Answerer answerer;
    page->card("daily")->pause->click();
    // The default is the opposite of the awaited value, so a missing key cannot satisfy the wait.
    // The toggle has to write false to the file.
    QVERIFY(wait_until([&] { return saved_set(sandbox, "daily").value("schedule_enabled", true) == false; }));
    // The rebuild replaces the page object. The old pointer is just compared here and not
    // followed.
    QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app) != page; }));  // rebuilt
    page = sets_page(*app);
    QCOMPARE(page->card("daily")->pause->text(), QString("Resume auto"));
    QVERIFY(page->card("daily")->status->text().startsWith("Automatic runs paused\n"));
    page->card("daily")->pause->click();
    // The default is false this time, so resuming has to store true explicitly and cannot merely
    // drop the key.
    QVERIFY(wait_until([&] { return saved_set(sandbox, "daily").value("schedule_enabled", false) == true; }));
    // The page is looked up again at each poll, because the rebuild may replace it between two of
    // them.
    QVERIFY(
        wait_until([&] { return sets_page(*app) && sets_page(*app)->card("daily")->pause->text() == "Pause auto"; }));
    QVERIFY(answerer.seen.isEmpty());
}

void SetsPageTest::run_now_makes_a_point_that_verifies_and_the_card_reads_protected() {
    DesktopSandbox sandbox;
    // The three files made here are the count that the catalog's verification must report further
    // down.
    ordered_json daily = local_set(sandbox, "daily", 3);
    daily["schedule"] = DAILY;
    auto app = start_offline(sandbox, {daily});
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->card("daily"));
    QVERIFY2(page->card("daily")->status->text().startsWith(
                 "No successful backup recorded yet\nLast healthy backup: Not yet recorded \xc2\xb7 Next: "),
             qPrintable(page->card("daily")->status->text()));

    // No answers are scripted: the run must open no dialog, which the check of `seen` confirms
    // after the run.
    Answerer answerer;
    // A small run can start and end within one turn of the event loop, so its end is seen by its history entry.
    const std::size_t entries = app->active_history().size();
    page->card("daily")->run->click();
    QVERIFY(wait_until([&] { return !app->running_job() && app->active_history().size() > entries; }, 60s));
    // The run leaves the running state before the work that follows it is finished. Waiting for
    // idle workers and then draining their posts lets the title and the stored record settle.
    QVERIFY(wait_until([&] { return app->workers_idle(); }));
    drain_posts(app.get());
    QCOMPARE(q(app->runs().activity().title), QString("Backup complete: Local daily"));
    QVERIFY(answerer.seen.isEmpty());

    // The point the run made reads back whole, every checksum checked.
    const std::string text = app->runs().activity().text;
    // The target folder is taken from the activity text, which ends in " Saved at <folder>.". The
    // marker is 10 characters long, and 11 also takes off the final full stop. For "X Saved at
    // D:/a." the size is 16 and `at` is 1, so substr(11, 4) gives "D:/a".
    const auto at = text.find(" Saved at ");
    QVERIFY2(at != std::string::npos && text.ends_with("."), text.c_str());
    LocalCatalog catalog(text.substr(at + 10, text.size() - at - 11));
    std::string point;
    // Keeps the first snapshot entry with an id. The emptiness test stops later entries from
    // replacing it.
    for (const ordered_json& entry : catalog.points())
        if (entry.value("kind", "") == "snapshot" && point.empty()) point = entry.value("id", "");
    QVERIFY(!point.empty());
    const ordered_json verified = catalog.verify(point);
    QCOMPARE(verified.value("verified", false), true);
    QCOMPARE(verified.value("files", 0), 3);

    // Opened afresh, because the text and colour of the status are to be read from a card built
    // after the run.
    page = open_sets(*app);
    QVERIFY(page && page->card("daily"));
    const QString status = page->card("daily")->status->text();
    // The expected time comes from the record on disk, so the card and config.json must agree on
    // when the run succeeded.
    QVERIFY2(status.startsWith("Last backup protected successfully\nLast healthy backup: " +
                               q(desktop::display_timestamp(saved_set(sandbox, "daily")["last_success_at"]))),
             qPrintable(status));
    QVERIFY(page->card("daily")->status->styleSheet().contains(desktop::COLORS.muted));
    // Each text of the card is as tall as its lines at the width it has: no gaps between the lines.
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    // The reference points into the current page and stays usable because nothing below navigates
    // or rebuilds.
    const SetsPage::Card& card = *page->card("daily");
    for (QLabel* label : {card.title, card.summary, card.schedule, card.retention, card.status}) {
        // Equality is asked for, not just enough height: a shorter label would cut off lines, a
        // taller one would leave gaps.
        QVERIFY(wait_until([&] { return label->height() == label->heightForWidth(label->width()); }));
        QVERIFY2(label->width() >= 220, qPrintable(label->text()));
    }
}

void SetsPageTest::removing_a_local_set_makes_no_service_call() {
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;
    // The client is online on purpose. With no service in reach, the absence of a call would prove
    // nothing.
    const std::string cloud_id = start_online(sandbox, app);
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->card("local") && page->card(cloud_id));
    QVERIFY(page->card(cloud_id)->purge);
    QCOMPARE(page->card(cloud_id)->purge->text(), QString::fromUtf8("Delete cloud data…"));

    // The same question is answered twice: No must leave the set in place, then Yes must remove
    // it.
    Answerer answerer({Answerer::press_button(QMessageBox::No), Answerer::press_button(QMessageBox::Yes)});
    click_and_settle(*app, page->card("local")->remove, answerer, 1);
    QCOMPARE(answerer.seen.value(0),
             QString("Remove backup schedule? | Remove Local local and its schedule?\n\nExisting local files, cloud "
                     "restore points and saved encryption passwords will be kept. This does not free cloud storage "
                     "quota."));
    QVERIFY(app->active_job("local"));

    // Forgets the requests so far, so the count of deletions below belongs to the confirmed
    // removal.
    sandbox.proxy->clear();
    page = sets_page(*app);
    click_and_settle(*app, page->card("local")->remove, answerer, 2);
    // One question for each click and no closing message after a successful local removal.
    QCOMPARE(answerer.seen.size(), 2);
    QVERIFY(!app->active_job("local"));
    // Removal keeps the record in the file and marks it deleted. Dropping it from the file is a
    // different operation of the store.
    const ordered_json stored = saved_set(sandbox, "local");
    QCOMPARE(stored.value("deleted", false), true);
    QCOMPARE(stored.value("schedule", ""), std::string("manual"));
    QCOMPARE(deletes_seen(*sandbox.proxy), std::size_t(0));
    QVERIFY(wait_until([&] { return sets_page(*app) && !sets_page(*app)->card("local"); }));
    QVERIFY(sets_page(*app)->card(cloud_id));
}

void SetsPageTest::typed_confirmation_is_exact_and_purge_deletes_on_the_service() {
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;
    const std::string cloud_id = start_online(sandbox, app);
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->card(cloud_id));
    const QString question =
        "Permanently delete cloud backups | Delete ALL cloud backups for Cloud docs and stop its schedule?\nOther "
        "sets and local source files are kept. This cannot be undone.\n\nType DELETE to confirm:";

    // Three near misses come first, wrong in case or with a space before or after, then a
    // cancelled dialog. Neither trimming nor ignoring case is allowed before the comparison.
    Answerer answerer({Answerer::type("delete"), Answerer::type(" DELETE"), Answerer::type("DELETE "),
                       Answerer::close(), Answerer::type("DELETE")});
    // The attempt number doubles as the total of dialogs seen, so each refused answer must open
    // exactly the question and no message after it.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        click_and_settle(*app, sets_page(*app)->card(cloud_id)->purge, answerer, attempt);
        QCOMPARE(answerer.seen.value(attempt - 1), question);
        QVERIFY(app->active_job(cloud_id));
        // A refused confirmation must stop before any request is sent, not be turned down by the
        // service.
        QCOMPARE(deletes_seen(*sandbox.proxy), std::size_t(0));
    }
    click_and_settle(*app, sets_page(*app)->card(cloud_id)->purge, answerer, 5);
    QCOMPARE(sandbox.proxy->accepted("DELETE", "/api/v1/backup-sets/" + cloud_id + "/cloud-data").size(),
             std::size_t(1));
    QVERIFY(!app->active_job(cloud_id));
    QCOMPARE(saved_set(sandbox, cloud_id).value("deleted", false), true);
    // The service no longer lists it among the active sets.
    auto config = sandbox.open_config();
    // A second client with a newly opened configuration asks the service itself, so the result
    // does not rest on what the app believes.
    HalvaneAPI api(*config);
    bool listed = false;
    const ordered_json sets = api.backup_sets();
    // The answer may be a bare array or an object with the list under "backup_sets", and the loop
    // accepts both.
    for (const auto& set : sets.is_array() ? sets : sets.value("backup_sets", ordered_json::array()))
        listed = listed || set.value("id", "") == cloud_id;
    QVERIFY(!listed);
    QVERIFY(wait_until([&] { return sets_page(*app) && !sets_page(*app)->card(cloud_id); }));
}

void SetsPageTest::removing_a_cloud_set_tells_the_service_data() {
    // `purge` chooses which card button is clicked, `pending` what the service's answer says about
    // storage cleanup. The notice is due when both are true.
    QTest::addColumn<bool>("purge");
    QTest::addColumn<bool>("pending");
    QTest::newRow("remove set: the service stops the set") << false << false;
    QTest::newRow("cloud data: deleted at once") << true << false;
    QTest::newRow("cloud data: storage cleanup pending") << true << true;
}

void SetsPageTest::removing_a_cloud_set_tells_the_service() {
    QFETCH(bool, purge);
    QFETCH(bool, pending);
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;
    const std::string cloud_id = start_online(sandbox, app);
    // The service's answer as it stands, but for "cleanup_pending", which the row sets.
    sandbox.proxy->set_alter([pending](const httplib::Request& request, httplib::Response& response) {
        // Failed deletions and other requests pass unchanged, so an error from the service cannot
        // be made to look like a success.
        if (request.method != "DELETE" || response.status >= 300) return;
        // Parsing with exceptions turned off yields a discarded value for an empty or invalid
        // body. That value is not an object, so an empty one takes its place and the flag can be
        // set in any case.
        ordered_json answer = ordered_json::parse(response.body, nullptr, false);
        if (!answer.is_object()) answer = ordered_json::object();
        answer["cleanup_pending"] = pending;
        response.set_content(answer.dump(), "application/json");
    });
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->card(cloud_id));
    // The second answer is for the cleanup notice. In the rows without a notice it stays unused.
    Answerer answerer({purge ? Answerer::type("DELETE") : Answerer::press_button(QMessageBox::Yes),
                       Answerer::press_button(QMessageBox::Ok)});
    // Waits for the question alone. A notice can follow after the worker is done and gets its own
    // wait below.
    click_and_settle(*app, purge ? page->card(cloud_id)->purge : page->card(cloud_id)->remove, answerer, 1);
    QVERIFY(wait_until([&] { return sets_page(*app) && !sets_page(*app)->card(cloud_id); }));
    const std::string path = "/api/v1/backup-sets/" + cloud_id + (purge ? "/cloud-data" : "");
    // A short path also matches longer ones that contain it, so the whole list is compared: in the
    // first row this rules out a request to "/cloud-data".
    QCOMPARE(sandbox.proxy->accepted("DELETE", path), std::vector<std::string>{path});
    QCOMPARE(deletes_seen(*sandbox.proxy), std::size_t(1));
    QCOMPARE(saved_set(sandbox, cloud_id).value("deleted", false), true);
    QCOMPARE(saved_set(sandbox, cloud_id).value("schedule", ""), std::string("manual"));
    // Only a purge whose cleanup is still to come says so.
    drain_posts(app.get());
    const QString cleanup =
        "Cloud backups deleted | The restore points and schedule were removed. Storage cleanup is "
        "pending and will retry automatically. Shared blocks are kept for other backups.";
    // The extra wait is for the row that expects the notice. The exact count after it then catches
    // a notice in the other two rows.
    if (purge && pending) QVERIFY(wait_until([&] { return answerer.seen.size() == 2; }));
    QCOMPARE(answerer.seen.size(), purge && pending ? 2 : 1);
    if (purge && pending) QCOMPARE(answerer.seen.value(1), cleanup);
}

void SetsPageTest::a_service_without_deletion_keeps_the_set_listed() {
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;
    const std::string cloud_id = start_online(sandbox, app);
    // Both kinds of deletion get a 404 here, as from a server that does not know these addresses.
    // Other requests keep their real answers, so the app stays signed in and the page keeps
    // working.
    sandbox.proxy->set_alter([](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "DELETE") {
            response.status = 404;
            response.set_content(R"({"detail":"Not Found"})", "application/json");
        }
    });
    // The whole record is kept for comparison, so a half-finished removal, such as a changed
    // schedule on a set that is still listed, would show.
    const ordered_json before = app->active_job(cloud_id)->to_json();
    for (const bool purge : {false, true}) {
        SetsPage* page = open_sets(*app);
        QVERIFY(page && page->card(cloud_id));
        // A new answerer for each pass starts its count again, so both passes expect two dialogs:
        // the question and the error.
        Answerer answerer({purge ? Answerer::type("DELETE") : Answerer::press_button(QMessageBox::Yes),
                           Answerer::press_button(QMessageBox::Ok)});
        click_and_settle(*app, purge ? page->card(cloud_id)->purge : page->card(cloud_id)->remove, answerer, 2);
        QCOMPARE(answerer.seen.value(1), "Could not delete set | " + UPDATE_MESSAGE);
        QVERIFY(app->active_job(cloud_id)->to_json() == before);
        QCOMPARE(saved_set(sandbox, cloud_id).value("deleted", false), false);
        QVERIFY(sets_page(*app) && sets_page(*app)->card(cloud_id));
    }
}

void SetsPageTest::an_encrypted_set_without_saved_password_reads_orange_until_saved() {
    DesktopSandbox sandbox;
    std::unique_ptr<HalvaneApp> app;
    const std::string cloud_id = start_online(sandbox, app, true);
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->card(cloud_id));
    const QString reason = "Save its encryption password for automatic runs";
    // The label is held across the refresh below on purpose: its text is changed in place, on the
    // same widget.
    QLabel* status = page->card(cloud_id)->status;
    QVERIFY2(status->text().endsWith("\n" + reason), qPrintable(status->text()));
    QVERIFY(status->styleSheet().contains(desktop::COLORS.orange));
    // The local set on the same page serves as the counterpart: the orange belongs to the one card
    // and not to the page.
    QVERIFY(page->card("local")->status->styleSheet().contains(desktop::COLORS.muted));

    // Saved straight into the configuration, so no editor rebuilds the page and the effect of the
    // label refresh can be seen by itself.
    app->config().set_encryption_password(cloud_id, "a long enough password");
    app->refresh_protection_labels();
    QVERIFY2(!status->text().contains(reason), qPrintable(status->text()));
    QVERIFY(status->styleSheet().contains(desktop::COLORS.orange));  // the colour follows at the next rebuild
    // This rebuild ends the use of `status`, which belongs to the previous page. The colour is
    // read from the new card.
    page = open_sets(*app);
    QVERIFY(page->card(cloud_id)->status->styleSheet().contains(desktop::COLORS.muted));
}

void SetsPageTest::sets_added_or_removed_while_a_scheduled_run_holds_another() {
    DesktopSandbox sandbox;
    // 300 files give the run enough work to be still going when it is paused below. The other two
    // sets get no daily schedule, so the tick has this one to start.
    ordered_json nightly = local_set(sandbox, "nightly", 300);
    nightly["schedule"] = DAILY;
    auto app = start_offline(sandbox, {local_set(sandbox, "first"), nightly, local_set(sandbox, "last")});
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->cards().size() == 3);

    // The scheduler is driven by hand, and the run is expected to have started by the time the
    // call returns.
    app->scheduler().tick();
    QVERIFY(app->running_job());
    // This pauses the run itself, so it stands still until resume() below. The steps in between
    // take place during a run without racing against its end.
    QVERIFY(app->active_engine() && app->active_engine()->pause());
    // The page refuses a removal while the run goes on …
    Answerer answerer({Answerer::press_button(QMessageBox::Ok)});
    // The one dialog must be the refusal. The usual question about removing the set must not
    // appear first.
    click_and_settle(*app, sets_page(*app)->card("first")->remove, answerer, 1);
    QCOMPARE(answerer.seen.value(0),
             QString("Operation in progress | Finish or cancel the current operation before deleting a set."));
    // … but other writers of the store (the editor, another list) may add and remove records meanwhile, and a
    // pause of the running set is accepted.
    app->config().sets().update("first", [](BackupSet& set) { set.mark_deleted(); });
    // The store is changed in three ways: one record marked deleted, one added, one dropped
    // entirely. The first stays in the file with its mark, the last is absent from it, and the
    // checks after the run tell the two apart.
    app->config().sets().add(BackupSet(local_set(sandbox, "added")));
    app->config().sets().remove("last");
    app->config().save();
    page = open_sets(*app);
    QVERIFY(page);
    // Of the four sets the test has made, the marked one and the dropped one are gone from the
    // page, which leaves the running set and the new one.
    QCOMPARE(page->cards().size(), std::size_t(2));
    QVERIFY(page->card("nightly") && page->card("added"));
    // This button pauses the schedule of the set, not the run in progress, which is why the app
    // must still report a running job afterwards.
    page->card("nightly")->pause->click();
    QVERIFY(wait_until([&] { return saved_set(sandbox, "nightly").value("schedule_enabled", true) == false; }));
    QVERIFY(app->running_job());

    app->active_engine()->resume();
    QVERIFY(wait_until([&] { return !app->running_job(); }, 60s));
    QVERIFY(wait_until([&] { return app->workers_idle(); }));
    drain_posts(app.get());
    // The finishing run has to write its result into the records as they now stand. If it saved a
    // copy taken at its start, the schedule would be enabled again, "first" and "last" would be
    // back and "added" would be lost.
    const ordered_json done = saved_set(sandbox, "nightly");
    QVERIFY2(done.contains("last_success_at"), done.dump().c_str());
    QCOMPARE(done.value("schedule_enabled", true), false);
    QCOMPARE(saved_set(sandbox, "first").value("deleted", false), true);
    QCOMPARE(saved_set(sandbox, "added").value("name", ""), std::string("Local added"));
    QVERIFY(saved_set(sandbox, "last").is_null());
    QVERIFY(sets_page(*app)->card("nightly")->status->text().startsWith("Automatic runs paused"));
}

// A wheel turn of `delta` sent to `widget` alone; whether it took it. (Qt passes a real turn that a widget
// leaves on to its parents; a sent one stays where it is sent.)
bool turn_wheel(QWidget* widget, int delta) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    // The pixel delta is left empty and the turn is given as an angle, in which 120 is one notch
    // and a negative value turns towards the user.
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Qt creates events as accepted. The flag is cleared first, otherwise a widget that never
    // touches it would seem to have taken the turn.
    event.setAccepted(false);
    QApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

void SetsPageTest::the_wheel_outside_the_canvas_scrolls_the_page() {
    DesktopSandbox sandbox;
    std::vector<ordered_json> sets;
    // Eight cards make the list taller than the canvas. Without that the scroll bar has no range
    // and no turn could move it.
    for (int i = 0; i < 8; ++i) sets.push_back(local_set(sandbox, "set-" + std::to_string(i)));
    auto app = start_offline(sandbox, sets);
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->cards().size() == 8);
    QScrollBar* bar = page->scroll_area()->verticalScrollBar();
    QVERIFY(wait_until([&] { return bar->maximum() > 0; }));
    // One notch moves the bar by the system's line count times its single step. With 3 lines and a
    // step of 20 the unit is 60, and the turns below take the bar from 0 to 120, then to 60, then
    // to 0.
    const int unit = QApplication::wheelScrollLines() * bar->singleStep();
    QCOMPARE(bar->value(), 0);

    // The sidebar's entries and the page's header leave the wheel to the window …
    QVERIFY(!turn_wheel(app->main_window()->nav_button("history"), -120));
    // An event that is sent does not travel on to the parents, so these two checks show just that
    // the widgets decline it. The window's part is tested separately below.
    QVERIFY(!turn_wheel(page->new_button(), -120));
    // … which scrolls the page: two notches down, one up, then less than a notch up (still one unit).
    QWidget* window = app->main_window();
    QVERIFY(turn_wheel(window, -240));
    const int after_two = bar->value();
    // Two notches may reach past the end of a short list, so the expected value is capped at the
    // maximum.
    QCOMPARE(after_two, std::min(2 * unit, bar->maximum()));
    QVERIFY(after_two > 0);
    QVERIFY(turn_wheel(window, 120));
    QCOMPARE(bar->value(), std::max(0, after_two - unit));
    QVERIFY(turn_wheel(window, 30));
    // A turn of 30 is a quarter of a notch and still moves the bar a full unit, so small turns are
    // neither lost nor scaled down.
    QCOMPARE(bar->value(), std::max(0, after_two - 2 * unit));

    // On a page without a registered canvas (History) the wheel outside the page does nothing.
    app->navigate("history");
    QVERIFY(!turn_wheel(app->main_window(), -240));
}

// Supplies main() with a QApplication and runs the test slots. The test class is declared in a
// source file and not in a header, so its generated moc code has to be included after it.
QTEST_MAIN(SetsPageTest)
#include "sets_page_test.moc"
