// The screenshot tour: drives a real desktop client against a running reference server through its first
// screens (loading, sign-in, sign-in after an expired session, a real sign-in, the overview, a local backup while
// it runs and after it) and saves the main window of each as a PNG. scripts/screenshots runs it on a private X server
// with a notification-area host and a throw-away keyring; the account's password comes on standard input.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capture/crypto.h"
#include "core/shell/backup_set.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "desktop/local_recovery.h"
#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/overview_page.h"
#include "desktop/restore_page.h"
#include "desktop/set_editor.h"
#include "desktop/sets_page.h"
#include "desktop/settings_page.h"
#include "util/ids.h"

using namespace std::chrono_literals;
using halvane::ordered_json;
using halvane::desktop::HalvaneApp;

namespace {

struct Options {
    std::string server;
    std::string email;
    std::string password;
    std::filesystem::path out;
    std::filesystem::path work;  // generated source files and the backup destination
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--server")
            options.server = value;
        else if (key == "--email")
            options.email = value;
        else if (key == "--out")
            options.out = value;
        else if (key == "--work")
            options.work = value;
        else
            throw std::runtime_error("Unknown option " + key + ".");
    }
    if (options.server.empty() || options.email.empty() || options.out.empty() || options.work.empty())
        throw std::runtime_error(
            "Usage: screenshot_tour --server ORIGIN --email EMAIL --out DIR --work DIR "
            "(the password on standard input).");
    std::getline(std::cin, options.password);
    if (options.password.empty()) throw std::runtime_error("The account's password must come on standard input.");
    return options;
}

// Processes events until `condition` holds; throws with `what` (and what `state` tells) when it does not within
// `limit`.
void wait_for(const std::function<bool()>& condition, const std::string& what, std::chrono::milliseconds limit = 30s,
              const std::function<std::string()>& state = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("Timed out waiting for " + what + "." + (state ? " " + state() : ""));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Lets layouts settle and everything repaint before a picture is taken.
void settle(std::chrono::milliseconds time = 400ms) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void save(const QPixmap& picture, const Options& options, const std::string& name) {
    const std::filesystem::path path = options.out / name;
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG"))
        throw std::runtime_error("Could not save " + path.string() + ".");
    std::cout << "saved " << path.string() << std::endl;
}

// The window as it is painted (grab paints it afresh), after `time` for layouts to settle.
void shoot_window(HalvaneApp& app, const Options& options, const std::string& name,
                  std::chrono::milliseconds time = 400ms) {
    settle(time);
    save(app.window()->grab(), options, name);
}

// Deterministic bytes that do not compress, so the backup has real work to do.
void write_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::uint64_t count = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
    if (!out) throw std::runtime_error("Could not write " + path.string() + ".");
}

// A documents folder of about 320 MB: photos, a few large project files, many small office files.
std::filesystem::path make_documents(const std::filesystem::path& work) {
    const std::filesystem::path root = work / "Documents";
    std::uint64_t seed = 1;
    for (int i = 1; i <= 110; ++i)
        write_file(root / "Photos" / "2024" / ("IMG_" + std::to_string(4100 + i) + ".jpg"),
                   (1800 + (i * 37) % 900) * 1024ULL, seed++);
    for (const char* name : {"Brochure.psd", "Site survey.mp4", "Floor plan.dwg", "Archive 2023.zip"})
        write_file(root / "Projects" / name, 24ULL << 20, seed++);
    for (int i = 1; i <= 240; ++i)
        write_file(root / "Invoices" / ("Invoice " + std::to_string(2024000 + i) + ".pdf"), (40 + i % 90) * 1024ULL,
                   seed++);
    return root;
}

// Checks `form` with the rules the editor uses, then stores the set it makes (with a fresh salt when it encrypts).
ordered_json store_form(HalvaneApp& app, halvane::SetForm form) {
    const std::vector<halvane::BackupSet> sets = app.config().sets().all();
    halvane::SetContext context;
    context.sets = &sets;
    if (const auto failure = halvane::validate_set_form(form, context))
        throw std::runtime_error(failure->title + ": " + failure->message);
    const halvane::SetIdentity identity{halvane::uuid4(), app.connection().current_owner(), form.name};
    const bool encrypted = form.encrypt;
    const halvane::BackupSet record = halvane::build_set_record(
        form, context, identity, [encrypted] { return encrypted ? halvane::new_salt() : std::string(); });
    app.config().sets().add(record);
    app.config().save();
    return record.to_json();
}

