// The local recovery window on set folders written by real local backups of the client: opening a set folder,
// browsing a point folder by folder with paged folders, verification (whole and after a damaged blob), restore
// of a selection into a new folder, the refused existing destination, and cancel and pause of a restore as the
// application's operation.
#include "desktop/local_recovery.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <deque>
#include <fstream>

#include "core/catalog/local_catalog.h"
#include "core/shell/backup_set.h"
#include "desktop/support/desktop_support.h"
#include "desktop/ui/ui_theme.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HalvaneApp;
using desktop::LocalRestoreBrowser;
namespace fs = std::filesystem;

namespace {

// The sandbox signs in offline under this account id, and the history entries of recovery
// operations are checked to carry it as their owner_id.
constexpr const char* OWNER = "account-recovery";
// The window labels a set with its name and the last eight characters of its id, so this id has to
// end in the "ery-docs" that the first test looks for.
constexpr const char* SET_ID = "set-0000-recovery-docs";
// Stands alone as the note of a dated point and as the tail of the mirror's note, which puts its
// own warning in front of it.
const QString POINT_NOTE =
    "Open a folder to load it. Restore keeps original relative paths, empty folders and modification dates. ACLs, "
    "ownership and alternate data streams are not restored.";
const QString FINISHED_NOTE =
    "Recovery operation finished. See History for the result; your original backup was not changed.";
// Expected in two places when a second operation is refused: in the window's note, and after the
// title "Operation in progress" in the message shown to the user.
const QString BUSY_TEXT = "Another operation started. Finish or cancel it first.";
// Compared exactly when the parent destination is chosen, and used the other way round for a
// folder that cannot be opened, whose note must be some different text.
const QString NO_POINTS =
    "No restore points found here. Choose the individual set directory, not the parent destination drive.";

using Files = std::vector<std::pair<std::string, std::string>>;

// fromStdString reads the bytes as UTF-8, so paths and messages with non-ASCII characters compare
// correctly with Qt strings.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The source tree of the set: nested folders, a non-ASCII name, an empty folder and a folder of 205 files.
Files tree_files() {
    // Tests count on this tree: 1 + 2 + 205 = 208 files, and with the empty folder added by
    // Fixture four folders (Docs, Docs/2024, Empty, many). Adding an entry here changes the
    // expected totals and listings.
    Files files{{"top.txt", "top level"},
                {"Docs/report.txt", "quarterly report"},
                {"Docs/2024/notes \xc3\xa9t\xc3\xa9.txt", "summer notes"}};
    // Starting at 1000 keeps every number four digits wide, so sorting by name is also sorting by
    // number: the names run from f1000.txt to f1204.txt, and the 200th entry is f1199.txt.
    for (int i = 0; i < 205; ++i) files.emplace_back("many/f" + std::to_string(1000 + i) + ".txt", std::to_string(i));
    return files;
}

using Answerer = ScriptedUser;

// An offline client with one local file set over `files`, backed up once, so its set folder holds a point.
struct Fixture {
    // Leaves a finished backup on disk before the test body starts. The order matters: the source
    // tree must exist before the job runs, and the set folder's name is asked of the application
    // once it has loaded the set.
    explicit Fixture(const Files& files) {
        source = sandbox.dir / "source";
        for (const auto& [name, content] : files) put_file(source / fs::path(name), content);
        // The tree is described by its files alone, so a folder without files has to be made here.
        // Tests expect it in the listing of the point.
        fs::create_directories(source / "Empty");
        // Source and target are sibling folders in the sandbox, so the backup never takes in its
        // own output. Nothing is encrypted, and the manual schedule leaves the start of the run to
        // the fixture.
        set = ordered_json{{"id", SET_ID},
                           {"owner_id", OWNER},
                           {"name", "Docs"},
                           {"destination", "local"},
                           {"kind", "files"},
                           {"sources", {source.string()}},
                           {"local_target", (sandbox.dir / "target").string()},
                           {"snapshot_mode", "off"},
                           {"encryption_mode", "none"},
                           {"schedule", "manual"}};
        app = sandbox.start_offline(OWNER, "device-recovery", {set});
        // Stays alive until the constructor returns, so it covers the whole backup run and any
        // window that the run may open.
        Answerer answerer;
        app->runs().start_job(SET_ID);
        // start_job returns while the backup is still going on; the point on disk can be relied on
        // only after running_job() has become empty.
        wait_until([&] { return !app->running_job(); }, 60s);
        // The last path element comes from the job itself instead of being spelled out, so the
        // tests follow whatever storage name the client gives the set.
        set_folder = sandbox.dir / "target" / BACKUP_FOLDER / app->active_job(SET_ID)->run_local_storage_name();
        restore_parent = sandbox.dir / "restored";
        // Created empty on purpose: created_folder() takes the first entry it finds here as the
        // result of a restore.
        fs::create_directories(restore_parent);
    }

