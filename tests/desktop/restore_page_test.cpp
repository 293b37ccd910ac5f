// The Restore page and the cloud restore it starts, on a real cloud backup made by the client against the
// reference server behind the fault proxy: the run list, the lazy folder tree (one request per opened folder),
// the search, restores of a file, a folder and the whole run into a new folder with the files' times, the late
// folder answer dropped after a switch of runs, and cancel, pause and resume of a running restore.
#include "desktop/restore_page.h"

#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "desktop/overview_page.h"
#include "desktop/support/cloud_client.h"
#include "util/text.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::RestoreBrowser;
namespace fs = std::filesystem;

namespace {

// A source tree with nested folders and names outside ASCII; each file has a time of its own in the past.
struct SourceTree {
    fs::path root;
    std::vector<std::pair<std::string, std::string>> files;  // path below root → content
};

SourceTree make_tree(const fs::path& root, std::size_t big_bytes = 200 * 1024) {
    SourceTree tree{root, {}};
    std::string big(big_bytes, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    tree.files = {{"top.txt", "top of the tree"},
                  {"Dokumente/Bericht \xc3\x9c"
                   "ber.txt",
                   "quarterly figures"},
                  {"Dokumente/Ann\xc3\xa9"
                   "e 2026/r\xc3\xa9sum\xc3\xa9.md",
                   "# r\xc3\xa9sum\xc3\xa9\n"},
                  {"Dokumente/Ann\xc3\xa9"
                   "e 2026/\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\xa1\xe3\x83\xa2.txt",
                   "memo"},
                  {"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe/\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba.bin", big}};
    int minutes = 0;
    for (const auto& [relative, content] : tree.files) {
        const fs::path path = root / path_from_utf8(relative);
        put_file(path, content);
        fs::last_write_time(
            path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40) - std::chrono::minutes(minutes += 97));
    }
    return tree;
}

// The one "Halvane Restore …" folder that a restore created inside `parent`.
fs::path restored_folder(const fs::path& parent) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path().filename().string().starts_with("Halvane Restore ")) found = entry.path();
    return found;
}

// Every regular file below `folder`, by its path relative to it.
std::map<std::string, fs::path> files_below(const fs::path& folder) {
    std::map<std::string, fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[utf8_text(fs::relative(entry.path(), folder))] = entry.path();
    return files;
}

// The restored copy of `relative` (below the source root) somewhere in `restored`, by the end of its path.
fs::path restored_copy(const std::map<std::string, fs::path>& restored, const std::string& relative) {
    for (const auto& [path, full] : restored)
        if (path == relative || path.ends_with("/" + relative)) return full;
    return {};
}