// A local backup set as the set editor stores it, owned by the signed-in account.
ordered_json add_local_set(HalvaneApp& app, const std::filesystem::path& source, const std::filesystem::path& target) {
    halvane::SetForm form;
    form.name = "Documents";
    form.destination = "local";
    form.sources = {source.string()};
    form.local_target = target.string();
    form.snapshot_mode = "off";  // no volume snapshots on this platform; per-file capture is the honest choice
    form.encrypt = false;
    form.time = "21:30";
    return store_form(app, form);
}

// A message box over its window, as the user sees it: the window dimmed a little, the box drawn over it.
QPixmap with_dialog(const QPixmap& under, QWidget* dialog) {
    QPixmap picture = under;
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(21, 40, 66, 60));
    const QPixmap box = dialog->grab();
    painter.drawPixmap((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 3, box);
    painter.end();
    return picture;
}

// ---- The set editor and the Settings page (pictures 20-29) ----------------------------------------------------

void tour_set_editor(HalvaneApp& app, const Options& options) {
    using halvane::desktop::SetEditor;
    const std::filesystem::path documents = options.work / "Documents";
    const std::filesystem::path drive = options.work / "Backup drive";
    std::vector<QString> answers;
    SetEditor::Pickers pickers;
    pickers.folder = [&answers](QWidget*, const QString&) {
        if (answers.empty()) return QString();
        const QString answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };

    {
        // A new local file set, filled in as a user would before pressing "Create backup set".
        SetEditor editor(app, std::nullopt, app.window());
        editor.pickers = pickers;
        editor.move(0, 0);
        editor.show();
        editor.name_field()->setText("Documents and photos");
        editor.destination_choice()->setCurrentText("Local folder");
        answers = {QString::fromStdString((documents / "Photos").string()),
                   QString::fromStdString((documents / "Invoices").string())};
        editor.add_folder();
        editor.add_folder();
        answers = {QString::fromStdString(drive.string())};
        editor.browse_local_target();
        settle();
        save(editor.grab(), options, "20-set-editor-new-file-set.png");

        // The same form with the destination left out: the warning the save shows, over the editor.
        editor.local_target_field()->clear();
        QTimer::singleShot(600ms, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog || dialog == &editor) return;
            save(with_dialog(editor.grab(), dialog), options, "22-set-editor-validation-error.png");
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) box->button(QMessageBox::Ok)->click();
        });
        editor.save();
        editor.reject();
    }
    {
        // A new image set of one volume, uploaded to the cloud.
        SetEditor editor(app, std::nullopt, app.window());
        editor.pickers = pickers;
        editor.move(0, 0);
        editor.show();
        editor.name_field()->setText("Data volume image");
        editor.kind_choice()->setCurrentText("Disk image");
        editor.image_scope_choice()->setCurrentText("Selected volume");
        editor.volume_field()->setText("D:");
        editor.disk_target_field()->setText("E:\\");
        settle();
        save(editor.grab(), options, "21-set-editor-image-set.png");
        editor.reject();
    }

    app.navigate("settings");
    wait_for([&] { return qobject_cast<halvane::desktop::SettingsPage*>(app.main_window()->page()) != nullptr; },
             "the Settings page");
    shoot_window(app, options, "23-settings-page.png");
}

// ---- Local recovery (pictures 40-49) ---------------------------------------------------------------------------

