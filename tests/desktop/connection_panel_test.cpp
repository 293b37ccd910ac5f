// What the main window says about the connection while the real reference server goes away and comes back on
// the same address: the activity panel's reconnecting notice goes once the sidebar says "Connected" again, and
// the DEVICE card follows the connection instead of claiming it. Also the sidebar entries, which a click leaves
// without a focus frame over their icon and label.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "desktop/main_window.h"
#include "desktop/overview_page.h"
#include "desktop/support/desktop_support.h"

using halvane::ordered_json;
using halvane::desktop::HalvaneApp;
using halvane::desktop::OverviewPage;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

const QString CONNECTED_NOTE = "Connected to Halvane";
const QString OFFLINE_NOTE = QString::fromUtf8("Offline · local schedules active");

OverviewPage* overview(HalvaneApp& app) {
    return app.main_window() ? qobject_cast<OverviewPage*>(app.main_window()->page()) : nullptr;
}

QString sidebar_connection(HalvaneApp& app) {
    return app.main_window() ? app.main_window()->connection_label()->text() : QString();
}

}  // namespace

class ConnectionPanelTest : public QObject {
    Q_OBJECT

private slots:
    void the_panel_and_the_device_card_follow_the_connection() {
        DesktopSandbox sandbox;
        const int port = free_port();
        sandbox.start_server("owner@example.com", port);
        sandbox.write_config();
        sandbox.sign_in();
        auto app = sandbox.make_app();
        QVERIFY(wait_until(
            [&] { return overview(*app) && app->connection().account() && !app->connection().is_offline_account(); }));
        QVERIFY(wait_until([&] { return overview(*app)->card_note("DEVICE")->text() == CONNECTED_NOTE; }));
        // The panel shows the last run, as after a backup.
        app->runs().update_activity("Backup complete: Documents", "2 files captured; 1.5 KB transferred.", 1.0);
        const QString last_run = "2 files captured; 1.5 KB transferred.";
        QCOMPARE(overview(*app)->activity_status()->text(), last_run);

        sandbox.stop_server();
        QVERIFY(wait_until([&] { return !app->connection().connection_online(); }, 30s));
        OverviewPage* page = overview(*app);
        QVERIFY(page);
        QVERIFY2(page->activity_status()->text().startsWith("Halvane is reconnecting automatically: Could not reach"),
                 qPrintable(page->activity_status()->text()));
        QCOMPARE(page->activity_title()->text(), QString("Backup complete: Documents"));
        QCOMPARE(page->card_note("DEVICE")->text(), OFFLINE_NOTE);
        QCOMPARE(sidebar_connection(*app), QString::fromUtf8("● Reconnecting…"));

        sandbox.start_server("owner@example.com", port);
        QVERIFY(wait_until([&] { return app->connection().connection_online(); }, 30s));
        page = overview(*app);
        QVERIFY(page);
        QVERIFY(sidebar_connection(*app).startsWith(QString::fromUtf8("● Connected")));
        QCOMPARE(page->activity_status()->text(), last_run);
        QCOMPARE(page->activity_title()->text(), QString("Backup complete: Documents"));
        QCOMPARE(page->card_note("DEVICE")->text(), CONNECTED_NOTE);
        // A page built now, while connected, says so too.
        app->navigate("jobs");
        app->navigate("overview");
        QVERIFY(overview(*app));
        QCOMPARE(overview(*app)->card_note("DEVICE")->text(), CONNECTED_NOTE);
        QCOMPARE(overview(*app)->activity_status()->text(), last_run);
    }

    void a_click_leaves_no_focus_frame_on_the_sidebar() {
        DesktopSandbox sandbox;
        sandbox.start_server();
        sandbox.write_config();
        sandbox.sign_in();
        auto app = sandbox.make_app();
        QVERIFY(wait_until(
            [&] { return overview(*app) && app->connection().account() && !app->connection().is_offline_account(); }));
        QVERIFY(QTest::qWaitForWindowExposed(app->window()));
        for (const char* key : {"jobs", "overview"}) {
            QPushButton* entry = app->main_window()->nav_button(key);
            QVERIFY(entry);
            QTest::mouseClick(entry, Qt::LeftButton);
            QVERIFY(wait_until([&] { return app->current_page() == key; }));
            entry = app->main_window()->nav_button(key);
            QVERIFY2(!entry->hasFocus(), key);
            QCOMPARE(entry->focusPolicy(), Qt::TabFocus);
            // Reached by the keyboard, the entry shows a thin outline in place of the dotted frame.
            QVERIFY(entry->styleSheet().contains("QPushButton:focus { outline: none;"));
        }
    }
};

QTEST_MAIN(ConnectionPanelTest)
#include "connection_panel_test.moc"
