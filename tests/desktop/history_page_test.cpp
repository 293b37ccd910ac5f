// The History page on real cloud runs made by the client against the reference server behind the fault proxy:
// the cloud table and the device log with their reports (a partial run's skipped files), the cancellation of an
// unfinished upload on the server, and the deletion of a restore point with its typed confirmation, seen from
// the Restore page.
#include "desktop/history_page.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <chrono>

#include "desktop/restore_page.h"
#include "desktop/support/cloud_client.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HistoryPage;
using desktop::RestoreBrowser;
namespace fs = std::filesystem;

namespace {

HistoryPage* open_history(CloudClient& client) {
    client.app->navigate("history");
    HistoryPage* page = client.page<HistoryPage>();
    if (page) wait_until([&] { return !page->cloud_loading(); }, 30s);
    return page;
}

// The texts of one row, column by column.
QStringList row_texts(QTreeWidgetItem* row) {
    QStringList texts;
    for (int column = 0; column < row->columnCount(); ++column) texts << row->text(column);
    return texts;
}

// The first row of `table` whose column `column` reads `text`.
QTreeWidgetItem* row_with(QTreeWidget* table, int column, const QString& text) {
    for (int i = 0; i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(column) == text) return table->topLevelItem(i);
    return nullptr;
}

void select_row(QTreeWidget* table, QTreeWidgetItem* row) {
    table->clearSelection();
    if (row) row->setSelected(true);
}

// The account's run records as the service lists them now.
ordered_json service_runs(CloudClient& client) { return client.app->api()->backup_history(100); }

std::string status_of(const ordered_json& runs, const std::string& id) {
    for (const ordered_json& run : runs)
        if (run.value("id", "") == id) return run.value("status", "");
    return "";
}

// Opens an upload session for the set `set_id` on the server, as another device's uploader would, and leaves it
// unfinished; returns its id.
std::string open_upload(CloudClient& client, const std::string& set_id) {
    auto config = client.sandbox.open_config();
    httplib::Client http("127.0.0.1", client.sandbox.server->port);
    const ordered_json body{
        {"device_id", config->setting("device_id")}, {"backup_set_id", set_id}, {"heartbeat_capable", false}};
    const httplib::Headers headers{{"Authorization", "Bearer " + config->token().value_or("")}};
    const auto answer = http.Post("/api/v1/backups/sessions", headers, body.dump(), "application/json");
    if (!answer || answer->status >= 300) return "";
    return ordered_json::parse(answer->body).value("id", "");
}

}  // namespace

class HistoryPageTest : public QObject {
    Q_OBJECT

private slots:
    void both_tabs_show_runs_and_a_partial_report_names_its_skipped_files();
    void cancelling_an_uploading_row_cancels_that_session_on_the_server();
    void typed_delete_removes_the_run_from_the_restore_page_and_other_words_do_nothing();
};

void HistoryPageTest::both_tabs_show_runs_and_a_partial_report_names_its_skipped_files() {
    CloudClient client;
    const fs::path ledger = client.sandbox.dir / "Buchhaltung";
    put_file(ledger / "notes.txt", "notes for the accountant");
    put_file(ledger / "ledger.fdb", "a database that needs its export tool");
    const fs::path photos = client.sandbox.dir / "Photos";
    put_file(photos / "beach.jpg", std::string(5000, 'b'));
    put_file(photos / "hill.jpg", std::string(7000, 'h'));
    client.add_set("Accounts", ledger);
    client.add_set("Photos", photos);
    client.start();
    {
        ScriptedUser user;  // closes the report window's companions, if any
        QVERIFY(client.run(0));
        QVERIFY(client.run(1));
    }
    // The partial run's own report window opened at its end; close it so that the page's own is seen.
    if (client.app->report_window()) client.app->report_window()->close();

    HistoryPage* page = open_history(client);
    QVERIFY(page);
    QCOMPARE(page->cloud_status()->text(), QString("Connected \xc2\xb7 2 recent cloud sessions"));
    QTreeWidget* cloud = page->cloud_table();
    QCOMPARE(cloud->topLevelItemCount(), 2);
    // The service lists the newest first.
    QCOMPARE(cloud->topLevelItem(0)->text(1), QString("Photos"));
    QCOMPARE(row_texts(cloud->topLevelItem(0)).mid(2, 3), (QStringList{"Complete", "2", "11.7 KB"}));
    QTreeWidgetItem* partial = row_with(cloud, 1, "Accounts");
    QVERIFY(partial);
    QCOMPARE(partial->text(2), QString("Partial"));
    QCOMPARE(partial->text(3), QString("1"));
    QVERIFY2(partial->text(0).contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")),
             qPrintable(partial->text(0)));

    // "View report" on the partial run shows its skipped file.
    select_row(cloud, partial);
    page->view_report(cloud);
    QVERIFY(client.app->report_window());
    QCOMPARE(client.app->report_window()->windowTitle(),
             QString("Backup report \xe2\x80\x94 review warnings and skipped files"));
    const QString report = client.app->report_window()->text();
    QVERIFY2(report.contains("1 skipped files/folders"), qPrintable(report));
    QVERIFY2(report.contains("Skipped ledger.fdb"), qPrintable(report));
    client.app->report_window()->close();
    QVERIFY(wait_until([&] { return !client.app->report_window(); }));

    // The device log: this account's entries, newest first, with the same report.
    QTreeWidget* device = page->device_table();
    QCOMPARE(device->topLevelItemCount(), 2);
    QCOMPARE(row_texts(device->topLevelItem(0)).mid(1, 4), (QStringList{"Photos", "Cloud", "Complete", "2"}));
    QCOMPARE(row_texts(device->topLevelItem(1)).mid(1, 4), (QStringList{"Accounts", "Cloud", "Partial", "1"}));
    select_row(device, device->topLevelItem(1));
    page->view_report(device);
    QVERIFY(client.app->report_window());
    QVERIFY2(client.app->report_window()->text().contains("Skipped ledger.fdb"),
             qPrintable(client.app->report_window()->text()));
    client.app->report_window()->close();

    // "Refresh now" twice in a row starts one load.
    client.sandbox.proxy->clear();
    page->load_cloud_history();
    page->load_cloud_history();
    QVERIFY(page->cloud_loading());
    QVERIFY(wait_until([&] { return !page->cloud_loading(); }));
    QCOMPARE(client.sandbox.proxy->accepted("GET", "/api/v1/backups/sessions").size(), std::size_t(1));

    // The connection monitor's status refresh reloads the cloud history while the page is open.
    client.app->refresh_visible_status();
    QVERIFY(page->cloud_loading());
    QVERIFY(wait_until([&] { return !page->cloud_loading(); }));
    QCOMPARE(cloud->topLevelItemCount(), 2);
}

