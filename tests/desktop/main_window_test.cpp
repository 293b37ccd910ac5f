// The main window against the real reference server (behind the pass-through proxy, which counts and can hold
// answers): the overview's figures online and on the offline placeholder, the protection summary, the
// stretching body, a rebuilt overview during a run, navigation and placeholder pages, the guarded account usage
// refresh, and the report window and timestamp display shared with the history page.
#include "desktop/main_window.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "desktop/history_page.h"
#include "desktop/overview_page.h"
#include "desktop/page_parts.h"
#include "desktop/support/desktop_support.h"

using halvane::ordered_json;
using halvane::desktop::HalvaneApp;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

// Runs the whole client in process and reads the results back from its live widgets. Most tests
// start from Online, which signs in, lets the test edit the stored configuration before the client
// opens it, waits for the overview and then empties the proxy's request log. A test then changes
// the account, the sets or the run activity and either navigates, which builds the page anew, or
// asks for a refresh, which rewrites the labels in place. Navigation deletes the old page, so
// widgets are looked up again after it. Work that ends later is awaited with wait_until before
// anything is compared.
const QString MIDDLE_DOT = QString::fromUtf8("\xc2\xb7");

// No connection check during a test unless it asks for one: the checks fetch the account too and would mix
// with the requests a test counts or holds.
halvane::desktop::AppTimings quiet_timings() {
    // Both delays are raised to an hour, longer than a test lasts; either one left short could put
    // an extra account request into a count.
    auto timings = DesktopSandbox::fast_timings();
    timings.first_check = 1h;
    timings.check_interval = 1h;
    return timings;
}

// A missing label turns into a text that no expectation uses, so a comparison fails with a
// readable value instead of dereferencing null.
QString text_of(const QLabel* label) { return label ? label->text() : QString("<gone>"); }

// The overview page shown now, or null.
halvane::desktop::OverviewPage* overview(const HalvaneApp& app) { return app.overview_page(); }
// Null when another page is shown, which the tests use in two ways: as the sign that the overview
// is ready and, after navigation, as proof that it is gone.
QLabel* card_value(const HalvaneApp& app, const std::string& caption) {
    return overview(app) ? overview(app)->card_value(caption) : nullptr;
}
QLabel* card_note(const HalvaneApp& app, const std::string& caption) {
    return overview(app) ? overview(app)->card_note(caption) : nullptr;
}

// A signed-in client on its main window.
struct Online {
    // The order of the members matters: they are destroyed in reverse, so the client goes first,
    // while the server and proxy it talks to still exist.
    DesktopSandbox sandbox;
    ordered_json account;
    std::unique_ptr<HalvaneApp> app;

    // The prepare hook runs after the sign-in, because it needs the account's id for owner_id, and
    // before make_app, so the client starts with the edited data.
    explicit Online(const std::function<void(ordered_json& data, const ordered_json& account)>& prepare = {}) {
        sandbox.start_server();
        sandbox.start_proxy();
        sandbox.write_config();
        account = sandbox.sign_in();
        if (prepare) {
            auto config = sandbox.open_config();
            config->edit([&](ordered_json& data) { prepare(data, account); });
            // Saved before the client is made, so that start-up already sees the prepared sets.
            config->save();
        }
        // The nullopt means there is no job to resume after the sign-in.
        app = sandbox.make_app(false, std::nullopt, quiet_timings());
        // QVERIFY would only return from this constructor and let the test carry on with a
        // half-started client; qFatal ends the run instead.
        if (!wait_until([this] { return card_value(*app, "DEVICE") != nullptr; }))
            qFatal("The client did not reach the overview.");
        // Reaching the overview already caused requests. Clearing the log here lets a test expect
        // exact counts, such as 1 after its first refresh.
        sandbox.proxy->clear();
    }
    std::string id() const { return account["id"].get<std::string>(); }
    // Counts only GET requests for exactly this path since the log was last cleared, so other
    // traffic does not disturb the figure.
    int account_requests() {
        int count = 0;
        for (const auto& seen : sandbox.proxy->seen())
            if (seen.method == "GET" && seen.path == "/api/v1/account") ++count;
        return count;
    }
};