    // Opens a recovery window and waits until its first point's top folder is listed.
    LocalRestoreBrowser* open() {
        // The dialog becomes a child of the main window, and findChildren lists children in the
        // order they were added, so the last one is the window just opened even if an earlier one
        // is still there.
        app->local_recovery_dialog();
        const auto windows = app->window()->findChildren<LocalRestoreBrowser*>();
        if (windows.isEmpty()) return nullptr;
        LocalRestoreBrowser* browser = windows.last();
        // Replaces the native folder dialog, which a test could not answer. next_pick is read when
        // the window asks, so a test sets it before calling choose() or restore(). The titles are
        // collected to show which question was asked, and how often. The lambda keeps a pointer to
        // this fixture, which must therefore stay where it is.
        browser->set_folder_picker([this](QWidget*, const QString& title) {
            picked_titles << title;
            return std::optional<fs::path>(next_pick);
        });
        settle(browser);
        return browser;
    }
    // Listings arrive asynchronously; rows and notes may be read only after this has returned
    // true. It is static because the image set test uses it without a Fixture.
    static bool settle(LocalRestoreBrowser* browser) {
        return wait_until([&] { return browser->idle(); });
    }
    // Call it after an operation has been started, since it is also true when nothing runs. It
    // tells that the operation ended, not that it succeeded; the tests read that from the note,
    // the messages and the history.
    bool finished() {
        return wait_until([&] { return !app->running_job(); }, 60s);
    }
    // New entries stand at the front of the history, so index 0 is the operation that ended last.
    // With no history the result is a null value, which text_of() turns into an empty string, so
    // the comparison fails instead of throwing.
    ordered_json newest_history() {
        const ordered_json entries = app->config().setting("history");
        return entries.is_array() && !entries.empty() ? entries[0] : ordered_json();
    }

    // Members are destroyed in reverse order, so the application declared further down is gone
    // before the sandbox it works in.
    DesktopSandbox sandbox;
    fs::path source;
    ordered_json set;
    std::unique_ptr<HalvaneApp> app;
    fs::path set_folder;
    fs::path restore_parent;
    fs::path next_pick;
    QStringList picked_titles;
};

// Column 0 holds the name, 1 the size and 2 the type. A null item gives an empty list, so a row
// that is missing where children are expected shows up as a failed comparison and not as a crash.
QStringList child_texts(QTreeWidgetItem* item, int column = 0) {
    QStringList texts;
    for (int i = 0; item && i < item->childCount(); ++i) texts << item->child(i)->text(column);
    return texts;
}

// Anything but a string, including the null of an absent key, becomes "", which keeps a wrong
// record a readable comparison failure.
std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Lists files at any depth by their path relative to the folder; folders are left out, so a tree
// of empty folders gives an empty list.
std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), folder));
    // Directory iteration has no defined order, and the results are compared with fixed lists.
    std::sort(found.begin(), found.end());
    return found;
}