// A gate at which the proxy holds the answers to the requests that `match` picks, until the test opens it (or
// the gate goes). The state is shared with the proxy's threads, which may still be leaving the gate.
class ProxyGate {
public:
    ProxyGate(FaultProxy& proxy, std::function<bool(const std::string& target)> match) : _proxy(proxy) {
        proxy.set_alter([state = _state, match](const httplib::Request& request, httplib::Response&) {
            if (!match(request.target)) return;
            std::unique_lock lock(state->mutex);
            ++state->held;
            state->changed.wait(lock, [&] { return state->open; });
        });
    }
    ~ProxyGate() {
        // Opened first: replacing the alter waits for the requests still inside it, which wait for the gate.
        open();
        _proxy.set_alter({});
    }
    // How many matching requests reached the gate so far.
    int held() {
        std::lock_guard lock(_state->mutex);
        return _state->held;
    }
    void open() {
        std::lock_guard lock(_state->mutex);
        _state->open = true;
        _state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    FaultProxy& _proxy;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// Every item of the tree with its record, one a line (for failure messages).
std::string dump_tree(RestoreBrowser* page) {
    std::string text;
    for (QTreeWidgetItemIterator it(page->tree()); *it; ++it) {
        const ordered_json* record = page->record_of(*it);
        text += (*it)->text(0).toStdString() + " = " + (record ? record->dump() : "hint") + "\n";
    }
    return text + page->note()->text().toStdString();
}

// Whether two files carry the same modification time, to the microsecond the service keeps.
bool same_time(const fs::path& a, const fs::path& b) {
    using namespace std::chrono;
    return floor<microseconds>(fs::last_write_time(a)) == floor<microseconds>(fs::last_write_time(b));
}

bool held_at(ProxyGate& gate, int count) {
    return wait_until([&] { return gate.held() >= count; }, 30s);
}

RestoreBrowser* open_restore_page(CloudClient& client) {
    client.app->navigate("restore");
    RestoreBrowser* page = client.page<RestoreBrowser>();
    if (!page) return nullptr;
    wait_until([&] { return page->idle() && !page->session_id().empty(); }, 30s);
    return page;
}

// Paths of the folder listings the service accepted, as the client asked for them.
std::vector<std::string> browse_requests(FaultProxy& proxy) { return proxy.accepted("GET", "/browse"); }

// Selects exactly `items` in the tree.
void select_only(QTreeWidget* tree, const std::vector<QTreeWidgetItem*>& items) {
    tree->clearSelection();
    for (QTreeWidgetItem* item : items) item->setSelected(true);
}

// Runs the page's "Restore selection" (or "Restore all") with the user choosing `into` and confirming, and waits
// for the restore's end; returns what the dialogs said.
QStringList restore_into(CloudClient& client, const fs::path& into, bool all) {
    fs::create_directories(into);
    ScriptedUser user({ScriptedUser::choose(into), ScriptedUser::yes(), ScriptedUser::ok()});
    RestoreBrowser* page = client.page<RestoreBrowser>();
    if (all)
        page->restore_all();
    else
        page->restore_selected();
    wait_until([&] { return client.app->running_job(); }, 10s);
    wait_until([&] { return !client.app->running_job() && user.seen.size() >= 3; }, 60s);
    return user.seen;
}

}  // namespace

class RestorePageTest : public QObject {
    Q_OBJECT

private slots:
    void browses_searches_and_restores_file_folder_and_run();
    void a_late_folder_answer_after_switching_runs_is_dropped();
    void cancel_leaves_nothing_and_pause_holds_until_resume();
    void large_folders_and_searches_come_a_hundred_at_a_time();
    void an_encrypted_run_asks_for_its_password_and_a_wrong_one_restores_nothing();
    void a_destination_removed_before_the_restore_fails_naming_it();
    void runs_come_a_hundred_at_a_time();
};

void RestorePageTest::browses_searches_and_restores_file_folder_and_run() {
    CloudClient client;
    const SourceTree tree = make_tree(client.sandbox.dir / "Eigene Dateien");
    client.add_set("Dokumente", tree.root);
    client.start();
    QVERIFY(client.run());
    QCOMPARE(qtext(client.app->runs().activity().title), QString("Backup complete: Dokumente"));
    client.sandbox.proxy->clear();

    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    QCOMPARE(page->points_box()->count(), 1);
    QVERIFY2(page->point_text().contains("  \xc2\xb7  Dokumente  \xc2\xb7  complete  \xc2\xb7  "),
             qPrintable(page->point_text()));
    // Opening the run asked for its top folder alone.
    QCOMPARE(browse_requests(*client.sandbox.proxy).size(), std::size_t(1));
    QTreeWidgetItem* root = page->tree()->topLevelItem(0);
    QCOMPARE(root->text(0), QString("This backup"));
    QVERIFY(page->is_loaded(root));
    QVERIFY(page->restore_all_button()->isEnabled());

    // Walk down to the deepest folder, one level at a time: each opened folder costs exactly one listing, for
    // that folder of this run alone.
    const std::string deep =
        "Dokumente/Ann\xc3\xa9"
        "e 2026/\xe6\x97\xa5\xe6\x9c\xac/";
    std::size_t expected = 1;
    for (const std::string& prefix : {std::string("Dokumente/"),
                                      std::string("Dokumente/Ann\xc3\xa9"
                                                  "e 2026/"),
                                      deep}) {
        QTreeWidgetItem* folder = page->item_for_path(prefix);
        QVERIFY2(folder, dump_tree(page).c_str());
        QVERIFY(!page->is_loaded(folder));
        page->activate(folder);
        QVERIFY(wait_until([&] { return page->idle(); }));
        QVERIFY(page->is_loaded(folder));
        const std::vector<std::string> asked = browse_requests(*client.sandbox.proxy);
        QCOMPARE(asked.size(), ++expected);
        QVERIFY2(asked.back().find("/sessions/" + page->session_id() + "/browse") != std::string::npos,
                 asked.back().c_str());
    }
    const std::string prefix = deep;
    QTreeWidgetItem* memo = page->item_for_path(prefix + "\xe3\x83\xa1\xe3\x83\xa2.txt");
    QVERIFY(memo);
    QCOMPARE(memo->text(2), QString("Unencrypted"));
    // Opening a folder that is loaded already asks nothing more.
    page->activate(page->item_for_path("Dokumente/"));
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(browse_requests(*client.sandbox.proxy).size(), expected);
    const fs::path restores = client.sandbox.dir / "Wiederhergestellt";
    {
        // One file.
        select_only(page->tree(), {memo});
        QVERIFY(page->restore_selection_button()->isEnabled());
        const QStringList seen = restore_into(client, restores / "one-file", false);
        QCOMPARE(seen.size(), 3);
        QVERIFY2(seen[1].startsWith("Restore files and folders | Restore 1 selected files / folders with their "
                                    "directory structure to:\n"),
                 qPrintable(seen[1]));
        QVERIFY(seen[1].endsWith("\n\nExisting files outside this new folder will not be overwritten."));
        QVERIFY2(seen[2].startsWith("Restore complete | Restored to:\n"), qPrintable(seen[2]));
        QCOMPARE(qtext(client.app->runs().activity().title), QString("Restore complete"));
        const fs::path made = restored_folder(restores / "one-file");
        QVERIFY(!made.empty());
        QVERIFY2(seen[2].endsWith(qtext(utf8_text(made))), qPrintable(seen[2]));
        QVERIFY(qtext(utf8_text(made.filename()))
                    .contains(
                        QRegularExpression("^Halvane Restore \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d-[0-9a-f]{6}$")));
        const auto restored = files_below(made);
        QCOMPARE(restored.size(), std::size_t(1));
        const std::string relative =
            "Dokumente/Ann\xc3\xa9"
            "e 2026/\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\xa1\xe3\x83\xa2.txt";
        const fs::path copy = restored_copy(restored, relative);
        QVERIFY(!copy.empty());
        QCOMPARE(read_bytes(copy), read_bytes(tree.root / path_from_utf8(relative)));
        QVERIFY(same_time(copy, tree.root / path_from_utf8(relative)));
    }
    {
        // The restore showed the overview; back on a new Restore page, one folder with what is below it,
        // although none of its sub-folders was opened on this page.
        QCOMPARE(client.app->current_page(), std::string("overview"));
        page = open_restore_page(client);
        QVERIFY(page);
        QTreeWidgetItem* documents = page->item_for_path("Dokumente/");
        QVERIFY(documents && !page->is_loaded(documents));
        select_only(page->tree(), {documents});
        restore_into(client, restores / "one-folder", false);
        const auto restored = files_below(restored_folder(restores / "one-folder"));
        QCOMPARE(restored.size(), std::size_t(3));
        for (const auto& [relative, content] : tree.files) {
            if (!relative.starts_with("Dokumente/")) continue;
            const fs::path copy = restored_copy(restored, relative);
            QVERIFY2(!copy.empty(), relative.c_str());
            QCOMPARE(read_bytes(copy), content);
            QVERIFY(same_time(copy, tree.root / path_from_utf8(relative)));
        }
    }
    {
        // The whole run.
        page = open_restore_page(client);
        QVERIFY(page && page->restore_all_button()->isEnabled());
        const QStringList seen = restore_into(client, restores / "whole-run", true);
        QVERIFY2(seen[1].startsWith("Restore files and folders | Restore 1 selected files / folders"),
                 qPrintable(seen[1]));
        const auto restored = files_below(restored_folder(restores / "whole-run"));
        QCOMPARE(restored.size(), tree.files.size());
        for (const auto& [relative, content] : tree.files) {
            const fs::path copy = restored_copy(restored, relative);
            QVERIFY2(!copy.empty(), relative.c_str());
            QCOMPARE(read_bytes(copy), content);
            QVERIFY(same_time(copy, tree.root / path_from_utf8(relative)));
        }
        QVERIFY2(qtext(client.app->runs().activity().text).startsWith("Restored 5 files with folders to "),
                 client.app->runs().activity().text.c_str());
    }
    // Cloud restores leave the device log as it was: only the backup's entry is there.
    const std::vector<ordered_json> history = client.app->active_history();
    QCOMPARE(history.size(), std::size_t(1));
    QCOMPARE(history[0].value("operation", "backup"), std::string("backup"));

    // Search by name: the deep file is found, and only it.
    page = open_restore_page(client);
    QVERIFY(page);
    page->search_box()->setText("  \xe3\x83\xa1\xe3\x83\xa2  ");
    page->search_files();
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(page->tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* hit = page->tree()->topLevelItem(0);
    QVERIFY2(hit->text(0).endsWith(qtext("Dokumente/Ann\xc3\xa9"
                                         "e 2026/\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\xa1\xe3\x83\xa2.txt")),
             qPrintable(hit->text(0)));
    QCOMPARE(page->note()->text(), QString("1 results shown. Select files to restore, or choose Folders to browse."));
    QVERIFY(!page->restore_all_button()->isEnabled());
    select_only(page->tree(), {hit});
    QVERIFY(page->restore_selection_button()->isEnabled());
    // Folders: back to the tree of the same run.
    page->load_files(page->session_id());
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(page->tree()->topLevelItem(0)->text(0), QString("This backup"));
    QVERIFY(page->search_box()->text().isEmpty());
}

void RestorePageTest::a_late_folder_answer_after_switching_runs_is_dropped() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    put_file(source / "old/first.txt", "first run");
    client.add_set("Notes", source);
    client.start();
    QVERIFY(client.run());
    fs::remove_all(source / "old");
    put_file(source / "new/second.txt", "second run");
    QVERIFY(client.run());

    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    QCOMPARE(page->points_box()->count(), 2);
    const std::string newer = page->session_id();
    // The tree of the newest run shows the top of its paths; open folders until its "new" folder shows.
    const auto find_folder = [&](const std::string& tail) -> QTreeWidgetItem* {
        for (int round = 0; round < 12; ++round) {
            for (QTreeWidgetItemIterator it(page->tree()); *it; ++it) {
                const ordered_json* record = page->record_of(*it);
                if (record && (*record)["kind"] == "folder" && std::string((*record)["relative_path"]).ends_with(tail))
                    return *it;
            }
            // Open the deepest unloaded folder on the way.
            QTreeWidgetItem* open = nullptr;
            for (QTreeWidgetItemIterator it(page->tree()); *it; ++it) {
                const ordered_json* record = page->record_of(*it);
                if (record && (*record)["kind"] == "folder" && !page->is_loaded(*it)) open = *it;
            }
            if (!open) return nullptr;
            page->activate(open);
            wait_until([&] { return page->idle(); });
        }
        return nullptr;
    };
    QTreeWidgetItem* folder = find_folder("new/");
    QVERIFY(folder);

    // The listing of "new/" is held at the proxy; meanwhile the user picks the older run.
    ProxyGate gate(*client.sandbox.proxy, [](const std::string& target) {
        return target.find("/browse") != std::string::npos && target.find("prefix=new") != std::string::npos;
    });
    // Reopen it from scratch so that its listing goes out again.
    const std::string new_prefix = (*page->record_of(folder))["relative_path"];
    page->load_directory(folder);
    QVERIFY(held_at(gate, 1));
    const std::uint64_t before = page->generation();
    page->points_box()->setCurrentIndex(1);
    page->load_point();
    QVERIFY(page->generation() > before);
    QVERIFY(page->session_id() != newer);
    QVERIFY(wait_until([&] { return page->idle(); }));
    QVERIFY(find_folder("old/"));

    // The late answer arrives and is dropped: the older run's tree keeps only its own entries.
    gate.open();
    QVERIFY(wait_until([&] { return client.app->workers_idle(); }));
    drain_posts(client.app.get());
    QVERIFY(!page->item_for_path(new_prefix));
    QVERIFY(!page->item_for_path(new_prefix + "second.txt"));
    for (QTreeWidgetItemIterator it(page->tree()); *it; ++it)
        QVERIFY2(!(*it)->text(0).contains("second"), qPrintable((*it)->text(0)));
    QVERIFY(find_folder("old/"));
    QVERIFY(page->note()->text().startsWith("Open folders to explore."));
}

void RestorePageTest::cancel_leaves_nothing_and_pause_holds_until_resume() {
    // Small chunks, so that one file needs many more downloads than the restore keeps in flight.
    CloudClient client({"--max-chunk-bytes", "65536"});
    const fs::path source = client.sandbox.dir / "source";
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
    put_file(source / "archive.bin", big);
    client.add_set("Archive", source);
    client.start();
    QVERIFY(client.run());

    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    const auto chunk_requests = [&] { return client.sandbox.proxy->accepted("GET", "/chunks/").size(); };

    {
        // Cancel while a chunk is on its way: neither the file nor its ".part" remains.
        ProxyGate gate(*client.sandbox.proxy,
                       [](const std::string& target) { return target.find("/chunks/") != std::string::npos; });
        const fs::path into = client.sandbox.dir / "cancelled";
        fs::create_directories(into);
        ScriptedUser user({ScriptedUser::choose(into), ScriptedUser::yes(), ScriptedUser::yes(), ScriptedUser::ok()});
        page->restore_all();
        QVERIFY2(held_at(gate, 1), qPrintable(user.seen.join("\n")));
        QVERIFY(client.app->running_job());
        QVERIFY(client.app->runs().operation_view().can_cancel);
        client.app->runs().cancel_operation();  // asks first
        gate.open();
        QVERIFY(wait_until([&] { return !client.app->running_job() && user.seen.size() >= 4; }, 60s));
        QVERIFY2(user.seen[2].startsWith("Cancel current operation? | "), qPrintable(user.seen[2]));
        QCOMPARE(qtext(client.app->runs().activity().title), QString("Restore cancelled"));
        QVERIFY2(user.seen[3].startsWith("Restore cancelled | "), qPrintable(user.seen[3]));
        QVERIFY(user.seen[3].contains("\nAny files already restored remain at:\n"));
        const fs::path made = restored_folder(into);
        QVERIFY(!made.empty());
        for (const auto& entry : fs::recursive_directory_iterator(made))
            QVERIFY2(!entry.is_regular_file(), entry.path().c_str());
        QCOMPARE(client.app->active_history().front().value("operation", "backup"), std::string("backup"));
    }
    {
        // Pause while a chunk is on its way: no further chunk is asked for until Resume, then the file is whole.
        ProxyGate gate(*client.sandbox.proxy,
                       [](const std::string& target) { return target.find("/chunks/") != std::string::npos; });
        const fs::path into = client.sandbox.dir / "paused";
        fs::create_directories(into);
        ScriptedUser user({ScriptedUser::choose(into), ScriptedUser::yes(), ScriptedUser::ok()});
        const std::size_t before = chunk_requests();
        page = client.page<RestoreBrowser>();
        if (!page) {
            client.app->navigate("restore");
            page = open_restore_page(client);
        }
        page->restore_all();
        QVERIFY(held_at(gate, 1));
        QVERIFY(client.app->runs().operation_view().can_pause);
        client.app->runs().toggle_pause();
        QCOMPARE(client.app->runs().operation_view().pause_text, std::string("Resume"));
        gate.open();
        client.sandbox.proxy->set_alter({});
        // The held downloads land; the paused restore sends no further request and stays running. The waits are
        // the time in which an unpaused restore would have fetched the whole file many times over.
        QVERIFY(wait_until([&] { return chunk_requests() >= before + static_cast<std::size_t>(gate.held()); }));
        QTest::qWait(500);
        const std::size_t paused = chunk_requests();
        QTest::qWait(500);
        QCOMPARE(chunk_requests(), paused);
        QVERIFY(paused - before < 40);  // of the file's 48 chunks
        QVERIFY(client.app->running_job());
        client.app->runs().toggle_pause();
        QVERIFY(wait_until([&] { return !client.app->running_job() && user.seen.size() >= 3; }, 60s));
        QCOMPARE(qtext(client.app->runs().activity().title), QString("Restore complete"));
        const auto restored = files_below(restored_folder(into));
        QCOMPARE(restored.size(), std::size_t(1));
        QCOMPARE(read_bytes(restored.begin()->second), big);
        QVERIFY(chunk_requests() > paused);
    }
}

void RestorePageTest::large_folders_and_searches_come_a_hundred_at_a_time() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    for (int i = 0; i < 150; ++i) put_file(source / ("report-" + std::to_string(1000 + i) + ".txt"), "r");
    client.add_set("Reports", source);
    client.start();
    QVERIFY(client.run());
    client.sandbox.proxy->clear();

    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    QTreeWidgetItem* root = page->tree()->topLevelItem(0);
    // The top folder's first page: 100 entries and the hint for more.
    QCOMPARE(root->childCount(), 101);
    QTreeWidgetItem* more = root->child(100);
    QCOMPARE(more->text(0), QString("Load more entries\xe2\x80\xa6"));
    QVERIFY(page->activate(more));
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(root->childCount(), 150);  // the next page, added after the first
    QCOMPARE(root->child(100)->text(0), QString("report-1100.txt"));
    QVERIFY(page->item_for_path("report-1149.txt"));
    QCOMPARE(browse_requests(*client.sandbox.proxy).size(), std::size_t(2));

