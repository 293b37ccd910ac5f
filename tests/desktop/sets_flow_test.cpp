// The Backup sets page and the set editor used together as a new user would, through their buttons alone: a local
// file set made from "+ New backup set", run, verified by the CLI, changed, paused and resumed, and removed; an
// encrypted cloud set made on the real reference server (behind the fault proxy), run, and removed with its
// cloud data after the typed confirmation.
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <deque>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/main_window.h"
#include "desktop/set_editor.h"
#include "desktop/set_status.h"
#include "desktop/sets_page.h"
#include "desktop/support/desktop_support.h"
#include "desktop/ui/ui_theme.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HalvaneApp;
using desktop::SetEditor;
using desktop::SetsPage;

namespace {

constexpr const char* OWNER = "account-flow";
const QString PASSWORD = "correct horse battery";
const QString PROTECTED = "Last backup protected successfully";

QString q(const std::string& text) { return QString::fromStdString(text); }

// The answers the editor's folder picker gives, in order; an exhausted list is a cancelled picker.
std::deque<QString> folder_answers;

// The scripted user, who also fills in the set editor; the editor's entry in `seen` is "editor | <window title>".
class Answerer : public ScriptedUser {
public:
    explicit Answerer(std::deque<Answer> answers = {}) : ScriptedUser(std::move(answers), describe) {}
    // The editor: `fill` sets its fields as a user would, then its footer button is pressed.
    static Answer editor(std::function<void(SetEditor*)> fill) {
        return [fill = std::move(fill)](QWidget* dialog) {
            auto* editor = qobject_cast<SetEditor*>(dialog);
            QVERIFY(editor);
            editor->pickers = scripted_pickers(folder_answers);
            fill(editor);
            editor->save_button()->click();
        };
    }

private:
    static QString describe(QWidget* dialog) {
        if (qobject_cast<SetEditor*>(dialog)) return "editor | " + dialog->windowTitle();
        return describe_dialog(dialog);
    }
};

SetsPage* sets_page(HalvaneApp& app) {
    return app.main_window() ? qobject_cast<SetsPage*>(app.main_window()->page()) : nullptr;
}

// The sidebar's "Backup sets" entry, as a user clicks it.
SetsPage* open_sets(HalvaneApp& app) {
    app.main_window()->nav_button("jobs")->click();
    wait_until([&] { return sets_page(app) != nullptr; });
    return sets_page(app);
}

// Clicks a button of the page and waits until its command, the dialogs it opened and the worker after them are
// done; `dialogs` is how many windows the answerer has seen by then.
void click_and_settle(HalvaneApp& app, QPushButton* button, Answerer& answerer, int dialogs) {
    QVERIFY(button);
    button->click();
    QVERIFY2(wait_until([&] { return answerer.seen.size() >= dialogs && !QApplication::activeModalWidget(); }),
             qPrintable(answerer.seen.join(" / ")));
    QVERIFY(wait_until([&] { return !app.saving_job() && app.workers_idle(); }));
    drain_posts(&app);
}

// Clicks "Run now" on the card and waits for the run and its completion on the page.
void run_now(HalvaneApp& app, const std::string& id, Answerer& answerer) {
    QVERIFY(sets_page(app) && sets_page(app)->card(id));
    // A small run can start and end within one turn of the event loop, so its end is seen by its history entry.
    const std::size_t entries = app.active_history().size();
    sets_page(app)->card(id)->run->click();
    QVERIFY(wait_until([&] { return !app.running_job() && app.active_history().size() > entries; }, 60s));
    QVERIFY(wait_until([&] { return app.workers_idle(); }));
    drain_posts(&app);
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.seen.join(" / ")));
}

// The set record as config.json on disk holds it (null when absent).
ordered_json saved_set(const DesktopSandbox& sandbox, const std::string& id) {
    const ordered_json document = ordered_json::parse(read_file(sandbox.dir / "appdata" / "Halvane" / "config.json"));
    for (const auto& set : document.value("jobs", ordered_json::array()))
        if (set.value("id", "") == id) return set;
    return nullptr;
}

// The one active set called `name` (null when there is none or more than one).
ordered_json active_named(HalvaneApp& app, const std::string& name) {
    ordered_json found;
    int count = 0;
    for (const BackupSet& set : app.active_jobs())
        if (set.name() == name) {
            found = set.to_json();
            ++count;
        }
    return count == 1 ? found : ordered_json();
}