// The recovery window over the set that the tour backed up: a point opened two levels deep with a file chosen,
// then a verification of the whole point, its result box, and the main window that ran it.
void local_recovery_pictures(HalvaneApp& app, const Options& options) {
    using halvane::desktop::LocalRestoreBrowser;
    app.local_recovery_dialog();
    const auto windows = app.window()->findChildren<LocalRestoreBrowser*>();
    if (windows.isEmpty()) throw std::runtime_error("The local recovery window did not open.");
    LocalRestoreBrowser* browser = windows.last();
    browser->move(40, 30);
    const auto listed = [&](const std::string& path) {
        wait_for([&] { return browser->idle() && browser->item_at(path); }, "the recovery window to list " + path, 30s,
                 [&] { return "Its note reads \"" + browser->note()->text().toStdString() + "\"."; });
        return browser->item_at(path);
    };
    listed("Photos")->setExpanded(true);
    listed("Photos/2024");
    listed("Projects")->setExpanded(true);
    QTreeWidgetItem* chosen = listed("Projects/Site survey.mp4");
    chosen->setSelected(true);
    browser->tree()->setCurrentItem(chosen);
    settle();
    save(browser->grab(), options, "40-local-recovery-point-expanded.png");

    browser->tree()->clearSelection();  // nothing selected: the whole point is verified
    bool answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (answered || !box || !box->isVisible()) return;
        answered = true;
        poll.stop();
        settle();
        save(with_dialog(browser->grab(), box), options, "41-local-recovery-verification-result.png");
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(50);
    browser->verify();
    wait_for([&] { return answered && !app.running_job(); }, "the verification to end", 300s,
             [&] { return "The activity panel reads \"" + app.runs().activity().title + "\"."; });
    wait_for([&] { return browser->note()->text().startsWith("Recovery operation finished."); },
             "the window's closing note");
    if (app.runs().activity().title != "Verification complete")
        throw std::runtime_error("The verification did not pass: " + app.runs().activity().text);
    shoot_window(app, options, "42-local-verification-complete.png");
    browser->close();
}

// An encrypted cloud set of a small finance folder, made on the service as the set editor makes it, with its
// password saved for automatic runs; it runs every weekday evening and keeps 90 days.
ordered_json add_cloud_set(HalvaneApp& app, const std::filesystem::path& work) {
    const std::filesystem::path source = work / "Finance";
    std::uint64_t seed = 500;
    for (const char* name : {"Accounts 2025.xlsx", "Tax return 2025.pdf", "Payroll.csv", "Budget 2026.xlsx"})
        write_file(source / name, 900ULL * 1024, seed++);
    halvane::SetForm form;
    form.name = "Finance";
    form.destination = "cloud";
    form.sources = {source.string()};
    form.snapshot_mode = "off";
    form.encrypt = true;
    form.password = form.confirmation = "correct horse battery staple";
    form.days = {"mon", "tue", "wed", "thu", "fri"};
    form.time = "19:00";
    form.retention_days = "90";
    const ordered_json record = store_form(app, form);
    std::string id = record["id"].get<std::string>();
    app.ensure_cloud_set(id, form.password);
    return app.active_job(id)->to_json();
}

// The Backup sets page (10–19): empty, then with the local set of the tour and an encrypted cloud set, and the
// typed confirmation that deleting the cloud set's data asks for.
void sets_page_tour(HalvaneApp& app, const Options& options, const ordered_json& local) {
    const std::string local_id = local["id"].get<std::string>();
    const auto sets_page = [&] {
        return app.main_window() ? qobject_cast<halvane::desktop::SetsPage*>(app.main_window()->page()) : nullptr;
    };

    // A first start has no set yet: the tour's set is set aside for one picture and then put back as it was.
    app.config().sets().update(local_id, [](halvane::BackupSet& set) { set.put_back("deleted", true); });
    app.navigate("jobs");
    wait_for([&] { return sets_page() && sets_page()->empty_card(); }, "the empty Backup sets page");
    shoot_window(app, options, "10-sets-page-empty.png");
    app.config().sets().update(local_id, [](halvane::BackupSet& set) { set.put_back("deleted", std::nullopt); });
    app.config().save();

    const ordered_json cloud = add_cloud_set(app, options.work);
    const std::string cloud_id = cloud["id"].get<std::string>();
    app.navigate("overview");
    app.runs().start_job(cloud_id);
    wait_for([&] { return !app.running_job() && app.runs().activity().title == "Backup complete: Finance"; },
             "the cloud backup to end", 300s,
             [&] { return "The activity panel reads \"" + app.runs().activity().title + "\"."; });
    app.navigate("jobs");
    wait_for([&] { return sets_page() && sets_page()->cards().size() == 2; }, "the two set cards");
    shoot_window(app, options, "11-sets-page-with-sets.png");

    // The typed confirmation over the page, taken and then cancelled, so nothing is deleted.
    QTimer::singleShot(600ms, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        if (auto* input = dialog->findChild<QLineEdit*>()) input->setText("DELETE");
        settle(200ms);
        QPixmap picture = app.window()->grab();
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(21, 40, 66, 60));
        // This X server has no window manager: the dialog's title bar is drawn over it as Windows would.
        const QPixmap box = dialog->grab();
        const int bar = 32;
        const QPoint at((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 3);
        const QRect title(at.x(), at.y() - bar, box.width(), bar);
        painter.fillRect(title, QColor(halvane::desktop::COLORS.panel2));
        painter.setPen(QColor(halvane::desktop::COLORS.text));
        painter.setFont(halvane::desktop::ui_font(halvane::desktop::Face::semibold, 9));
        painter.drawText(title.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, dialog->windowTitle());
        painter.drawPixmap(at, box);
        painter.setPen(QColor(halvane::desktop::COLORS.line));
        painter.drawRect(QRect(title.topLeft(), QSize(box.width(), bar + box.height())).adjusted(0, 0, -1, -1));
        painter.end();
        save(picture, options, "12-sets-page-delete-cloud-data.png");
        if (auto* box_dialog = qobject_cast<QDialog*>(dialog)) box_dialog->reject();
    });
    app.set_editing().delete_job(cloud_id, true);
    if (!app.active_job(cloud_id)) throw std::runtime_error("The cancelled confirmation deleted the cloud set.");
    app.navigate("overview");
}