    // A search with exactly 100 results offers the next ones, which replace them.
    page->search_box()->setText("report");
    page->search_files();
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(page->tree()->topLevelItemCount(), 101);
    QTreeWidgetItem* next = page->tree()->topLevelItem(100);
    QCOMPARE(next->text(0), QString("More search results \xe2\x80\x94 press Enter"));
    QCOMPARE(page->note()->text(), QString("100 results shown. Select files to restore, or choose Folders to browse."));
    QVERIFY(page->activate(next));
    QVERIFY(wait_until([&] { return page->idle(); }));
    QCOMPARE(page->tree()->topLevelItemCount(), 50);
    QCOMPARE(page->tree()->topLevelItem(0)->text(0), QString("report-1100.txt"));
    QCOMPARE(page->note()->text(), QString("50 results shown. Select files to restore, or choose Folders to browse."));
}

void RestorePageTest::an_encrypted_run_asks_for_its_password_and_a_wrong_one_restores_nothing() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    const std::string secret = "correct horse battery";
    put_file(source / "Vertr\xc3\xa4ge/contract.pdf", std::string(100000, 'c'));
    put_file(source / "empty.txt", "");
    client.add_set("Private", source, true);
    client.start();
    {
        ScriptedUser user({ScriptedUser::type(qtext(secret)), ScriptedUser::press_button(QMessageBox::No)});
        QVERIFY(client.run());
    }
    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    QCOMPARE(page->item_for_path("empty.txt")->text(2), QString("Encrypted"));

    {
        // An empty encrypted file alone needs no password.
        select_only(page->tree(), {page->item_for_path("empty.txt")});
        const QStringList seen = restore_into(client, client.sandbox.dir / "empty", false);
        QVERIFY2(seen[1].startsWith("Restore files and folders | "), qPrintable(seen.join("\n")));
        QVERIFY2(seen[2].startsWith("Restore complete | "), qPrintable(seen.join("\n")));
        const auto restored = files_below(restored_folder(client.sandbox.dir / "empty"));
        QCOMPARE(restored.size(), std::size_t(1));
        QCOMPARE(read_bytes(restored.begin()->second), std::string());
    }
    {
        // A wrong password: the restore fails with the engine's message and leaves no file.
        page = open_restore_page(client);
        const fs::path into = client.sandbox.dir / "wrong";
        fs::create_directories(into);
        ScriptedUser user({ScriptedUser::choose(into), ScriptedUser::type("not the password"), ScriptedUser::yes(),
                           ScriptedUser::ok()});
        page->restore_all();
        QVERIFY(wait_until([&] { return user.seen.size() >= 4 && !client.app->running_job(); }, 60s));
        QCOMPARE(user.seen[1], QString("Encryption password | Enter the password used for this backup run:"));
        QVERIFY(user.masked_input);
        QVERIFY2(user.seen[3].startsWith("Restore needs attention | The encryption password is incorrect"),
                 qPrintable(user.seen[3]));
        QCOMPARE(qtext(client.app->runs().activity().title), QString("Restore needs attention"));
        QVERIFY(files_below(restored_folder(into)).empty());
    }
    {
        // The right one restores the whole run.
        page = open_restore_page(client);
        const fs::path into = client.sandbox.dir / "right";
        fs::create_directories(into);
        ScriptedUser user(
            {ScriptedUser::choose(into), ScriptedUser::type(qtext(secret)), ScriptedUser::yes(), ScriptedUser::ok()});
        page->restore_all();
        QVERIFY(wait_until([&] { return user.seen.size() >= 4 && !client.app->running_job(); }, 60s));
        QVERIFY2(user.seen[3].startsWith("Restore complete | "), qPrintable(user.seen[3]));
        const auto restored = files_below(restored_folder(into));
        QCOMPARE(restored.size(), std::size_t(2));
        QCOMPARE(read_bytes(restored_copy(restored, "Vertr\xc3\xa4ge/contract.pdf")), std::string(100000, 'c'));
    }
}