// The one folder a restore created inside `parent`.
fs::path created_folder(const fs::path& parent) {
    // Returns on the first entry, so the answer is meaningful only while the parent holds a single
    // one; an empty parent gives an empty path.
    for (const auto& entry : fs::directory_iterator(parent)) return entry.path();
    return {};
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. Each one builds its own sandbox
// and application, so no test depends on what another left behind. QVERIFY and QCOMPARE return
// from the slot on failure, and the local objects are then cleaned up by their destructors.
class LocalRecoveryTest : public QObject {
    Q_OBJECT

private slots:
    void opens_the_set_folder_and_browses_a_point_folder_by_folder();
    void chosen_folders_open_the_catalogue_or_explain_what_to_choose();
    void verification_counts_files_and_a_damaged_blob_fails_it();
    void restores_a_selection_byte_identical_into_a_new_folder();
    void an_existing_destination_is_refused();
    void legacy_points_report_files_without_checksum_and_unreadable_points();
    void an_image_point_restores_only_after_confirmation();
    void an_image_set_chosen_by_name_opens_the_folder_its_runs_write();
    void a_cancelled_restore_keeps_finished_files_and_removes_the_one_in_progress();
    void a_paused_restore_holds_until_resumed_and_then_completes();
};

// Follows the window from opening to a change of point: the default choice, lazy listing of
// folders, paging, selection, and the dropping of outdated listings. Steps build on one another,
// as rows exist in the tree only after their parent has been opened and the window has settled.
void LocalRecoveryTest::opens_the_set_folder_and_browses_a_point_folder_by_folder() {
    Fixture fixture(tree_files());
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    QCOMPARE(browser->windowTitle(), QString("Local recovery \u00b7 Halvane"));
    QVERIFY(browser->set_box());
    QCOMPARE(browser->set_box()->currentText(), QString("Docs \u00b7 ery-docs"));  // the id's last eight characters
    // The newest dated full point is chosen, not the mirror listed before it.
    QCOMPARE(browser->point_box()->count(), 2);
    // The fixture's single backup yields two entries: the mirror of the current state and one
    // dated point.
    QCOMPARE(browser->point_box()->itemText(0), QString("Current local mirror"));
    QVERIFY(browser->point_box()->currentText().contains("Full point"));
    QCOMPARE(text_of((*browser->current_point())["kind"]), std::string("snapshot"));

    QTreeWidgetItem* top = browser->item("root");
    QVERIFY(top);
    QCOMPARE(top->text(0), QString("This restore point"));
    QVERIFY(top->isExpanded());
    // Folders come before files, and each group is sorted by name.
    QCOMPARE(child_texts(top), (QStringList{"Docs", "Empty", "many", "top.txt"}));
    QCOMPARE(child_texts(top, 2), (QStringList{"Folder", "Folder", "Folder", "File"}));
    // A folder has no size of its own and shows a dash; the nine characters of "top level" give
    // the file its "9 B".
    QCOMPARE(child_texts(top, 1)[0], QString("\u2014"));
    QCOMPARE(child_texts(top, 1)[3], QString("9 B"));
    // Folders are not listed until opened: each holds only the hint.
    QCOMPARE(child_texts(browser->item_at("Docs")), QStringList{"Open to load contents"});
    QCOMPARE(browser->note()->text(), POINT_NOTE);
    QVERIFY(browser->verify_button()->isEnabled());
    QVERIFY(browser->restore_all_button()->isEnabled());
    // Nothing is selected yet. The button becomes available further down, once top.txt is
    // selected.
    QVERIFY(!browser->restore_selection_button()->isEnabled());
    QVERIFY(!browser->progress()->isVisible());

    browser->item_at("Docs")->setExpanded(true);
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(child_texts(browser->item_at("Docs")), (QStringList{"2024", "report.txt"}));
    browser->item_at("Docs/2024")->setExpanded(true);
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(child_texts(browser->item_at("Docs/2024")), QStringList{"notes \u00e9t\u00e9.txt"});
    // Opening an empty folder removes the hint and puts nothing in its place.
    browser->item_at("Empty")->setExpanded(true);
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(child_texts(browser->item_at("Empty")), QStringList{});

    // A large folder comes in pages; a double click on "Load more entries…" appends the next one.
    QTreeWidgetItem* many = browser->item_at("many");
    many->setExpanded(true);
    QVERIFY(Fixture::settle(browser));
    // 200 entries of the first page plus the row that loads more make 201, so the last file is at
    // index 199 and the extra row at index 200.
    QCOMPARE(many->childCount(), 201);
    QTreeWidgetItem* more = many->child(200);
    QCOMPARE(more->text(0), QString("Load more entries\u2026"));
    QCOMPARE(many->child(199)->text(0), QString("f1199.txt"));
    // The row has a position on screen only in a shown and laid out view, and it must be scrolled
    // into sight before its rectangle can be clicked.
    browser->show();
    browser->tree()->scrollToItem(more);
    // Item views take mouse events on their viewport, and visualItemRect gives coordinates
    // relative to it.
    QTest::mouseDClick(browser->tree()->viewport(), Qt::LeftButton, {}, browser->tree()->visualItemRect(more).center());
    QVERIFY(Fixture::settle(browser));
    // The extra row is gone and the remaining five files took its place: 200 + 5 = 205, with
    // f1200.txt now at index 200.
    QCOMPARE(many->childCount(), 205);
    QCOMPARE(many->child(200)->text(0), QString("f1200.txt"));
    QCOMPARE(many->child(204)->text(0), QString("f1204.txt"));

    browser->item_at("top.txt")->setSelected(true);
    QVERIFY(browser->restore_selection_button()->isEnabled());
    QCOMPARE(browser->selections().size(), std::size_t(1));
    QCOMPARE(text_of(browser->selections()[0]["relative_path"]), std::string("top.txt"));

    // A listing that comes back after the content was replaced is dropped, not added to the new tree.
    browser->load_point();
    browser->load_point();  // before the first listing of the top folder is back
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(child_texts(browser->item("root")), (QStringList{"Docs", "Empty", "many", "top.txt"}));

    // Another point replaces the tree; the mirror gets its own note.
    const long long before = browser->generation();
    browser->point_box()->setCurrentIndex(0);
    // Setting the index from code does not emit activated(), which Qt sends only for a choice by
    // the user, so it is emitted by hand.
    emit browser->point_box()->activated(0);
    QVERIFY(Fixture::settle(browser));
    QVERIFY(browser->generation() > before);
    QCOMPARE(child_texts(browser->item("root")), (QStringList{"Docs", "Empty", "many", "top.txt"}));
    QCOMPARE(browser->note()->text(),
             "Current mirror may contain partial changes after an interrupted run; prefer a dated full point. " +
                 POINT_NOTE);
}

// Goes through one window with several choices in turn, good and bad, and checks that a failed
// choice empties the window and a later good one fills it again.
void LocalRecoveryTest::chosen_folders_open_the_catalogue_or_explain_what_to_choose() {
    Fixture fixture(Files{{"a.txt", "alpha"}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    // A QPointer becomes null when its object is deleted, so it can tell at the end whether the
    // window is still there without touching a dead pointer.
    const QPointer<LocalRestoreBrowser> window(browser);

    fixture.next_pick = fixture.sandbox.dir / "target";  // the parent destination, not a set folder
    browser->choose();
    QCOMPARE(fixture.picked_titles, QStringList{"Select an Halvane local set or image archive folder"});
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(browser->note()->text(), NO_POINTS);
    // A folder without points leaves no catalogue behind, and with it the point list, the verify
    // button and the tree lose what they showed for the previous set.
    QVERIFY(!browser->catalog());
    QVERIFY(!browser->point_box()->isEnabled());
    QVERIFY(!browser->verify_button()->isEnabled());
    QCOMPARE(browser->tree()->topLevelItemCount(), 0);

    // The set's "current" folder opens the same catalogue as the set folder.
    fixture.next_pick = fixture.set_folder / "current";
    browser->choose();
    QVERIFY(Fixture::settle(browser));
    QVERIFY(browser->catalog());
    // The catalogue is rooted at the set folder, one level above the chosen "current".
    QCOMPARE(browser->catalog()->root, fixture.set_folder);
    QCOMPARE(browser->point_box()->count(), 2);
    QCOMPARE(child_texts(browser->item("root")), (QStringList{"Empty", "a.txt"}));

    // A folder that cannot be opened is told in the note; the window stays.
    fixture.next_pick = fixture.sandbox.dir / "missing";
    browser->choose();
    QVERIFY(Fixture::settle(browser));
    QVERIFY(!browser->catalog());
    QVERIFY(!browser->note()->text().isEmpty());
    // The exact error text is not fixed here; it only has to differ from the hint for a folder
    // that opens but holds no points.
    QVERIFY(browser->note()->text() != NO_POINTS);
    QVERIFY(window);  // still open

    // A set folder without dated points (only the mirror) opens on the mirror.
    fs::remove_all(fixture.set_folder / "snapshots");
    LocalRestoreBrowser* second = fixture.open();
    QVERIFY(second && second != browser);
    QCOMPARE(second->point_box()->count(), 1);
    QCOMPARE(second->point_box()->currentText(), QString("Current local mirror"));
    QCOMPARE(child_texts(second->item("root")), (QStringList{"Empty", "a.txt"}));
}

// Checks a sound point first, then changes one byte of one stored blob and shows which operations
// notice: verifying the whole point and restoring that file fail, while verifying another file
// still succeeds.
void LocalRecoveryTest::verification_counts_files_and_a_damaged_blob_fails_it() {
    Fixture fixture(tree_files());
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    {
        Answerer answerer;
        browser->verify();  // nothing selected: the whole point
        // Read straight after the call, without waiting: the operation is registered before
        // verify() returns, which is also what makes finished() usable on the next line.
        QCOMPARE(fixture.app->runs().operation_view().phase, std::string("Verifying local backup"));
        QVERIFY(fixture.finished());
        // The operation can end slightly before the window has updated its note, so the comparison
        // is retried while events are processed.
        QTRY_COMPARE(browser->note()->text(), FINISHED_NOTE);
        // The scripted user records every message as "title | text". Comparing the full list also
        // proves that no other window appeared.
        QCOMPARE(answerer.seen, QStringList{"Local backup verification | 208 files checked."});
    }
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Verification complete"));
    QCOMPARE(fixture.app->runs().activity().progress, 1.0);
    ordered_json entry = fixture.newest_history();
    QCOMPARE(text_of(entry["operation"]), std::string("verify"));
    QCOMPARE(text_of(entry["status"]), std::string("complete"));
    // The entry is filed under the backup set's id, while job_name names the operation and not the
    // set.
    QCOMPARE(text_of(entry["job_id"]), std::string(SET_ID));
    QCOMPARE(text_of(entry["job_name"]), std::string("Local backup verification"));
    QCOMPARE(text_of(entry["owner_id"]), std::string(OWNER));
    QCOMPARE(text_of(entry["destination"]), std::string("local"));
    QCOMPARE(entry["files"].get<int>(), 208);
    {
        // What the operation hands back: verified, with the files read and the folders counted.
        Answerer answerer;
        std::optional<ordered_json> result;
        // Starts the operation directly to see the result value that the window does not show. The
        // null selection stands for the whole point.
        fixture.app->start_local_verification(browser->catalog(), text_of((*browser->current_point())["id"]), nullptr,
                                              [&](const ordered_json& value, std::exception_ptr error) {
                                                  // An error is stored as its text, so if the
                                                  // operation fails, the comparison below shows the
                                                  // reason.
                                                  result = error ? ordered_json(desktop::error_text(error)) : value;
                                              });
        QVERIFY(wait_until([&] { return result.has_value(); }, 60s));
        // ordered_json keeps the order of insertion, so comparing the dumps checks the order of
        // the keys as well as their values.
        QCOMPARE(
            result->dump(),
            (ordered_json{{"files", 208}, {"directories", 4}, {"without_historical_checksum", 0}, {"verified", true}})
                .dump());
    }

    // One byte of one blob changes on the drive: the point no longer verifies.
    const fs::path blob = fixture.set_folder / blob_path(hash_file(fixture.source / "Docs" / "report.txt"));
    QVERIFY(fs::exists(blob));
    // The stored blob may be write-protected, and opening it for writing would then fail.
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    {
        // Opening for both input and output keeps the existing content. The first byte of
        // "quarterly report" turns from q into Q, so the size stays the same and only the checksum
        // can reveal the change. The block closes the file before the verification reads it.
        std::fstream damaged(blob, std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(0);
        damaged.put('Q');
    }
    // The message names the file by its path in the point, not by the blob on the drive.
    const QString mismatch = "Local backup checksum mismatch: Docs/report.txt";
    {
        Answerer answerer;
        browser->verify();
        QVERIFY(fixture.finished());
        QTRY_COMPARE(browser->note()->text(), mismatch);
        QCOMPARE(answerer.seen, QStringList{"Local recovery | " + mismatch});
    }
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Local recovery needs attention"));
    QCOMPARE(q(fixture.app->runs().activity().text), mismatch);
    entry = fixture.newest_history();
    QCOMPARE(text_of(entry["operation"]), std::string("verify"));
    QCOMPARE(text_of(entry["status"]), std::string("failed"));
    QCOMPARE(q(text_of(entry["detail"])), mismatch);

    // Nor can the damaged file be restored from it: the copy fails its check and is not left behind.
    {
        Answerer answerer;
        // The row for report.txt exists only after its folder has been opened and listed.
        browser->item_at("Docs")->setExpanded(true);
        QVERIFY(Fixture::settle(browser));
        browser->item_at("Docs/report.txt")->setSelected(true);
        fixture.next_pick = fixture.restore_parent;
        browser->restore(false);
        QVERIFY(fixture.finished());
        QTRY_COMPARE(browser->note()->text(), mismatch);
        const fs::path destination = created_folder(fixture.restore_parent);
        QCOMPARE(answerer.seen,
                 QStringList{"Local recovery | " + mismatch + "\nFiles completed before interruption remain at " +
                             q(destination.string()) + "."});
        // The new folder itself was created and is named in the message, but it holds no file: the
        // copy that failed its check was removed.
        QCOMPARE(files_under(destination), std::vector<fs::path>{});
        QCOMPARE(text_of(fixture.newest_history()["operation"]), std::string("restore"));
        QCOMPARE(text_of(fixture.newest_history()["status"]), std::string("failed"));
        // Without this the damaged file would stay selected next to top.txt, and the following
        // verification would fail on it again.
        browser->tree()->clearSelection();
    }

    // A selection that leaves the damaged file out still verifies.
    {
        Answerer answerer;
        browser->item_at("top.txt")->setSelected(true);
        browser->verify();
        QVERIFY(fixture.finished());
        QCOMPARE(answerer.seen, QStringList{"Local backup verification | 1 files checked."});
    }
}

// Restores a folder and a single file together and compares names, contents and modification times
// with the source, which is still unchanged since the backup.
void LocalRecoveryTest::restores_a_selection_byte_identical_into_a_new_folder() {
    Fixture fixture(tree_files());
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    // Selecting a folder takes in everything below it: two files under Docs plus top.txt make the
    // three files reported at the end.
    browser->item_at("Docs")->setSelected(true);
    browser->item_at("top.txt")->setSelected(true);
    fixture.next_pick = fixture.restore_parent;
    Answerer answerer;
    browser->restore(false);
    QCOMPARE(fixture.picked_titles, QStringList{"Choose where to create a NEW recovered folder"});
    QVERIFY(fixture.finished());
    QTRY_COMPARE(browser->note()->text(), FINISHED_NOTE);

    const fs::path destination = created_folder(fixture.restore_parent);
    const QString name = q(destination.filename().string());
    // The name carries date, time and six more digits, so repeated restores get different folders.
    // The time is written with hyphens because Windows does not allow colons in file names.
    QVERIFY2(QRegularExpression("^Halvane Recovery \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d-\\d{6}$")
                 .match(name)
                 .hasMatch(),
             qPrintable(name));
    QCOMPARE(answerer.seen, QStringList{"Local recovery | 3 files recovered to " + q(destination.string()) + "."});
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Local recovery complete"));
    const std::vector<fs::path> restored = files_under(destination);
    QCOMPARE(restored, (std::vector<fs::path>{"Docs/2024/notes \xc3\xa9t\xc3\xa9.txt", "Docs/report.txt", "top.txt"}));
    for (const fs::path& relative : restored) {
        QCOMPARE(read_file(destination / relative), read_file(fixture.source / relative));
        const auto drift = fs::last_write_time(destination / relative) - fs::last_write_time(fixture.source / relative);
        // Times are compared with a small tolerance, since storing and setting them may round off
        // the finest digits. The difference can have either sign, hence abs.
        QVERIFY(std::chrono::abs(drift) < 1ms);
    }
    QVERIFY(!fs::exists(destination / "many"));
    const ordered_json entry = fixture.newest_history();
    QCOMPARE(text_of(entry["operation"]), std::string("restore"));
    QCOMPARE(text_of(entry["status"]), std::string("complete"));
    QCOMPARE(text_of(entry["job_name"]), std::string("Local restore"));
    QCOMPARE(entry["files"].get<int>(), 3);
}

// The window makes up a new folder name for each restore, so an existing destination can be tested
// only by calling the application directly.
void LocalRecoveryTest::an_existing_destination_is_refused() {
    Fixture fixture(Files{{"a.txt", "alpha"}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    const fs::path existing = fixture.restore_parent / "kept";
    put_file(existing / "mine.txt", "mine");

    Answerer answerer;
    // Empty means that the callback has not run yet, and an empty string that it reported no
    // error; the two must not be confused while waiting.
    std::optional<std::string> failure;
    fixture.app->start_local_restore(
        browser->catalog(), text_of((*browser->current_point())["id"]), nullptr, existing,
        [&](const ordered_json&, std::exception_ptr error) { failure = error ? desktop::error_text(error) : ""; });
    QVERIFY(wait_until([&] { return failure.has_value(); }));
    const QString refusal = "Choose a new restore folder; existing files will never be overwritten.";
    QCOMPARE(q(*failure), refusal);
    // The line about completed files is added even when the refusal came before the first copy, so
    // it names the existing folder here.
    const QString detail = refusal + "\nFiles completed before interruption remain at " + q(existing.string()) + ".";
    QCOMPARE(answerer.seen, QStringList{"Local recovery | " + detail});
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Local recovery needs attention"));
    // The user's own file is still the only one there, with its old content.
    QCOMPARE(files_under(existing), std::vector<fs::path>{"mine.txt"});
    QCOMPARE(read_file(existing / "mine.txt"), std::string("mine"));
    QCOMPARE(text_of(fixture.newest_history()["status"]), std::string("failed"));
    QVERIFY(!fixture.app->running_job());
}

// Builds a set folder by hand in the older layout, next to a point that cannot be read, and checks
// that the unreadable point costs a warning but does not hide the other one.
void LocalRecoveryTest::legacy_points_report_files_without_checksum_and_unreadable_points() {
    Fixture fixture(Files{{"a.txt", "alpha"}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    // A set folder of an older client: changed files of one run, no history index, and one unreadable point.
    const fs::path old_set = fixture.sandbox.dir / "old-set";
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
        put_file(old_set / "history" / "2026-12-20T22-15-46-123456" / name, std::string("old ") + name);
    // Not valid JSON, so reading this point fails. It is counted in the warning and does not
    // appear as the chosen point.
    put_file(old_set / "snapshots" / "2026-12-19T10-00-00-000000.json", "{ not json");
    fixture.next_pick = old_set;
    browser->choose();
    QVERIFY(Fixture::settle(browser));
    // The label is the folder's name with its T shown as a space.
    QCOMPARE(browser->point_box()->currentText(),
             QString("2026-12-20 22-15-46-123456 \u00b7 Legacy changed files only"));
    QVERIFY2(browser->warning()->text().startsWith("1 restore point(s) could not be read. Healthy points remain "
                                                   "available; no data was deleted. Unavailable restore point "),
             qPrintable(browser->warning()->text()));
    QCOMPARE(child_texts(browser->item("root")), (QStringList{"sub", "a.txt", "b.txt"}));
    QCOMPARE(browser->note()->text(),
             QString("Legacy history contains only files changed/deleted at that time, not a full snapshot. New full "
                     "points reconstruct the entire folder tree."));

    Answerer answerer;
    browser->verify();
    QVERIFY(fixture.finished());
    // Old history folders hold plain files without stored hashes, so all three count as checked
    // and are also reported as lacking a checksum.
    QCOMPARE(answerer.seen, QStringList{"Local backup verification | 3 files checked.\n3 legacy file(s) had no stored "
                                        "historical checksum. They were readable but their historical integrity could "
                                        "not be verified."});
    QCOMPARE(text_of(fixture.newest_history()["job_id"]), std::string("local-recovery"));  // no ownership marker
}

// Uses a small hand-made archive, as the window recognizes an image point by its marker file and
// folder layout. Confirmation is tried twice, first refused and then given.
void LocalRecoveryTest::an_image_point_restores_only_after_confirmation() {
    Fixture fixture(Files{{"a.txt", "alpha"}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    const fs::path archive = fixture.sandbox.dir / "Halvane Images" / "image-set" / "2026-12-20T22-15-46-123456";
    put_file(archive / IMAGE_MARKER, R"({"status": "complete"})");
    put_file(archive / "WindowsImageBackup" / "PC" / "volume.vhdx", "image bytes");
    // The folder of the image set is chosen, one level above the dated archive.
    fixture.next_pick = archive.parent_path();
    browser->choose();
    QVERIFY(Fixture::settle(browser));
    QCOMPARE(text_of((*browser->current_point())["kind"]), std::string("image"));
    QCOMPARE(child_texts(browser->item("root")), QStringList{"WindowsImageBackup"});  // the marker is not listed
    QVERIFY(browser->note()->text().startsWith("Windows system/volume image archive, not a sector clone."));

    const QString question =
        "Windows image recovery | For Windows System Image Recovery, restore the entire point and place its "
        "WindowsImageBackup folder at the root of a separate recovery drive. This copies an archive; it does not "
        "overwrite a disk or test bootability. Continue?";
    // The destination is prepared before the refusal, so the empty folder afterwards is due to the
    // Cancel answer and not to a missing choice.
    fixture.next_pick = fixture.restore_parent;
    {
        Answerer answerer({Answerer::press_button(QMessageBox::Cancel)});
        browser->restore(true);
        // Checked without waiting: the question is answered inside restore(), which returns after
        // the user has decided.
        QCOMPARE(answerer.seen, QStringList{question});
    }
    QVERIFY(fixture.picked_titles.size() == 1);  // only the folder of the archive was asked for
    QVERIFY(!fixture.app->running_job());
    QVERIFY(fs::is_empty(fixture.restore_parent));

    Answerer answerer({Answerer::press_button(QMessageBox::Ok)});
    browser->restore(true);
    QVERIFY(fixture.finished());
    // The first message is the question and the second the final report, for which no scripted
    // answer is needed.
    QCOMPARE(answerer.seen.size(), qsizetype(2));
    QCOMPARE(answerer.seen[0], question);
    const fs::path destination = created_folder(fixture.restore_parent);
    // The marker belongs to the archive's bookkeeping and is not copied along with the image.
    QCOMPARE(files_under(destination), std::vector<fs::path>{"WindowsImageBackup/PC/volume.vhdx"});
    QCOMPARE(read_file(destination / "WindowsImageBackup" / "PC" / "volume.vhdx"), std::string("image bytes"));
}

// Under "Backup set" an image set opens the archive folder of its target as the image run maps it (a drive
// and a share, here through Wine's device folder), not the target's raw text.
void LocalRecoveryTest::an_image_set_chosen_by_name_opens_the_folder_its_runs_write() {
    // Each case pairs a target as the user wrote it with the folder it maps to. The drive letter
    // becomes lower case (E: to e:), and the share \\NAS\Backups becomes unc/NAS/Backups.
    const struct {
        const char* target;
        const char* folder;  // under $WINEPREFIX/dosdevices
    } cases[] = {{"E:", "e:"}, {"\\\\NAS\\Backups", "unc/NAS/Backups"}};
    for (const auto& test : cases) {
        DesktopSandbox sandbox;
        // Has to be set before the application starts, so that the target is mapped into this
        // sandbox and not into a Wine folder of the machine running the test.
        EnvGuard wine("WINEPREFIX", (sandbox.dir / "wine").string());
        const std::string id = "0f6b5a4e-3c2d-4e1f-9a8b-7c6d5e4f3a2b";
        const ordered_json image_set{{"id", id},
                                     {"owner_id", OWNER},
                                     {"name", "System"},
                                     {"destination", "local"},
                                     {"kind", "disk_image"},
                                     {"sources", ordered_json::array()},
                                     {"disk_target", test.target},
                                     {"image_scope", "volume"},
                                     {"volume", "D:"},
                                     {"snapshot_mode", "off"},
                                     {"encryption_mode", "none"},
                                     {"schedule", "manual"}};
        // No image run takes place; the path spells out where one would have written its archive,
        // with the full set id as the folder name.
        const fs::path point =
            sandbox.dir / "wine" / "dosdevices" / test.folder / "Halvane Images" / id / "2026-12-20T22-15-46-123456";
        put_file(point / IMAGE_MARKER, R"({"status": "complete"})");
        put_file(point / "WindowsImageBackup" / "PC" / "volume.vhdx", "image bytes");
        auto app = sandbox.start_offline(OWNER, "device-recovery", {image_set});
        app->local_recovery_dialog();
        const auto windows = app->window()->findChildren<LocalRestoreBrowser*>();
        QVERIFY(!windows.isEmpty());
        LocalRestoreBrowser* browser = windows.last();
        QVERIFY(Fixture::settle(browser));
        QVERIFY(browser->set_box());
        // The last eight characters of the id follow the name, as with file sets.
        QCOMPARE(browser->set_box()->currentText(), QString("System \u00b7 5e4f3a2b"));
        browser->set_box()->setCurrentIndex(0);
        browser->choose_set();
        QVERIFY(Fixture::settle(browser));
        // The target is given as the message, so a failure tells which of the cases it belongs to.
        QVERIFY2(browser->current_point(), test.target);
        QCOMPARE(text_of((*browser->current_point())["kind"]), std::string("image"));
        QCOMPARE(child_texts(browser->item("root")), QStringList{"WindowsImageBackup"});
    }
}

// Holds a restore in the middle of a large file, which gives a stable moment to try other
// operations and then to cancel. The small file comes first, so one file is finished and one
// unfinished at that point.
void LocalRecoveryTest::a_cancelled_restore_keeps_finished_files_and_removes_the_one_in_progress() {
    // 24 shifted left by 20 is 25165824 bytes (24 MiB), large enough for the pause to arrive while
    // the file is still being copied.
    std::string big(24u << 20, '\0');
    // Fills the file with changing bytes instead of zeros: byte 0 is 0, and byte 1 is the low byte
    // of 2654435761 >> 13 = 324027, which is 0xBB.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Declared before the fixture because the handler below refers to it: the fixture and its
    // application are destroyed first, so the reference never outlives the flag.
    bool paused = false;
    Fixture fixture(Files{{"a.txt", "alpha"}, {"big.bin", big}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    fixture.next_pick = fixture.restore_parent;

    // Pause as soon as the large file starts, then try a second operation and cancel.
    QObject::connect(fixture.app.get(), &HalvaneApp::activity_changed, fixture.app.get(), [&] {
        if (paused || fixture.app->runs().activity().text != "Restoring big.bin") return;
        paused = fixture.app->active_engine() && fixture.app->active_engine()->pause();
    });
    Answerer answerer;
    browser->restore(true);
    QVERIFY(wait_until([&] { return paused; }));
    QVERIFY(fixture.app->active_engine()->control.is_paused());
    QCOMPARE(fixture.app->runs().operation_view().pause_text, std::string("Resume"));
    QVERIFY(fixture.app->runs().operation_view().can_cancel);

    browser->verify();  // refused: the restore holds the application
    QTRY_COMPARE(browser->note()->text(), BUSY_TEXT);
    fixture.app->local_recovery_dialog();
    // The refused call opened no second window; the one found is the window from the start of the
    // test.
    QCOMPARE(fixture.app->window()->findChildren<LocalRestoreBrowser*>().size(), qsizetype(1));
    // One message comes from verify() and the next from the attempt to open another window, in the
    // order of the calls.
    QCOMPARE(answerer.seen, (QStringList{"Operation in progress | " + BUSY_TEXT,
                                         "Local recovery | Finish or cancel the current operation first."}));
    QVERIFY(fixture.app->running_job());

    // Cancels while the operation is paused, so a held restore must wake up and end without being
    // resumed first.
    QVERIFY(fixture.app->active_engine()->cancel());
    QVERIFY(fixture.finished());
    const fs::path destination = created_folder(fixture.restore_parent);
    QVERIFY(!destination.empty());
    const QString detail = q(fixture.app->runs().activity().text);
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Local operation cancelled"));
    QVERIFY2(detail.endsWith("\nFiles completed before interruption remain at " + q(destination.string()) + "."),
             qPrintable(detail));
    // section() takes the first line of the two-line detail. The window's note carries just the
    // error, while the activity panel also tells where the finished files are.
    QTRY_COMPARE(browser->note()->text(), detail.section('\n', 0, 0));  // the error itself
    // A cancelled operation has a status of its own and is not recorded as failed.
    QCOMPARE(text_of(fixture.newest_history()["status"]), std::string("cancelled"));
    QCOMPARE(text_of(fixture.newest_history()["operation"]), std::string("restore"));
    // The finished file stays whole; the file in progress is gone, not left under its final name.
    QCOMPARE(files_under(destination), std::vector<fs::path>{"a.txt"});
    QCOMPARE(read_file(destination / "a.txt"), std::string("alpha"));
}

// Uses the same way of pausing as the cancel test, but shows that a held restore stands still and
// that resuming it gives a complete file.
void LocalRecoveryTest::a_paused_restore_holds_until_resumed_and_then_completes() {
    std::string big(24u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2246822519u) >> 11);
    // Outlives the fixture, whose handler holds a reference to it.
    bool paused = false;
    Fixture fixture(Files{{"a.txt", "alpha"}, {"big.bin", big}});
    LocalRestoreBrowser* browser = fixture.open();
    QVERIFY(browser);
    fixture.next_pick = fixture.restore_parent;

    QObject::connect(fixture.app.get(), &HalvaneApp::activity_changed, fixture.app.get(), [&] {
        if (paused || fixture.app->runs().activity().text != "Restoring big.bin") return;
        paused = fixture.app->active_engine() && fixture.app->active_engine()->pause();
    });
    Answerer answerer;
    browser->restore(true);
    QCOMPARE(fixture.app->runs().operation_view().phase, std::string("Recovering local files"));
    QVERIFY(wait_until([&] { return paused; }));
    QCOMPARE(fixture.app->runs().operation_view().pause_text, std::string("Resume"));

    // Held at its safe point: the operation does not end, nor does the progress move, while paused.
    // (The progress is read once the blocks copied before the pause have been reported.)
    QVERIFY(!wait_until([&] { return !fixture.app->running_job(); }, 500ms));
    const double held_at = fixture.app->runs().activity().progress;
    QVERIFY(held_at < 1.0);
    // The condition becomes true if the progress moves or the operation ends, so here too the
    // timeout is the success.
    QVERIFY(!wait_until(
        [&] { return fixture.app->runs().activity().progress != held_at || !fixture.app->running_job(); }, 300ms));
    const fs::path destination = created_folder(fixture.restore_parent);
    QVERIFY(!destination.empty());

    fixture.app->runs().toggle_pause();  // the main window's Resume
    // The same operation goes on: the engine is still there and has left its pause as soon as
    // toggle_pause() returns.
    QVERIFY(fixture.app->active_engine() && !fixture.app->active_engine()->control.is_paused());
    QVERIFY(fixture.finished());
    QTRY_COMPARE(browser->note()->text(), FINISHED_NOTE);
    QCOMPARE(q(fixture.app->runs().activity().title), QString("Local recovery complete"));
    // A single message for the entire run: neither the pause nor the resume asked the user
    // anything.
    QCOMPARE(answerer.seen, QStringList{"Local recovery | 2 files recovered to " + q(destination.string()) + "."});
    QCOMPARE(files_under(destination), (std::vector<fs::path>{"a.txt", "big.bin"}));
    // Compares every byte with the generated content, so a block skipped or written twice around
    // the pause would be noticed.
    QVERIFY(read_file(destination / "big.bin") == big);
    QCOMPARE(text_of(fixture.newest_history()["status"]), std::string("complete"));
}

// Provides main() with the application object that widgets need and runs the slots. The moc file
// is included below it because a class with Q_OBJECT that is defined in a source file needs its
// generated code in the same file.
QTEST_MAIN(LocalRecoveryTest)
#include "local_recovery_test.moc"