// ---- Cloud restore: the History page and the Restore page (pictures 30–39) ----------------------------------

// A cloud set as the client stores it before its first run, owned by the signed-in account.
ordered_json add_plain_cloud_set(HalvaneApp& app, const std::string& name, const std::filesystem::path& source) {
    const ordered_json record{{"id", halvane::uuid4()},
                              {"owner_id", app.connection().current_owner()},
                              {"name", name},
                              {"destination", "cloud"},
                              {"kind", "files"},
                              {"encryption_mode", "none"},
                              {"sources", {source.string()}},
                              {"snapshot_mode", "off"},
                              {"schedule", "manual"}};
    app.config().sets().add(halvane::BackupSet(record));
    app.config().save();
    return record;
}

// Runs the set with this name as "Run now" does and waits for its end; closes the report window it may open.
void run_set_named(HalvaneApp& app, const std::string& name) {
    for (const halvane::BackupSet& set : app.active_jobs())
        if (set.name() == name) app.runs().start_job(set.id());
    wait_for([&] { return app.running_job(); }, "the cloud backup of " + name + " to start", 30s);
    wait_for([&] { return !app.running_job(); }, "the cloud backup of " + name + " to end", 600s);
    settle(200ms);
    if (app.report_window()) app.report_window()->close();
}

// The main window with `window` drawn over it where it would stand.
QPixmap with_window_over(HalvaneApp& app, QWidget& window) {
    QPixmap picture = app.window()->grab();
    QPainter painter(&picture);
    const QPixmap over = window.grab();
    painter.fillRect(picture.rect(), QColor(21, 40, 66, 40));
    const QPoint corner((picture.width() - over.width()) / 2, (picture.height() - over.height()) / 3);
    painter.drawPixmap(corner, over);
    painter.setPen(QColor(halvane::desktop::COLORS.muted));  // this X server has no window manager to frame it
    painter.drawRect(QRect(corner, over.size()).adjusted(-1, -1, 0, 0));
    return picture;
}