void RestorePageTest::a_destination_removed_before_the_restore_fails_naming_it() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    put_file(source / "a.txt", "alpha");
    client.add_set("Notes", source);
    client.start();
    QVERIFY(client.run());
    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);

    // The chosen folder goes away while the question is open.
    const fs::path into = client.sandbox.dir / "usb-stick";
    fs::create_directories(into);
    ScriptedUser user({ScriptedUser::choose(into),
                       [&](QWidget* dialog) {
                           fs::remove_all(into);
                           press(dialog, QMessageBox::Yes);
                       },
                       ScriptedUser::ok()});
    page->restore_all();
    QVERIFY(wait_until([&] { return user.seen.size() >= 3 && !client.app->running_job(); }, 60s));
    const QString destination = user.seen[1].section('\n', 1, 1);
    QVERIFY2(destination.startsWith(qtext(utf8_text(into / "Halvane Restore "))), qPrintable(destination));
    QVERIFY2(user.seen[2].startsWith("Restore needs attention | "), qPrintable(user.seen[2]));
    QVERIFY2(user.seen[2].endsWith("\nAny files already restored remain at:\n" + destination),
             qPrintable(user.seen[2]));
    QVERIFY(!fs::exists(into));
    QCOMPARE(client.app->active_history().front().value("operation", "backup"), std::string("backup"));
}