void HistoryPageTest::cancelling_an_uploading_row_cancels_that_session_on_the_server() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    put_file(source / "a.txt", "alpha");
    client.add_set("Shared drive", source);
    client.start();
    QVERIFY(client.run());
    const std::string set_id = client.app->active_job_ids().at(0);
    const std::string upload = open_upload(client, set_id);
    QVERIFY(!upload.empty());

    HistoryPage* page = open_history(client);
    QVERIFY(page);
    QTreeWidgetItem* row = page->cloud_row(upload);
    QVERIFY(row);
    QCOMPARE(row->text(2), QString("Uploading"));
    {
        // Without a selection, and with a completed run selected, nothing is asked of the service.
        ScriptedUser user({ScriptedUser::ok(), ScriptedUser::ok(), ScriptedUser::ok()});
        select_row(page->cloud_table(), nullptr);
        page->cancel_history_attempt();
        QVERIFY(wait_until([&] { return user.seen.size() == 1; }));
        select_row(page->cloud_table(), row_with(page->cloud_table(), 2, "Complete"));
        page->cancel_history_attempt();
        QVERIFY(wait_until([&] { return user.seen.size() == 2; }));
        const QString refusal =
            "Cancel server attempt | Select an Uploading attempt in Cloud history. Completed restore points cannot "
            "be cancelled; refresh the list if its status changed.";
        QCOMPARE(user.seen, (QStringList{refusal, refusal}));
        // An unfinished run is no restore point. (The row is looked up again: a status refresh may have reloaded
        // the table meanwhile.)
        select_row(page->cloud_table(), page->cloud_row(upload));
        page->restore_history_selection();
        QVERIFY(wait_until([&] { return user.seen.size() == 3; }));
        QCOMPARE(user.seen[2], QString("Restore | Failed or cancelled runs are not restore points. Select a "
                                       "completed run."));
    }
    QCOMPARE(status_of(service_runs(client), upload), std::string("uploading"));

    ScriptedUser user({ScriptedUser::yes(), ScriptedUser::ok()});
    select_row(page->cloud_table(), page->cloud_row(upload));
    page->cancel_history_attempt();
    QVERIFY(wait_until([&] { return user.seen.size() == 2; }, 30s));
    QCOMPARE(user.seen[0],
             QString("Cancel this server attempt? | Stop the unfinished server upload for Shared drive?\n\nAn uploader "
                     "on another device may still be working and will receive a cancellation error. Older completed "
                     "restore points are kept. This does not delete the backup set or stop its future schedule. "
                     "Continue?"));
    QCOMPARE(user.seen[1], QString("Server attempt cancelled | The unfinished upload was stopped. Completed restore "
                                   "points were kept. You can now retry removing its set or cloud data."));
    QVERIFY(!client.app->saving_job() && !client.app->running_job());
    // That session, and only it, is cancelled on the server; the table shows it after its reload.
    const ordered_json runs = service_runs(client);
    QCOMPARE(status_of(runs, upload), std::string("cancelled"));
    QCOMPARE(client.sandbox.proxy->accepted("POST", "/cancel"),
             (std::vector<std::string>{"/api/v1/backups/sessions/" + upload + "/cancel"}));
    for (const ordered_json& run : runs)
        if (run.value("id", "") != upload) QCOMPARE(run.value("status", ""), std::string("complete"));
    QVERIFY(wait_until([&] { return !page->cloud_loading() && page->cloud_row(upload); }));
    QCOMPARE(page->cloud_row(upload)->text(2), QString("Cancelled"));
}