// Searches all descendants and compares the whole text, so a label that merely contains the words
// does not match. The first match wins; null means none.
QLabel* label_with_text(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// Holds the proxy's answers to GET /api/v1/account until release().
struct AccountHold {
    // Guards released, which the test thread sets and the proxy's handler reads. The arrived
    // counter is atomic instead, because the test polls it without taking the lock.
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    std::atomic<int> arrived{0};
    void install(FaultProxy& proxy) {
        proxy.set_alter([this](const httplib::Request& request, httplib::Response&) {
            // Other requests return at once, so only the account answer is delayed.
            if (request.method != "GET" || request.path != "/api/v1/account") return;
            // Counted before the wait begins, so a test that sees 1 knows the request is parked
            // here and can change the sign-in while the answer is outstanding.
            ++arrived;
            std::unique_lock lock(mutex);
            // The predicate covers both a release that came before the wait and a spurious
            // wake-up. The limit of 20 seconds keeps a forgotten release from blocking the handler
            // for good. Since released is never reset, requests after a release pass straight
            // through.
            released_signal.wait_for(lock, 20s, [this] { return released; });
        });
    }
    void release() {
        {
            // The flag changes under the lock; otherwise a handler that had just checked it could
            // go to sleep after the notification and miss it.
            std::lock_guard lock(mutex);
            released = true;
        }
        released_signal.notify_all();
    }
    // A failing check returns from the test before its own release() call; this wakes the handler
    // in that case too, instead of leaving it to run out its time limit.
    ~AccountHold() { release(); }
};

}  // namespace