void RestorePageTest::runs_come_a_hundred_at_a_time() {
    CloudClient client;
    const fs::path source = client.sandbox.dir / "source";
    put_file(source / "a.txt", "alpha");
    client.add_set("Daily", source);
    client.start();
    QVERIFY(client.run());
    // 249 more finished runs of the same set, committed straight through the service client.
    const std::string set_id = client.app->active_job_ids().at(0);
    for (int i = 0; i < 249; ++i) {
        const ordered_json session = client.app->api()->start_session(set_id);
        client.app->api()->finalize(session["id"], {}, 0, ordered_json::object());
    }
    QCOMPARE(client.app->api()->backup_history(100, 200, true).size(), std::size_t(50));

    RestoreBrowser* page = open_restore_page(client);
    QVERIFY(page);
    QCOMPARE(page->points_box()->count(), 100);
    const auto wait_list = [&] { return wait_until([&] { return page->idle() && page->points_box()->isEnabled(); }); };
    const std::vector<std::pair<long long, int>> steps = {{100, 100}, {200, 50}};
    for (const auto& [offset, count] : steps) {
        page->page_points(100);  // "Older ›"
        QVERIFY(wait_list());
        QCOMPARE(page->point_offset(), offset);
        QCOMPARE(page->points_box()->count(), count);
    }
    // Past the last page: the note says so, and the list and the offset stay where they were.
    const std::string chosen = page->session_id();
    page->page_points(100);
    QVERIFY(wait_list());
    QCOMPARE(page->note()->text(),
             QString("No retained backups on this page. Use Newer to return, or run your first cloud backup."));
    QCOMPARE(page->point_offset(), 200LL);
    QCOMPARE(page->points_box()->count(), 50);
    QCOMPARE(page->session_id(), chosen);
    page->page_points(-100);  // "‹ Newer"
    QVERIFY(wait_list());
    QCOMPARE(page->point_offset(), 100LL);
    QCOMPARE(page->points_box()->count(), 100);

    // Arriving from History with a run that is not on the first page: that run's tree opens all the same.
    const std::string far = client.app->api()->backup_history(100, 200, true)[10]["id"];
    client.app->set_restore_session_id(far);
    page = open_restore_page(client);
    QVERIFY(page);
    QCOMPARE(page->point_offset(), 0LL);
    QCOMPARE(page->session_id(), far);
    QCOMPARE(page->point_text(), qtext("Selected history backup \xc2\xb7 " + far.substr(0, 8)));
    QVERIFY(page->is_loaded(page->tree()->topLevelItem(0)));
    QVERIFY(client.app->restore_session_id().empty());
}

QTEST_MAIN(RestorePageTest)
#include "restore_page_test.moc"