void cloud_restore_tour(HalvaneApp& app, const Options& options) {
    const std::filesystem::path clients = options.work / "Client files";
    std::uint64_t seed = 500;
    for (const char* client : {"M\xc3\xbcller GmbH", "Nordlicht Caf\xc3\xa9", "S\xc3\xb8rensen & Co"}) {
        for (const char* year : {"2025", "2026"}) {
            const std::filesystem::path folder = clients / client / year;
            write_file(folder / "Offer.pdf", 180 * 1024ULL, seed++);
            write_file(folder / "Contract signed.pdf", 420 * 1024ULL, seed++);
            write_file(folder / "Site photos.zip", 14ULL << 20, seed++);
        }
    }
    write_file(clients / "Templates" / "Letterhead.docx", 60 * 1024ULL, seed++);
    const std::filesystem::path accounts = options.work / "Accounts";
    write_file(accounts / "Year end 2026.xlsx", 90 * 1024ULL, seed++);
    write_file(accounts / "ledger.fdb", 300 * 1024ULL, seed++);  // no export tool here: skipped, a partial run
    add_plain_cloud_set(app, "Client files", clients);
    add_plain_cloud_set(app, "Accounts", accounts);
    run_set_named(app, "Client files");
    run_set_named(app, "Accounts");

    // History: the cloud sessions, a partial run's report, this device's log.
    app.navigate("history");
    auto* history = qobject_cast<halvane::desktop::HistoryPage*>(app.main_window()->page());
    wait_for([&] { return history && !history->cloud_loading(); }, "the cloud history");
    shoot_window(app, options, "30-history-cloud.png");
    QTreeWidget* cloud = history->cloud_table();
    for (int i = 0; i < cloud->topLevelItemCount(); ++i)
        if (cloud->topLevelItem(i)->text(2) == "Partial") cloud->topLevelItem(i)->setSelected(true);
    history->view_report(cloud);
    wait_for([&] { return app.report_window() != nullptr; }, "the report window");
    settle();
    save(with_window_over(app, *app.report_window()), options, "31-history-partial-report.png");
    app.report_window()->close();
    history->tabs()->setCurrentIndex(1);
    shoot_window(app, options, "32-history-device-log.png");

    // Restore: the complete run opened two levels down, then a search.
    app.navigate("restore");
    auto* restore = qobject_cast<halvane::desktop::RestoreBrowser*>(app.main_window()->page());
    wait_for([&] { return restore && restore->idle() && !restore->session_id().empty(); }, "the Restore page");
    for (int i = 0; i < restore->points_box()->count(); ++i)
        if (restore->points_box()->itemText(i).contains("Client files")) {
            restore->points_box()->setCurrentIndex(i);
            restore->load_point();
        }
    wait_for([&] { return restore->idle(); }, "the run's top folder");
    for (const char* path : {"M\xc3\xbcller GmbH/", "M\xc3\xbcller GmbH/2026/"}) {
        QTreeWidgetItem* folder = restore->item_for_path(path);
        if (!folder) throw std::runtime_error(std::string("The Restore page shows no folder ") + path + ".");
        restore->activate(folder);
        wait_for([&] { return restore->idle(); }, std::string("the folder ") + path);
    }
    if (QTreeWidgetItem* file = restore->item_for_path("M\xc3\xbcller GmbH/2026/Contract signed.pdf"))
        file->setSelected(true);
    shoot_window(app, options, "33-restore-expanded.png");
    restore->search_box()->setText("Offer");
    restore->search_files();
    wait_for([&] { return restore->idle(); }, "the search");
    shoot_window(app, options, "34-restore-search.png");

    // A cloud restore of the whole run while it runs: the folder picker, the question and the final message
    // are answered as a user would.
    restore->load_files(restore->session_id());
    wait_for([&] { return restore->idle(); }, "the run's top folder");
    const std::filesystem::path into = options.work / "Restored";
    std::filesystem::create_directories(into);
    QTimer answers;
    QObject::connect(&answers, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (auto* picker = qobject_cast<QFileDialog*>(dialog)) {
            picker->setDirectory(QString::fromStdString(into.string()));
            static_cast<QDialog*>(picker)->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            if (box->text().startsWith("Restore ") && box->button(QMessageBox::Yes))
                box->button(QMessageBox::Yes)->click();
            else if (box->windowTitle() == "Restore complete" && box->button(QMessageBox::Ok))
                box->button(QMessageBox::Ok)->click();
        }
    });
    answers.start(50);
    // The bar follows the file being restored: the picture is taken on the first change of the activity that
    // shows one of the large files midway, from the signal itself, since the restore runs for a few seconds only.
    bool shot = false;
    const QMetaObject::Connection midway = QObject::connect(&app, &HalvaneApp::activity_changed, [&] {
        const double progress = app.runs().activity().progress;
        if (shot || !app.running_job() || !app.overview_page() || progress < 0.2 || progress > 0.8) return;
        shot = true;
        app.overview_page()->show_activity();  // the page was built after this connection, so it hears it later
        save(app.window()->grab(), options, "35-cloud-restore-running.png");
    });
    restore->restore_all();
    wait_for([&] { return shot || (!app.running_job() && app.runs().activity().title == "Restore complete"); },
             "the cloud restore to get going", 120s);
    QObject::disconnect(midway);
    if (!shot) throw std::runtime_error("The cloud restore ended before a file was seen midway.");
    wait_for([&] { return !app.running_job(); }, "the cloud restore to end", 600s);
    wait_for([&] { return QApplication::activeModalWidget() == nullptr; }, "the restore's message to close");
    answers.stop();
    app.navigate("overview");
    wait_for([&] { return app.overview_page() != nullptr; }, "the overview");
}