// Qt Test runs each private slot as a test of its own. The slots that need a client build their
// own, so no account, set or activity carries over from one to the next. A failed QVERIFY or
// QCOMPARE returns from the slot, which is why clean-up is left to destructors.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Checks each record along two routes that must agree: an overview built while the record is
    // current, and an overview built for another record and then refreshed in place.
    void overview_figures_follow_the_account_record() {
        Online client;
        const std::string id = client.id();
        struct Case {
            const char* name;
            ordered_json account;
            QString value;
            QString note;
            QString device_note;
        };
        const QString online_note = "Connected to Halvane";
        // Sizes step by 1024: 1536 / 1024 gives 1.5 KB, and 1073741824 is 1024 three times over,
        // so 1.0 GB. Absent and null figures both read as zero. With _offline set, the cards show
        // fixed texts instead of figures, so an unknown usage is not presented as 0 B.
        const Case cases[] = {
            {"figures",
             {{"id", id}, {"email", "a@example.com"}, {"used_bytes", 1536}, {"quota_bytes", 1073741824}},
             "1.5 KB",
             "of 1.0 GB",
             online_note},
            {"no figures", {{"id", id}, {"email", "a@example.com"}}, "0 B", "of 0 B", online_note},
            {"null figures",
             {{"id", id}, {"used_bytes", nullptr}, {"quota_bytes", nullptr}},
             "0 B",
             "of 0 B",
             online_note},
            {"offline placeholder",
             {{"id", id}, {"email", "Saved sign-in \xc2\xb7 offline"}, {"_offline", true}},
             "Unavailable",
             "Reconnect to refresh cloud usage",
             "Offline " + MIDDLE_DOT + " local schedules active"},
        };
        // Its 7 bytes match none of the cases, so a refresh that did nothing would leave "7 B" on
        // the card and fail the check.
        const ordered_json other = {{"id", id}, {"used_bytes", 7}, {"quota_bytes", 9}};
        for (const Case& test : cases) {
            // Built with the record.
            client.app->connection().set_account(test.account);
            client.app->navigate("overview");
            QVERIFY2(text_of(card_value(*client.app, "STORAGE")) == test.value, test.name);
            QVERIFY2(text_of(card_note(*client.app, "STORAGE")) == test.note, test.name);
            QVERIFY2(text_of(card_note(*client.app, "DEVICE")) == test.device_note, test.name);
            // Refreshed to the record on an overview built with another one.
            client.app->connection().set_account(other);
            client.app->navigate("overview");
            QCOMPARE(text_of(card_value(*client.app, "STORAGE")), QString("7 B"));
            client.app->connection().set_account(test.account);
            // Rewrites the cards of the page already shown; there is no navigation here, so a
            // rebuild cannot hide a missing update.
            client.app->refresh_visible_status();
            QVERIFY2(text_of(card_value(*client.app, "STORAGE")) == test.value, test.name);
            QVERIFY2(text_of(card_note(*client.app, "STORAGE")) == test.note, test.name);
        }
        const auto device = client.app->connection().device();
        QVERIFY(device && device->contains("name"));
        // The device name comes from the connection's device record, not from the account records
        // swapped in above.
        QCOMPARE(text_of(card_value(*client.app, "DEVICE")), QString::fromStdString((*device)["name"]));
        QCOMPARE(text_of(card_value(*client.app, "BACKUP SETS")), QString("0"));
    }

    void offline_start_shows_the_placeholder_figures() {
        // A saved sign-in while the service is unreachable: the client runs on the placeholder account.
        DesktopSandbox sandbox;
        // No server is started in this test. The ids and the device name from the configuration,
        // with the stored token, are all the client has to start on.
        sandbox.write_config({{"account_id", "acct-offline"}, {"device_id", "dev-1"}, {"device_name", "Studio PC"}});
        sandbox.store_token("saved-token");
        auto app = sandbox.make_app(false, std::nullopt, quiet_timings());
        QVERIFY(wait_until([&] { return card_value(*app, "DEVICE") != nullptr; }));
        QCOMPARE(text_of(card_value(*app, "DEVICE")), QString("Studio PC"));
        QCOMPARE(text_of(card_note(*app, "DEVICE")), "Offline " + MIDDLE_DOT + " local schedules active");
        QCOMPARE(text_of(card_value(*app, "STORAGE")), QString("Unavailable"));
        QCOMPARE(text_of(card_note(*app, "STORAGE")), QString("Reconnect to refresh cloud usage"));
        // The main window's account label shows the placeholder's text where the email address
        // would otherwise stand.
        QCOMPARE(text_of(app->main_window()->account_label()), "Saved sign-in " + MIDDLE_DOT + " offline");
        // A usage refresh cannot reach the service: the placeholder figures stay, without a message.
        app->connection().refresh_account_usage();
        // The flag clears after a failed refresh too. Waiting for it makes sure the checks below
        // see the state after the failure, not before it.
        QVERIFY(wait_until([&] { return !app->connection().usage_refresh_running(); }));
        QCOMPARE(text_of(card_value(*app, "STORAGE")), QString("Unavailable"));
        // A usage refresh runs in the background, so its failure must not open a dialog over the
        // user's work.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Four sets are stored and two count. The deleted one and the one with a foreign owner drop
    // out, although both have a success time. Of the remaining two only "healthy" has a success,
    // giving "1 of 2". The waiting retry of "retrying" is counted and that of "deleted" is not,
    // giving 1 queued.
    void protection_summary_counts_only_active_sets() {
        Online client([](ordered_json& data, const ordered_json& account) {
            const ordered_json owner = account["id"];
            // Manual and disabled, so no schedule starts a run that would change the success times
            // during the test.
            const ordered_json quiet = {{"schedule", "manual"}, {"schedule_enabled", false}};
            auto set = [&](const char* id, ordered_json extra) {
                ordered_json entry = {{"id", id}, {"name", id}, {"owner_id", owner}, {"destination", "local"}};
                entry.update(quiet);
                // Applied last, so a set's own values win over the defaults above.
                entry.update(extra);
                return entry;
            };
            data["jobs"] = ordered_json::array({
                set("healthy", {{"last_success_at", "2026-03-01T10:00:00Z"}}),
                set("retrying",
                    {{"last_success_at", ""},
                     {"retry_state", {{"status", "waiting"}, {"next_attempt_at", "2099-01-01T00:00:00Z"}}}}),
                set("deleted", {{"deleted", true},
                                {"last_success_at", "2026-03-01T10:00:00Z"},
                                {"retry_state", {{"status", "waiting"}}}}),
            });
            ordered_json foreign = set("foreign", {{"last_success_at", "2026-03-01T10:00:00Z"}});
            // Overwrites the owner that the helper filled in; everything else about the set would
            // make it count.
            foreign["owner_id"] = "someone-else";
            data["jobs"].push_back(foreign);
        });
        const QString expected = "1 of 2 sets have a recorded healthy backup " + MIDDLE_DOT +
                                 " 1 retry/retries queued. Connection status alone does not mean your files are "
                                 "protected. Times use this PC's local timezone.";
        QCOMPARE(QString::fromStdString(client.app->protection_summary_text()), expected);
        // The text function and the label on the page must give the same sentence.
        QCOMPARE(text_of(overview(*client.app)->protection_summary()), expected);
        QCOMPARE(text_of(card_value(*client.app, "BACKUP SETS")), QString("2"));

        // The label refresh rewrites the line and runs the refreshers the page registered.
        client.app->config().sets().update(
            "retrying", [](halvane::BackupSet& set) { set.set_last_success_at("2026-03-02T10:00:00Z"); });
        int refreshed = 0;
        client.app->add_status_refresher([&refreshed] { ++refreshed; });
        client.app->refresh_protection_labels();
        QCOMPARE(refreshed, 1);
        // "retrying" now has a success time as well, so both active sets count and the line moves
        // from 1 of 2 to 2 of 2.
        QVERIFY(text_of(overview(*client.app)->protection_summary())
                    .startsWith("2 of 2 sets have a recorded healthy backup"));
        // Navigation empties the registered refreshers.
        client.app->navigate("overview");
        // The count stays at 1 because the refresher went with the page it was registered for. A
        // kept one could reach into widgets that navigation has deleted.
        client.app->refresh_protection_labels();
        QCOMPARE(refreshed, 1);
    }

    // Covers both sides of the layout: with room to spare the activity panel takes up the extra
    // height, and with too little the body keeps its height and scrolls.
    void a_tall_window_stretches_the_activity_panel() {
        Online client;
        QWidget* window = client.app->window();
        window->resize(1200, 980);
        // The window system may apply a resize later, so the height is awaited before the layout
        // is measured.
        QVERIFY(wait_until([&] { return window->height() == 980; }, 5s));
        QApplication::processEvents();
        QVERIFY(overview(*client.app));
        QScrollArea* scroll = overview(*client.app)->scroll_area();
        QVERIFY(scroll);
        QWidget* body = scroll->widget();
        QWidget* panel = overview(*client.app)->activity_title()->parentWidget();
        // A maximum of 0 means there is nothing to scroll; the body then has to fill the viewport
        // exactly in both directions.
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QCOMPARE(body->height(), scroll->viewport()->height());
        QCOMPARE(body->width(), scroll->viewport()->width());
        // The panel reaches 22 pixels above the bottom and is taller than its content needs.
        QCOMPARE(panel->geometry().bottom() + 1 + 22, body->height());
        // The margin of 100 pixels shows real stretching, not a few pixels of rounding or spacing.
        QVERIFY(panel->height() > panel->sizeHint().height() + 100);

        // Content taller than a small window scrolls instead, and the last button can be reached.
        QString lines;
        // Forty lines make the status text alone taller than the small window can show.
        for (int line = 1; line <= 40; ++line) lines += QString("Skipped file %1 of the run\n").arg(line);
        client.app->runs().update_activity(std::nullopt, lines.toStdString(), std::nullopt);
        window->resize(930, 600);
        QVERIFY(wait_until([&] { return window->height() == 600; }, 5s));
        client.app->navigate("overview");
        QApplication::processEvents();
        QVERIFY(overview(*client.app));
        // Looked up again because navigation replaced the page; the earlier scroll and body
        // pointers belong to deleted widgets.
        scroll = overview(*client.app)->scroll_area();
        body = scroll->widget();
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QCOMPARE(body->width(), scroll->viewport()->width());
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QApplication::processEvents();
        QWidget* cancel = overview(*client.app)->cancel_button();
        // Maps the button's lower edge into viewport coordinates. At the end of the scroll range
        // it must lie between 0 and the viewport's height, otherwise the button would be cut off
        // or out of view.
        const QPoint bottom = cancel->mapTo(scroll->viewport(), QPoint(0, cancel->height()));
        QVERIFY(bottom.y() <= scroll->viewport()->height());
        QVERIFY(bottom.y() > 0);
    }

    // The activity is kept by runs(), not by the page, so leaving the overview during a run and
    // coming back must show the same title, status and progress.
    void a_rebuilt_overview_shows_the_stored_activity() {
        Online client;
        QVERIFY(overview(*client.app));
        // A QPointer turns null when its widget is deleted, which makes the later check possible;
        // a plain pointer would dangle.
        QPointer<QLabel> title = overview(*client.app)->activity_title();
        QCOMPARE(text_of(title), QString("Ready for your next backup"));
        QCOMPARE(overview(*client.app)->activity_progress()->value(), 0);

        client.app->runs().update_activity("Backing up Documents", "412 of 900 files checked", 0.416);
        client.app->navigate("jobs");
        // Checked straight after navigate(), so the old page has to be deleted by the time that
        // call returns.
        QVERIFY(title.isNull());  // the overview's widgets went with the page
        client.app->navigate("overview");
        QVERIFY(overview(*client.app));
        QCOMPARE(text_of(overview(*client.app)->activity_title()), QString("Backing up Documents"));
        QCOMPARE(text_of(overview(*client.app)->activity_status()), QString("412 of 900 files checked"));
        QVERIFY(overview(*client.app)->activity_progress());
        // 0.416 is 41.6 percent, which rounds to 42; cutting off the fraction would give 41.
        QCOMPARE(overview(*client.app)->activity_progress()->value(), 42);
    }

    // Visits the pages through the navigation buttons, then swaps in a test page for one key, then
    // follows the overview's own buttons.
    void navigation_opens_builders_or_placeholders() {
        Online client;
        struct Page {
            const char* key;
            const char* title;
            const char* description;
            bool placeholder = true;  // no page class is registered for it yet
        };
        const Page pages[] = {
            {"jobs", "Backup sets",
             "Choose what to protect, when it runs and whether data is encrypted before transfer.", false},
            {"history", "Backup history",
             "Review cloud sessions and the backup attempts recorded on this Windows device.", false},
            {"restore", "Your files, ready to recover",
             "Open a folder to load its contents. Restore a file, a folder, or the entire backup.", false},
            {"settings", "Settings", "Connection, Windows startup and account controls.", false},
        };
        for (const Page& page : pages) {
            // The page is compared right after the click, so a navigation button has to change it
            // before click() returns.
            client.app->main_window()->nav_button(page.key)->click();
            QCOMPARE(client.app->current_page(), std::string(page.key));
            QVERIFY2(label_with_text(client.app->main_window()->content(), page.title), page.key);
            QVERIFY2(label_with_text(client.app->main_window()->content(), page.description), page.key);
            // Titles and descriptions alone could also appear on a placeholder page; this sentence
            // tells the two apart.
            const bool placeholder = label_with_text(client.app->main_window()->content(),
                                                     "This page arrives in a later release of Halvane.") != nullptr;
            QVERIFY2(placeholder == page.placeholder, page.key);
            QVERIFY(!card_value(*client.app, "DEVICE"));
        }

        // A registered builder replaces the placeholder.
        int built = 0;
        // "restore" already opened a real page in the loop above, so this registration also takes
        // the place of an earlier builder for the same key.
        client.app->register_page("restore", [&](HalvaneApp&, QWidget* parent) {
            ++built;
            auto* page = new halvane::desktop::Page(parent);
            page->add_header("Your files, ready to recover", "Custom page");
            return page;
        });
        client.app->navigate("restore");
        // One navigation builds the page exactly once.
        QCOMPARE(built, 1);
        QVERIFY(label_with_text(client.app->main_window()->content(), "Custom page"));
        QVERIFY(
            !label_with_text(client.app->main_window()->content(), "This page arrives in a later release of Halvane."));

        // The overview's buttons open their pages.
        client.app->navigate("overview");
        QPushButton* manage = button_with_text(client.app->main_window()->content(), "Manage backup sets");
        QVERIFY(manage);
        manage->click();
        // This button sits on the page that the change deletes, so the change may follow after
        // click() has returned; hence the wait, unlike for the navigation buttons above.
        QVERIFY(wait_until([&] { return client.app->current_page() == "jobs"; }, 5s));
        client.app->navigate("overview");
        button_with_text(client.app->main_window()->content(), "View history & reports")->click();
        QVERIFY(wait_until([&] { return client.app->current_page() == "history"; }, 5s));
    }

    // A refresh asked for while another is running is dropped, not queued, so the two calls lead
    // to one request.
    void two_quick_usage_refreshes_fetch_once() {
        Online client;
        ordered_json stale = client.account;
        stale["email"] = "stale@example.com";
        // The server's record says 0 bytes, so 5 makes it visible whether the fetched record
        // really replaced this one.
        stale["used_bytes"] = 5;
        client.app->connection().set_account(stale);
        client.app->refresh_visible_status();
        QCOMPARE(text_of(card_value(*client.app, "STORAGE")), QString("5 B"));
        int refreshed = 0;
        // No navigation follows in this test, so the refresher stays registered and its count
        // covers every refresh from here on.
        client.app->add_status_refresher([&refreshed] { ++refreshed; });

        client.app->connection().refresh_account_usage();
        client.app->connection().refresh_account_usage();
        // Read without waiting, so the running flag has to be set by the time the call returns;
        // the second call relies on it.
        QVERIFY(client.app->connection().usage_refresh_running());
        QVERIFY(wait_until([&] { return !client.app->connection().usage_refresh_running(); }));
        // Handles events still queued, so a late second request or label update would show up in
        // the checks below.
        QApplication::processEvents();
        QCOMPARE(client.account_requests(), 1);
        // The fresh record replaced the stale one and the figures followed.
        QCOMPARE(client.app->connection().account()->value("email", ""), std::string("owner@example.com"));
        QCOMPARE(text_of(card_value(*client.app, "STORAGE")), QString("0 B"));
        // One answer landed, so the registered refreshers ran once.
        QCOMPARE(refreshed, 1);

        // Once the first has landed, another refresh fetches again.
        client.app->connection().refresh_account_usage();
        QVERIFY(wait_until([&] { return !client.app->connection().usage_refresh_running(); }));
        QCOMPARE(client.account_requests(), 2);
    }

    // The answer is held at the proxy while the sign-in changes and is then let go. It belongs to
    // the earlier sign-in, so it must not overwrite the record that the change left.
    void a_usage_answer_for_a_changed_sign_in_is_dropped() {
        struct Change {
            const char* name;
            std::function<void(Online&)> apply;
        };
        const Change changes[] = {
            {"sign-out",
             [](Online& client) {
                 // Set up before sign_out(), because the question it answers with Yes opens during
                 // that call.
                 when_dialog([](QWidget* dialog) { press(dialog, QMessageBox::Yes); });
                 client.app->connection().sign_out();
             }},
            {"another account",
             [](Online& client) {
                 client.app->connection().set_account(ordered_json{{"id", "other-account"}, {"email", "o@x"}});
             }},
            {"server changed",
             [](Online& client) { client.app->config().put("server_url", "https://other.example.com"); }},
        };
        for (const Change& change : changes) {
            // A new client for each change, because every change leaves its sign-in unusable for
            // the next.
            Online client;
            AccountHold hold;
            hold.install(*client.sandbox.proxy);
            ordered_json stale = client.account;
            // Makes the local record differ from the server's, so an answer applied by mistake is
            // detected.
            stale["email"] = "stale@example.com";
            client.app->connection().set_account(stale);

            client.app->connection().refresh_account_usage();
            // The request must be on its way before the change; otherwise it could be sent under
            // the new state and its answer would rightly be accepted.
            QVERIFY2(wait_until([&] { return hold.arrived.load() == 1; }), change.name);
            change.apply(client);
            // Taken while the answer is still held, so the fetched record cannot be part of it.
            const auto after_change = client.app->connection().account();
            hold.release();
            // The running flag has to clear for a dropped answer too, or later refreshes would be
            // refused.
            QVERIFY2(wait_until([&] { return !client.app->connection().usage_refresh_running(); }), change.name);
            QApplication::processEvents();
            // The record is what the change left, not the fetched one.
            QVERIFY2(client.app->connection().account() == after_change, change.name);
        }
    }

    void report_window_is_a_non_modal_window_above_the_main_window() {
        Online client;
        QWidget* report = halvane::desktop::show_report(client.app->window(), "Skipped: C:\\locked.db\nWarnings: 1");
        QVERIFY(report);
        QCOMPARE(report->windowTitle(), QString::fromUtf8(halvane::desktop::REPORT_TITLE));
        QCOMPARE(report->size(), QSize(720, 460));
        QVERIFY(report->isWindow());
        // A window of its own and yet a child of the main window: the parent keeps it in front
        // and, by Qt's ownership rules, deletes it along with itself.
        QCOMPARE(report->parentWidget(), client.app->window());
        QVERIFY(!report->isModal());
        QVERIFY(!QApplication::activeModalWidget());
        auto* text = report->findChild<QPlainTextEdit*>();
        QVERIFY(text && text->isReadOnly());
        QCOMPARE(text->toPlainText(), QString("Skipped: C:\\locked.db\nWarnings: 1"));
        QCOMPARE(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // A screen change takes the report window with it.
        QPointer<QWidget> guard(report);
        // show_main() replaces the main window, and the report must be gone as soon as the call
        // returns.
        client.app->show_main();
        QVERIFY(guard.isNull());
    }

    void display_timestamp_uses_the_local_zone() {
        // Fixes the local zone so the results do not depend on the machine: one hour ahead of UTC
        // in January (CET), two in July (CEST).
        TimeZone zone("Europe/Berlin");
        struct Case {
            ordered_json value;
            std::string shown;
        };
        // 23:30 at -05:00 is 04:30 UTC on the next day, shown as 06:30 CEST. 23:15 UTC on 31
        // December becomes 00:15 in the new year. Seconds are cut, not rounded, so 12:30:59.999999
        // still shows minute 30.
        const Case cases[] = {
            {"2026-01-15T12:30:00Z", "2026-01-15 13:30 CET"},
            {"2026-07-15T12:30:59.999999Z", "2026-07-15 14:30 CEST"},
            {"2026-07-15T12:30:00+00:00", "2026-07-15 14:30 CEST"},
            {"2026-07-15T23:30:00-05:00", "2026-07-16 06:30 CEST"},
            {"2026-01-15T12:30:00", "2026-01-15 13:30 CET"},  // no offset counts as UTC
            {"2026-12-31 23:15:00Z", "2027-01-01 00:15 CET"},
            {"yesterdayTnoonTish and more", "yesterday noon i"},
            {"\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"
             "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbcTail",
             "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"
             "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"},
            {"2026-13-45T99:00:00Z", "2026-13-45 99:00"},
            {"", "\xe2\x80\x94"},
            {nullptr, "\xe2\x80\x94"},
        };
        // Text that is no valid time keeps its first 16 characters, with each T turned into a
        // space and no zone added. The limit counts characters, not bytes: sixteen two-byte
        // letters survive whole and "Tail" is dropped. Empty and null values both show a dash.
        for (const Case& test : cases) QCOMPARE(halvane::desktop::display_timestamp(test.value), test.shown);
    }
};

// Widgets need a QApplication, which this macro creates before it runs the test class.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