std::filesystem::path source_folder(const DesktopSandbox& sandbox, const std::string& name) {
    const auto folder = sandbox.dir / name;
    put_file(folder / "report.txt", "quarterly figures");
    put_file(folder / "sub" / "notes.txt", "notes of " + name);
    return folder;
}

int run_cli(const QStringList& arguments, QString* output) {
    QProcess cli;
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(HALVANE_CLI_EXE, arguments);
    if (!cli.waitForFinished(60000)) return -1;
    *output = QString::fromUtf8(cli.readAll());
    return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
}

// Every text of a card is whole at the width it has: as tall as its wrapped lines, and not narrower than the
// column's narrowest wrap.
bool card_texts_whole(const SetsPage::Card& card) {
    for (QLabel* label : {card.title, card.summary, card.schedule, card.retention, card.status})
        if (label->width() < 220 || label->height() < label->heightForWidth(label->width())) return false;
    return true;
}

}  // namespace

class SetsFlowTest : public QObject {
    Q_OBJECT

private slots:
    void init() { folder_answers.clear(); }
    void a_local_set_is_made_run_changed_paused_and_removed_from_the_page();
    void an_encrypted_cloud_set_is_made_run_and_purged();
    void a_rebuilt_page_keeps_the_card_acted_on_in_view();
};