void HistoryPageTest::typed_delete_removes_the_run_from_the_restore_page_and_other_words_do_nothing() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    put_file(source / "a.txt", "first");
    client.add_set("Documents", source);
    client.start();
    QVERIFY(client.run());
    put_file(source / "b.txt", "second");
    QVERIFY(client.run());
    const ordered_json runs = service_runs(client);
    QCOMPARE(runs.size(), std::size_t(2));
    const std::string newest = runs[0]["id"];
    const std::string oldest = runs[1]["id"];

    // "Browse / restore" on the older run opens the Restore page on it rather than on the newest.
    HistoryPage* page = open_history(client);
    QVERIFY(page);
    select_row(page->cloud_table(), page->cloud_row(oldest));
    page->restore_history_selection();
    QCOMPARE(client.app->current_page(), std::string("restore"));
    {
        RestoreBrowser* restore = client.page<RestoreBrowser>();
        QVERIFY(restore);
        QVERIFY(wait_until([&] { return restore->idle() && !restore->session_id().empty(); }));
        QCOMPARE(restore->session_id(), oldest);
        QVERIFY(restore->point_text().endsWith(qtext("  \xc2\xb7  " + oldest.substr(0, 8))));
        QVERIFY(client.app->restore_session_id().empty());
    }

    page = open_history(client);
    QVERIFY(page);
    select_row(page->cloud_table(), page->cloud_row(newest));
    client.sandbox.proxy->clear();
    {
        // Anything but the exact word leaves the run alone, without a request.
        ScriptedUser user({ScriptedUser::type("delete")});
        page->delete_history_selection();
        QVERIFY(wait_until([&] { return user.seen.size() == 1; }));
        QVERIFY2(user.seen[0].startsWith("Permanently delete this backup | Delete this cloud restore point?\n"
                                         "Documents \xc2\xb7 "),
                 qPrintable(user.seen[0]));
        QVERIFY(user.seen[0].endsWith("Type DELETE to confirm:"));
        drain_posts(client.app.get());
        QVERIFY(client.app->workers_idle());
    }
    QVERIFY(client.sandbox.proxy->accepted("DELETE", "/api/v1/backups/sessions/").empty());
    QCOMPARE(service_runs(client).size(), std::size_t(2));

    {
        ScriptedUser user({ScriptedUser::type("DELETE"), ScriptedUser::ok()});
        page->delete_history_selection();
        QVERIFY(wait_until([&] { return user.seen.size() == 2; }, 30s));
        QVERIFY2(user.seen[1].startsWith("Backup deleted | The restore point was deleted."), qPrintable(user.seen[1]));
    }
    QCOMPARE(client.sandbox.proxy->accepted("DELETE", "/api/v1/backups/sessions/"),
             (std::vector<std::string>{"/api/v1/backups/sessions/" + newest}));
    // The History page reloaded without the run.
    QVERIFY(wait_until([&] { return !page->cloud_loading() && !page->cloud_row(newest); }));
    QVERIFY(page->cloud_row(oldest));

    // The Restore page lists the remaining run alone.
    client.app->navigate("restore");
    RestoreBrowser* restore = client.page<RestoreBrowser>();
    QVERIFY(restore);
    QVERIFY(wait_until([&] { return restore->idle() && !restore->session_id().empty(); }));
    QCOMPARE(restore->points_box()->count(), 1);
    QCOMPARE(restore->session_id(), oldest);
    QVERIFY(!restore->point_text().contains(qtext(newest.substr(0, 8))));

    // Deleting it from the Restore page empties the run list.
    {
        ScriptedUser user({ScriptedUser::type("DELETE"), ScriptedUser::ok()});
        restore->delete_backup();
        QVERIFY(wait_until([&] { return user.seen.size() == 2; }, 30s));
        QVERIFY2(user.seen[0].contains("\n" + restore->point_text() + "\n"), qPrintable(user.seen[0]));
    }
    QVERIFY(wait_until([&] { return restore->idle() && restore->points_box()->count() == 0; }));
    QVERIFY(restore->session_id().empty());
    QCOMPARE(restore->note()->text(),
             QString("No retained backups on this page. Use Newer to return, or run your first cloud backup."));
    QVERIFY(!restore->restore_all_button()->isEnabled());
    QVERIFY(!restore->delete_button()->isEnabled());
    QVERIFY(service_runs(client).empty());
}

QTEST_MAIN(HistoryPageTest)
#include "history_page_test.moc"