void tour(HalvaneApp& app, const Options& options) {
    app.window()->move(0, 0);
    wait_for([&] { return app.login_screen() != nullptr; }, "the sign-in screen");

    app.show_loading("Connecting securely to Halvane\xe2\x80\xa6");
    shoot_window(app, options, "01-loading.png");

    app.show_login();
    wait_for([&] { return app.login_screen() != nullptr; }, "the sign-in screen");
    shoot_window(app, options, "02-sign-in.png");

    // What a user finds after the service stopped accepting the saved sign-in: the reason in the red box. (A
    // refused password goes to a dialog, which this X server, having no window manager, shows without a frame.)
    app.show_login("Your session expired. Sign in again to resume scheduled backups.");
    wait_for([&] { return app.login_screen() && app.login_screen()->error_label(); }, "the sign-in error");
    shoot_window(app, options, "03-sign-in-error.png");

    app.login_screen()->set_email(QString::fromStdString(options.email));
    app.login_screen()->set_password(QString::fromStdString(options.password));
    app.login_screen()->login();
    wait_for([&] { return app.main_window() && app.main_window()->account_label()->text().contains("@"); },
             "the main window");

    const std::filesystem::path source = make_documents(options.work);
    std::filesystem::create_directories(options.work / "Backup drive");  // the drive is plugged in
    const ordered_json set = add_local_set(app, source, options.work / "Backup drive");
    app.navigate("overview");
    wait_for([&] { return app.overview_page() != nullptr; }, "the overview");
    shoot_window(app, options, "04-overview.png");

    app.runs().start_job(set["id"].get<std::string>());
    const auto bar = [&] { return app.overview_page() ? app.overview_page()->activity_progress()->value() : -1; };
    const auto activity = [&] {
        return "The activity panel reads \"" + app.runs().activity().title + "\", \"" + app.runs().activity().text +
               "\", bar at " + std::to_string(bar()) + ".";
    };
    // The picture is taken as soon as the bar shows real progress: the run lasts only a few seconds.
    wait_for([&] { return app.running_job() && bar() >= 20; }, "the backup to get going", 120s, activity);
    shoot_window(app, options, "05-backup-running.png", 50ms);
    wait_for([&] { return !app.running_job(); }, "the backup to end", 600s, activity);
    wait_for(
        [&] {
            return app.overview_page() && app.overview_page()->activity_title()->text() == "Backup complete: Documents";
        },
        "\"Backup complete: Documents\"", 30s, activity);
    shoot_window(app, options, "06-backup-complete.png");

    local_recovery_pictures(app, options);
    sets_page_tour(app, options, set);
    cloud_restore_tour(app, options);

    // The exit question over the window, as a themed dialog; answered "No", so the tour ends normally.
    QTimer::singleShot(600ms, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        const QPixmap under = app.window()->grab();
        QPixmap picture = under;
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(21, 40, 66, 60));
        const QPixmap box = dialog->grab();
        painter.drawPixmap((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 3, box);
        painter.end();
        save(picture, options, "07-exit-question.png");
        if (auto* question = qobject_cast<QMessageBox*>(dialog)) question->button(QMessageBox::No)->click();
    });
    app.exit_app();

    tour_set_editor(app, options);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Halvane Backup");
    try {
        const Options options = parse(argc, argv);
        std::filesystem::create_directories(options.out);
        {
            // A configuration of its own that points at the server; APPDATA was set by the caller.
            halvane::ClientConfig config;
            config.put("server_url", options.server);
            config.save();
        }
        halvane::desktop::AppOptions app_options;
        app_options.keyring_service = "Halvane Screenshots " + halvane::uuid4();
        // The tour starts its one backup itself; a scheduler tick in between would only get in the way.
        app_options.timings.scheduler_interval = std::chrono::hours(1);
        // A dialog nobody expected would wait forever: give up, naming it, rather than hang the script.
        QTimer::singleShot(10min, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            std::cerr << "screenshot_tour: the tour did not end within ten minutes"
                      << (box ? "; a dialog says: " + box->text().toStdString() : std::string(".")) << std::endl;
            std::_Exit(1);
        });
        auto app = std::make_unique<HalvaneApp>(false, nullptr, std::nullopt, app_options);
        try {
            tour(*app, options);
        } catch (...) {
            app->config().clear_token();
            throw;
        }
        app->config().clear_token();
        app.reset();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "screenshot_tour: " << error.what() << std::endl;
        return 1;
    }
}