void SetsFlowTest::a_local_set_is_made_run_changed_paused_and_removed_from_the_page() {
    DesktopSandbox sandbox;
    sandbox.write_config(ordered_json{{"account_id", OWNER}, {"device_id", "device-flow"}});
    sandbox.store_token("saved-token");
    auto app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings(false));
    QVERIFY(wait_until([&] { return app->connection().is_offline_account() && app->main_window(); }));
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    const auto source = source_folder(sandbox, "daily");
    const auto target = sandbox.dir / "drive";

    // The sidebar's entry opens the empty page; its button opens the editor for a new set.
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->empty_card());
    QSize editor_size;
    {
        Answerer answerer({Answerer::editor([&](SetEditor* editor) {
            const QRect screen = editor->screen()->availableGeometry();
            editor_size = editor->size();
            QVERIFY(editor->width() <= screen.width() && editor->height() <= screen.height());
            editor->name_field()->setText("Daily docs");
            editor->destination_choice()->setCurrentText("Local folder");
            folder_answers = {q(source.string()), q(target.string())};
            editor->add_folder();
            editor->browse_local_target();
            editor->snapshot_choice()->setCurrentText("Checked file capture only");
        })});
        click_and_settle(*app, page->new_button(), answerer, 1);
        QCOMPARE(answerer.seen, QStringList{"editor | New backup set"});
    }
    QVERIFY(editor_size.width() >= 640 && editor_size.height() >= 440);
    const ordered_json made = active_named(*app, "Daily docs");
    QVERIFY(made.is_object());
    const std::string id = made.value("id", "");

    // Back on the page, rebuilt with the new card in place of the empty state.
    QCOMPARE(q(app->current_page()), QString("jobs"));
    page = sets_page(*app);
    QVERIFY(page && !page->empty_card());
    QCOMPARE(page->cards().size(), std::size_t(1));
    const SetsPage::Card* card = page->card(id);
    QVERIFY(card);
    QCOMPARE(card->title->text(), QString("Daily docs"));
    QCOMPARE(card->summary->text(), QString::fromUtf8("Local backup  ·  1 source  ·  Local destination"));
    QCOMPARE(card->schedule->text(), QString::fromUtf8("Mon, Tue, Wed, Thu, Fri, Sat, Sun at 02:00"));
    QCOMPARE(card->retention->text(), QString("30 days retention"));
    QVERIFY2(card->status->text().startsWith("No successful backup recorded yet\n"), qPrintable(card->status->text()));
    QVERIFY(card->pause && !card->purge);
    QCOMPARE(card->pause->text(), QString("Pause auto"));
    QVERIFY(wait_until([&] { return card_texts_whole(*sets_page(*app)->card(id)); }));

    // "Run now", and the CLI verifies the point it made.
    {
        Answerer answerer;
        run_now(*app, id, answerer);
    }
    // The run shows its progress on the overview; the sidebar leads back to the card.
    QCOMPARE(q(app->current_page()), QString("overview"));
    QCOMPARE(q(app->runs().activity().title), QString("Backup complete: Daily docs"));
    page = open_sets(*app);
    QVERIFY(page && page->card(id));
    QVERIFY2(page->card(id)->status->text().startsWith(PROTECTED + "\n"), qPrintable(page->card(id)->status->text()));
    QVERIFY(page->card(id)->status->styleSheet().contains(desktop::COLORS.muted));
    QString output;
    QCOMPARE(run_cli({"verify", "Daily docs", "latest"}, &output), 0);
    QVERIFY2(!output.isEmpty(), qPrintable(output));

    // "Edit": the editor opens on this set; a new schedule and retention reach the card and config.json.
    QStringList prefill;
    {
        Answerer answerer({Answerer::editor([&](SetEditor* editor) {
            prefill << editor->windowTitle() << editor->name_field()->text() << editor->time_field()->text()
                    << editor->retention_days_field()->text();
            for (int day : {1, 3, 5, 6}) editor->day_box(day)->setChecked(false);  // Mon, Wed, Fri stay
            editor->time_field()->setText("21:30");
            editor->retention_days_field()->setText("90");
            editor->retention_versions_field()->setText("12");
        })});
        click_and_settle(*app, page->card(id)->edit, answerer, 1);
    }
    QCOMPARE(prefill, (QStringList{"Edit backup set", "Daily docs", "02:00", "30"}));
    const ordered_json changed = saved_set(sandbox, id);
    QCOMPARE(changed.value("schedule", ""), std::string("days:mon,wed,fri:21:30"));
    QVERIFY(changed["retention_days"] == 90);
    QVERIFY(changed["retention_max_versions"] == 12);
    QVERIFY(changed.contains("last_success_at"));         // the run's record survives the edit
    QVERIFY(sets_page(*app) && sets_page(*app) != page);  // rebuilt from the stored record
    page = sets_page(*app);
    card = page->card(id);
    QVERIFY(card);
    QCOMPARE(card->schedule->text(), QString("Mon, Wed, Fri at 21:30"));
    QCOMPARE(card->retention->text(), QString::fromUtf8("90 days retention · last 12 versions"));
    QVERIFY2(card->status->text().startsWith(PROTECTED + "\n"), qPrintable(card->status->text()));
    QVERIFY(wait_until([&] { return card_texts_whole(*sets_page(*app)->card(id)); }));

    // "Pause auto", then "Resume auto".
    {
        Answerer answerer;
        click_and_settle(*app, page->card(id)->pause, answerer, 0);
        QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app) != page; }));
        page = sets_page(*app);
        QCOMPARE(saved_set(sandbox, id).value("schedule_enabled", true), false);
        QCOMPARE(page->card(id)->pause->text(), QString("Resume auto"));
        QVERIFY2(page->card(id)->status->text().startsWith("Automatic runs paused\n"),
                 qPrintable(page->card(id)->status->text()));
        click_and_settle(*app, page->card(id)->pause, answerer, 0);
        QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app) != page; }));
        page = sets_page(*app);
        QCOMPARE(saved_set(sandbox, id).value("schedule_enabled", false), true);
        QCOMPARE(page->card(id)->pause->text(), QString("Pause auto"));
        QVERIFY(answerer.seen.isEmpty());
    }

    // "Remove set" with Yes: the record stays in config.json, marked removed, and the page is empty again.
    {
        Answerer answerer({Answerer::press_button(QMessageBox::Yes)});
        click_and_settle(*app, page->card(id)->remove, answerer, 1);
        QCOMPARE(answerer.seen,
                 QStringList{"Remove backup schedule? | Remove Daily docs and its schedule?\n\nExisting local files, "
                             "cloud restore points and saved encryption passwords will be kept. This does not free "
                             "cloud storage quota."});
    }
    QCOMPARE(saved_set(sandbox, id).value("deleted", false), true);
    QVERIFY(app->active_jobs().empty());
    QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app)->empty_card(); }));
    QVERIFY(sets_page(*app)->cards().empty());
}

void SetsFlowTest::an_encrypted_cloud_set_is_made_run_and_purged() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.start_proxy();
    sandbox.write_config();
    const std::string owner = sandbox.sign_in()["id"];
    auto app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings(false));
    QVERIFY(wait_until(
        [&] { return app->main_window() && app->connection().account() && !app->connection().is_offline_account(); }));
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    const auto source = source_folder(sandbox, "cloud-docs");

    QVERIFY(open_sets(*app));
    {
        Answerer answerer({Answerer::editor([&](SetEditor* editor) {
            editor->name_field()->setText("Cloud docs");
            QCOMPARE(editor->destination_choice()->currentText(), QString("Halvane cloud"));
            QVERIFY(editor->encrypt_check()->isChecked());
            folder_answers = {q(source.string())};
            editor->add_folder();
            editor->password_field()->setText(PASSWORD);
            editor->confirmation_field()->setText(PASSWORD);
            // No volume snapshots on this machine: "auto" would end the run with a warning.
            editor->snapshot_choice()->setCurrentText("Checked file capture only");
        })});
        click_and_settle(*app, sets_page(*app)->new_button(), answerer, 1);
        QCOMPARE(answerer.seen, QStringList{"editor | New backup set"});
    }
    const ordered_json made = active_named(*app, "Cloud docs");
    QVERIFY(made.is_object());
    const std::string id = made.value("id", "");
    QCOMPARE(made.value("owner_id", ""), owner);
    QCOMPARE(made.value("encryption_mode", ""), std::string("client"));
    QCOMPARE(app->config().encryption_password(id).value_or(""), PASSWORD.toStdString());
    QCOMPARE(sandbox.proxy->accepted("POST", "/api/v1/backup-sets").size(), std::size_t(1));

    SetsPage* page = sets_page(*app);
    QVERIFY(page && page->card(id));
    QCOMPARE(page->card(id)->summary->text(),
             QString::fromUtf8("Halvane cloud  ·  1 source  ·  Client-side encrypted"));
    QVERIFY(page->card(id)->purge);
    QVERIFY(wait_until([&] { return card_texts_whole(*sets_page(*app)->card(id)); }));

    // "Run now" uploads with the saved password, no question asked; the card reads protected, without reasons.
    {
        Answerer answerer;
        sandbox.proxy->clear();
        run_now(*app, id, answerer);
    }
    QVERIFY(!sandbox.proxy->accepted("PUT", "/chunks/").empty());
    QCOMPARE(sandbox.proxy->accepted("POST", "/commit").size(), std::size_t(1));
    const ordered_json history = app->config().setting("history");
    QVERIFY(history.is_array() && !history.empty());
    QVERIFY2(history[0].value("status", "") == "complete", history[0].dump().c_str());
    QCOMPARE(history[0].value("job_id", ""), id);
    page = open_sets(*app);
    QVERIFY(page && page->card(id));
    const QString status = page->card(id)->status->text();
    QVERIFY2(status.startsWith(PROTECTED + "\n") && status.count('\n') == 1, qPrintable(status));
    QVERIFY(page->card(id)->status->styleSheet().contains(desktop::COLORS.muted));

    // "Delete cloud data…": "delete", " DELETE" and cancel do nothing; "DELETE" removes it on the service.
    sandbox.proxy->clear();
    const QString question =
        "Permanently delete cloud backups | Delete ALL cloud backups for Cloud docs and stop its schedule?\nOther "
        "sets and local source files are kept. This cannot be undone.\n\nType DELETE to confirm:";
    Answerer answerer({Answerer::type("delete"), Answerer::type(" DELETE"), Answerer::close(), Answerer::type("DELETE"),
                       Answerer::press_button(QMessageBox::Ok)});
    for (int attempt = 1; attempt <= 3; ++attempt) {
        click_and_settle(*app, sets_page(*app)->card(id)->purge, answerer, attempt);
        QCOMPARE(answerer.seen.value(attempt - 1), question);
        QVERIFY(app->active_job(id));
    }
    QVERIFY(sandbox.proxy->accepted("DELETE", "/api/v1/backup-sets/").empty());
    click_and_settle(*app, sets_page(*app)->card(id)->purge, answerer, 4);
    const std::string path = "/api/v1/backup-sets/" + id + "/cloud-data";
    QCOMPARE(sandbox.proxy->accepted("DELETE", "/api/v1/backup-sets/"), std::vector<std::string>{path});
    QVERIFY(!app->active_job(id));
    QCOMPARE(saved_set(sandbox, id).value("deleted", false), true);
    QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app)->empty_card(); }));
}

void SetsFlowTest::a_rebuilt_page_keeps_the_card_acted_on_in_view() {
    DesktopSandbox sandbox;
    std::vector<ordered_json> sets;
    for (int i = 0; i < 8; ++i) {
        const std::string id = "set-" + std::to_string(i);
        sets.push_back(ordered_json{{"id", id},
                                    {"owner_id", OWNER},
                                    {"name", "Folder " + std::to_string(i)},
                                    {"destination", "local"},
                                    {"kind", "files"},
                                    {"sources", {(sandbox.dir / id).string()}},
                                    {"local_target", (sandbox.dir / "drive").string()},
                                    {"schedule", "days:mon,tue,wed,thu,fri,sat,sun:02:00"}});
    }
    sandbox.write_config(ordered_json{{"account_id", OWNER}, {"device_id", "device-flow"}, {"jobs", sets}});
    sandbox.store_token("saved-token");
    auto app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings(false));
    QVERIFY(wait_until([&] { return app->connection().is_offline_account() && app->main_window(); }));
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    SetsPage* page = open_sets(*app);
    QVERIFY(page && page->cards().size() == 8);
    QScrollBar* bar = page->scroll_area()->verticalScrollBar();
    QVERIFY(wait_until([&] { return bar->maximum() > 0; }));
    // Every card's texts keep their lines while the list is taller than the canvas.
    for (const SetsPage::Card& card : page->cards())
        QVERIFY2(wait_until([&] { return card_texts_whole(card); }), card.set_id.c_str());
    bar->triggerAction(QAbstractSlider::SliderToMaximum);  // down to the last card, as a user scrolls
    const int bottom = bar->value();
    QVERIFY(bottom > 0);

    // "Pause auto" on the last card rebuilds the page, which stays where it was, the card in view.
    {
        Answerer answerer;
        click_and_settle(*app, page->card("set-7")->pause, answerer, 0);
        QVERIFY(wait_until([&] { return sets_page(*app) && sets_page(*app) != page; }));
        page = sets_page(*app);
        QCOMPARE(page->card("set-7")->pause->text(), QString("Resume auto"));
        bar = page->scroll_area()->verticalScrollBar();
        QVERIFY2(wait_until([&] { return bar->value() == bottom; }), qPrintable(QString::number(bar->value())));
        QVERIFY(!page->card("set-7")->pause->visibleRegion().isEmpty());

        // A visit from another page starts at the top.
        app->main_window()->nav_button("overview")->click();
        page = open_sets(*app);
        QVERIFY(page);
        QVERIFY(wait_until([&] { return page->scroll_area()->verticalScrollBar()->maximum() > 0; }));
        QCOMPARE(page->scroll_area()->verticalScrollBar()->value(), 0);
        QVERIFY(answerer.seen.isEmpty());
    }

    // A set made from the top of the list: its card, the last one, comes into view whole.
    const auto source = source_folder(sandbox, "ninth");
    {
        Answerer made({Answerer::editor([&](SetEditor* editor) {
            editor->name_field()->setText("Folder 8");
            editor->destination_choice()->setCurrentText("Local folder");
            folder_answers = {q(source.string()), q((sandbox.dir / "drive").string())};
            editor->add_folder();
            editor->browse_local_target();
        })});
        click_and_settle(*app, page->new_button(), made, 1);
        QCOMPARE(made.seen, QStringList{"editor | New backup set"});
    }
    const std::string id = active_named(*app, "Folder 8").value("id", "");
    page = sets_page(*app);
    QVERIFY(page && page->cards().size() == 9 && page->cards().back().set_id == id);
    QWidget* frame = page->card(id)->frame;
    QWidget* viewport = page->scroll_area()->viewport();
    const auto whole_in_view = [&] {
        const QRect shown(frame->mapTo(viewport, QPoint(0, 0)), frame->size());
        return viewport->rect().contains(shown);
    };
    QVERIFY(wait_until(whole_in_view));
    QVERIFY(page->scroll_area()->verticalScrollBar()->value() > 0);
}

QTEST_MAIN(SetsFlowTest)
#include "sets_flow_test.moc"
