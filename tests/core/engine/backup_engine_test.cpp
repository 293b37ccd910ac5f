// The engine core on real folders: the file selection (top-down order, exclusions, links, several sources,
// database rules), the estimate, warning book-keeping, the retry wait, whole-file hashes and the dispatch.
#include "core/engine/backup_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/engine/support/engine_access.h"
#include "support/test_support.h"
#include "util/hashing.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;
using halvane::testing::write_file;

// Turns the outcome of an action into text, so one EXPECT_EQ checks both that it threw and what it
// said: a run that ends normally yields "<no error>", which matches no expected message.
// Exceptions not derived from std::exception pass through to the test framework.
std::string error_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// Shared fixture: a temporary folder, an engine built with a null first argument, and a status
// callback that appends each text to statuses. Members are destroyed in reverse order, so the
// engine goes before the list its callback writes to and before the folder.
class Engine : public ::testing::Test {
protected:
    Engine() : engine(nullptr, [this](const std::string& text) { statuses.push_back(text); }) {}

    // Every (relative path) a sequence gives, in order.
    static std::vector<std::string> relatives(BackupEngine::FileSequence files) {
        // Pulls until the sequence returns an empty item. The walk is lazy, so the reading of
        // folders, and the warnings it raises, happen inside this loop rather than when the
        // sequence was made.
        std::vector<std::string> result;
        while (auto item = files()) result.push_back(item->relative);
        return result;
    }

    // The selected path and the path read from are the same here, and the last field says the data
    // does not come from a snapshot.
    static SourceMapping live(const fs::path& path) { return {path, path, false}; }

    // Writes each file with its own relative path as content, so its size equals the length of
    // that path: "a/b.txt" holds 7 bytes. The estimate test counts on this.
    void tree(const std::vector<std::string>& files) {
        for (const auto& relative : files) {
            const fs::path path = temp / "src" / relative;
            fs::create_directories(path.parent_path());
            write_file(path, relative);
        }
    }

    TempDir temp;
    std::vector<std::string> statuses;
    BackupEngine engine;
};

TEST_F(Engine, SourcesComeFromTheListOrTheSingleSourceWithoutEmptyEntries) {
    // A list with usable entries wins over the single source, so "/c" is absent from the result.
    EXPECT_EQ(seam(engine)._sources({{"sources", {"/a", "", "/b"}}, {"source", "/c"}}),
              (std::vector<fs::path>{"/a", "/b"}));
    // An empty list counts as no list, and the single source is used instead.
    EXPECT_EQ(seam(engine)._sources({{"sources", ordered_json::array()}, {"source", "/c"}}),
              (std::vector<fs::path>{"/c"}));
    EXPECT_TRUE(seam(engine)._sources({{"name", "x"}}).empty());
}

TEST_F(Engine, AFileSourceGivesItselfUnderItsOwnName) {
    write_file(temp / "report.txt", "x");
    auto files = seam(engine)._files(temp / "report.txt");
    const auto item = files();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, temp / "report.txt");
    EXPECT_EQ(item->relative, "report.txt");
    // The second call must report the end; a file source is a sequence of exactly one item.
    EXPECT_FALSE(files());
}

TEST_F(Engine, FoldersAreWalkedTopDownWithoutExcludedFoldersLinksOrSpecialFiles) {
    // The names probe where and how exclusion applies: the excluded folders sit at different
    // depths, while the lower-case "system volume information" must be kept, so the comparison is
    // case-sensitive.
    tree({"top.txt", "a/one.txt", "a/deep/two.txt", "b/three.txt", "a/System Volume Information/hidden.txt",
          "a/deep/$RECYCLE.BIN/bin.txt", ".halvane-state/state.txt", "system volume information/kept.txt"});
    fs::create_symlink(temp / "src" / "top.txt", temp / "src" / "a" / "link.txt");
    fs::create_directory_symlink(temp / "src" / "b", temp / "src" / "a" / "linked-folder");
    // A named pipe has to be recognised by its type. Opening it for reading in the ordinary way
    // would block until some writer appeared, and the test would hang.
    ASSERT_EQ(::mkfifo((temp / "src" / "pipe").c_str(), 0600), 0);

    const auto found = relatives(seam(engine)._files(temp / "src"));
    auto sorted = found;
    // Directory listing order is not fixed, so the set of files is compared sorted, while the
    // order rules are checked separately on the untouched list.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a/deep/two.txt", "a/one.txt", "b/three.txt",
                                                "system volume information/kept.txt", "top.txt"}));
    // The files of a folder come before everything below it, and each sub-tree is given in one piece.
    EXPECT_EQ(found.front(), "top.txt");
    // Gives the position in the walk. A name that was not found gives the list's size, which the
    // comparison above would already have reported.
    const auto at = [&](const std::string& name) {
        return std::find(found.begin(), found.end(), name) - found.begin();
    };
    EXPECT_LT(at("a/one.txt"), at("a/deep/two.txt"));
    // Folder a gives two files, so they must be neighbours: if b/three.txt came between them, the
    // distance would be 2.
    EXPECT_EQ(std::abs(at("a/one.txt") - at("a/deep/two.txt")), 1);
    // Exclusions, links and special files are left out silently; they must not turn a good run
    // into one with warnings.
    EXPECT_EQ(engine.report().warning_count, 0);
}

TEST_F(Engine, AFolderThatCannotBeListedIsASkippedWarningAndTheWalkGoesOn) {
    tree({"a.txt", "gone/x.txt", "file-now/y.txt", "z/last.txt"});
    auto files = seam(engine)._files(temp / "src");
    // This first pull lists the top folder and so queues its sub-folders by name. The changes
    // below therefore hit folders the walk knows about but has not opened yet.
    ASSERT_EQ(files()->relative, "a.txt");  // the top is listed; its folders are entered later
    fs::remove_all(temp / "src" / "gone");
    fs::remove_all(temp / "src" / "file-now");
    // Putting a file where the folder was makes the listing fail with ENOTDIR (20) instead of
    // ENOENT (2), which separates the two retry answers checked below.
    write_file(temp / "src" / "file-now", "now a file");

    std::vector<std::string> rest;
    while (auto item = files()) rest.push_back(item->relative);
    EXPECT_EQ(rest, std::vector<std::string>{"z/last.txt"});
    EXPECT_EQ(engine.report().warning_count, 2);
    EXPECT_EQ(engine.report().skipped_files, 2);
    // A missing folder may be back later; a file where the folder was is not fixed by waiting.
    EXPECT_EQ(engine.report().retryable_skipped_files, 1);
    // The expected text stops after the error number, so the system's own wording of the error is
    // not compared.
    const std::string gone = "Could not enumerate " + (temp / "src" / "gone").string() + ": [Errno 2] ";
    const std::string not_folder = "Could not enumerate " + (temp / "src" / "file-now").string() + ": [Errno 20] ";
    ASSERT_EQ(engine.report().warnings.size(), 2u);
    // Either folder may be visited first, so each prefix is searched for in the whole list instead
    // of at a fixed position.
    for (const auto& prefix : {gone, not_folder})
        EXPECT_TRUE(std::any_of(engine.report().warnings.begin(), engine.report().warnings.end(),
                                [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }))
            << prefix;
}

TEST_F(Engine, RootLabelsNumberAndCleanTheSourceName) {
    // Each label is the position, padded to at least two digits, and the cleaned last path part. A
    // run of other characters becomes one underscore: "!!" gives "_", and the two non-ASCII
    // letters (four bytes) also give one. Dots and spaces are trimmed from the ends, and "source"
    // stands in when nothing is left. The last path is split into two literals because "b" and "e"
    // are hex digits and would otherwise be read as part of the escape.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
        {"C:\\Data", 1, "01-Data"},
        {"D:\\", 2, "02-D"},
        {"/home/user/Documents", 1, "01-Documents"},
        {"/home/user/Documents/", 3, "03-Documents"},
        {"/", 1, "01-source"},
        {"/data/My Photos!! (2024)", 4, "04-My Photos_ _2024_"},
        {"/data/ .hidden. ", 10, "10-hidden"},
        {"/data/...", 100, "100-source"},
        {"/data/Fotos \xc3\x9c\xc3\x9c"
         "ber",
         5, "05-Fotos _ber"},
    };
    for (const auto& [path, index, label] : cases)
        EXPECT_EQ(BackupEngineTestAccess::_root_label(path, index), label) << path;
}

TEST_F(Engine, SeveralSourcesGetRootLabelsAndAMissingSourceIsARetryableSkip) {
    tree({"Data/a.txt", "Photos/2024/a.jpg"});
    const ordered_json job{{"name", "x"}};
    // The missing source stands in the middle on purpose: it still uses up number 02, so Photos
    // keeps 03 and its label does not depend on whether the other source is connected.
    const auto found = relatives(seam(engine)._mapped_files(
        {live(temp / "src" / "Data"), live(temp / "missing"), live(temp / "src" / "Photos")}, job));
    EXPECT_EQ(found, (std::vector<std::string>{"01-Data/a.txt", "03-Photos/2024/a.jpg"}));
    EXPECT_EQ(engine.report().warnings, std::vector<std::string>{"Source unavailable: " + (temp / "missing").string()});
    EXPECT_EQ(engine.report().skipped_files, 1);
    EXPECT_EQ(engine.report().retryable_skipped_files, 1);

    // One source: relative paths as they are.
    EXPECT_EQ(relatives(seam(engine)._mapped_files({live(temp / "src" / "Photos")}, job)),
              std::vector<std::string>{"2024/a.jpg"});
}

TEST_F(Engine, DatabaseFilesFollowTheRawSnapshotRules) {
    // The upper-case extension shows that database files are recognised whatever the case of their
    // suffix.
    tree({"db/SALES.MDF", "db/notes.txt"});
    // Expected when the job does not allow raw copies.
    const std::string first =
        "Skipped SALES.MDF: possible live database. Enable Firebird native exports for .fdb/.gdb, or select a "
        "completed database-native export (Firebird: gbak/nbackup). A raw VSS copy is not database-safe.";
    // Expected when raw copies are allowed but the source is read live: the permission alone is
    // not enough.
    const std::string live_text =
        "Skipped SALES.MDF: possible live database. Select a completed database-native export (Firebird: "
        "gbak/nbackup), or enable VSS for an unverified raw snapshot copy.";
    // Expected when the file is copied after all. It is a warning without a skip, so the run still
    // tells the user that the copy is unverified.
    const std::string raw =
        "SALES.MDF: raw database snapshot only; application consistency is NOT verified. A database-native backup "
        "and restore test are required.";
    struct Case {
        bool allow_raw;
        bool snapshot;
        std::vector<std::string> given;
        std::string warning;
        long long skipped;
    };
    const std::vector<Case> cases{
        {false, true, {"notes.txt"}, first, 1},
        {true, false, {"notes.txt"}, live_text, 1},
        {true, true, {"SALES.MDF", "notes.txt"}, raw, 0},
    };
    for (const auto& c : cases) {
        // A new engine per case starts with an empty report, so the counts belong to this case
        // alone.
        BackupEngine fresh;
        const fs::path folder = temp / "src" / "db";
        auto found = relatives(
            seam(fresh)._mapped_files({{folder, folder, c.snapshot}}, {{"allow_raw_database_snapshot", c.allow_raw}}));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.given);
        EXPECT_EQ(fresh.report().warnings, std::vector<std::string>{c.warning});
        EXPECT_EQ(fresh.report().skipped_files, c.skipped);
        // The skip follows from the job's settings and the kind of source, so it is not counted as
        // something a later retry could cure.
        EXPECT_EQ(fresh.report().retryable_skipped_files, 0);
    }
}

TEST_F(Engine, FirebirdDatabasesAreReplacedByTheirExports) {
    tree({"db/shop.fdb", "db/old.GDB"});
    const fs::path exports = temp / "exports";
    fs::create_directories(exports);
    std::vector<fs::path> asked;
    EngineOptions options;
    // Stands in for the real exporter: it records the database path it is asked for, fails for one
    // database and writes a small export file for the other.
    options.firebird_exporter = [&](const fs::path& database, const BackupSet& job,
                                    const std::optional<std::string>& password, OperationControl&,
                                    const BackupEngine::Status&) {
        EXPECT_TRUE(job.firebird_export());
        EXPECT_EQ(password, std::optional<std::string>("secret"));
        asked.push_back(database);
        // The true flag marks the failure as retryable, which is what raises
        // retryable_skipped_files to 1 at the end.
        if (database.filename() == "old.GDB") throw SourceReadError("gbak failed", true);
        const fs::path file = exports / "shop.fbk";
        write_file(file, "export");
        // The pointer is null but carries a deleter, which shared_ptr runs when the last owner
        // lets go. Whoever holds the export thus decides how long the file lives; file is captured
        // by value because the local is gone by then.
        return BackupEngine::DatabaseExport{file, std::shared_ptr<void>(nullptr, [file](void*) { fs::remove(file); })};
    };
    BackupEngine engine(nullptr, {}, {}, options);
    seam(engine)._database_password("secret");
    const fs::path folder = temp / "src";
    // The live path is the selected path joined with the file's path inside the read path.
    auto files = seam(engine)._mapped_files({{folder, temp / "snapshot-root", false}}, {{"firebird_export", true}});
    // The read folder is created after the sequence, which works because nothing is read before
    // the first pull.
    fs::create_directories(temp / "snapshot-root" / "db");
    write_file(temp / "snapshot-root" / "db" / "shop.fdb", "db");
    write_file(temp / "snapshot-root" / "db" / "old.GDB", "db");

    std::vector<std::string> found;
    while (auto item = files()) {
        found.push_back(item->relative);
        if (item->relative == "db/shop.fdb.fbk") {
            EXPECT_EQ(item->path, exports / "shop.fbk");
            EXPECT_TRUE(fs::exists(item->path));  // until the next file is asked for
        }
    }
    EXPECT_EQ(found, std::vector<std::string>{"db/shop.fdb.fbk"});
    // Asking for the next item released the export, so the temporary file was removed by its
    // deleter.
    EXPECT_FALSE(fs::exists(exports / "shop.fbk"));
    std::sort(asked.begin(), asked.end());
    // The exporter got paths below the selected folder, not below snapshot-root where the files
    // were found: it has to address the live database.
    EXPECT_EQ(asked, (std::vector<fs::path>{folder / "db" / "old.GDB", folder / "db" / "shop.fdb"}));
    EXPECT_EQ(engine.report().warnings, std::vector<std::string>{"Skipped db/old.GDB: gbak failed"});
    EXPECT_EQ(engine.report().retryable_skipped_files, 1);
}

TEST_F(Engine, FirebirdFilesWithoutAnExporterFollowTheOtherRules) {
    tree({"shop.fdb"});
    EngineOptions options;
    // Without an exporter, the job's firebird_export flag alone cannot produce an export, so the
    // file falls back to the skip for possible live databases.
    options.firebird_exporter = nullptr;
    BackupEngine engine(nullptr, {}, {}, options);
    const auto found = relatives(seam(engine)._mapped_files({live(temp / "src")}, {{"firebird_export", true}}));
    EXPECT_TRUE(found.empty());
    ASSERT_EQ(engine.report().warnings.size(), 1u);
    EXPECT_EQ(engine.report().warnings[0].rfind("Skipped shop.fdb: possible live database. Enable Firebird", 0), 0u);
}

TEST_F(Engine, WarningsAreCountedKeptCutAndAllShown) {
    // Even numbers are skips (75 of 150) and multiples of four are also retryable (0 to 148, so
    // 38); the retryable ones are thus a subset of the skips.
    for (int i = 0; i < 150; ++i) seam(engine)._warning("warning " + std::to_string(i), i % 2 == 0, i % 4 == 0);
    EXPECT_EQ(engine.report().warning_count, 150);
    EXPECT_EQ(engine.report().warnings.size(), 100u);
    // The list keeps the first 100 texts and drops later ones, while the counters and the status
    // callback go on to 150.
    EXPECT_EQ(engine.report().warnings.back(), "warning 99");
    EXPECT_EQ(statuses.size(), 150u);
    EXPECT_EQ(engine.report().skipped_files, 75);
    EXPECT_EQ(engine.report().retryable_skipped_files, 38);
    const auto report = seam(engine)._report();
    EXPECT_EQ(report.size(), 4u);
    EXPECT_EQ(report["warnings"].size(), 100u);
    EXPECT_EQ(report["warning_count"], 150);
    EXPECT_EQ(report["skipped_files"], 75);
    EXPECT_EQ(report["retryable_skipped_files"], 38);

    BackupEngine other(nullptr, [this](const std::string& text) { statuses.push_back(text); });
    const std::string long_text(4000, 'x');
    // The leading letter takes two bytes in UTF-8. A cut at 1000 bytes would leave 998 x after it;
    // a cut at 1000 characters leaves 999. The callback gets the uncut text.
    seam(other)._warning("\xc3\xa9" + long_text + "tail");
    EXPECT_EQ(other.report().warnings[0], "\xc3\xa9" + std::string(999, 'x'));  // 1000 characters, not bytes
    EXPECT_EQ(statuses.back(), "\xc3\xa9" + long_text + "tail");
}

TEST_F(Engine, TheStatusFollowsSkipsAndWarnings) {
    EXPECT_EQ(seam(engine)._result_status(), "complete");
    seam(engine)._warning("look");
    EXPECT_EQ(seam(engine)._result_status(), "warning");
    // A skip outranks a plain warning: something is missing from the backup, so the result is
    // "partial" although the earlier warning is still counted.
    seam(engine)._warning("left out", true);
    EXPECT_EQ(seam(engine)._result_status(), "partial");
}

TEST_F(Engine, TheEstimateCountsFilesAndBytesOfExistingSources) {
    tree({"a/b.txt", "c.txt", "System Volume Information/x.txt"});
    write_file(temp / "src" / "big.bin", std::string(1500, 'b'));
    fs::create_symlink(temp / "src" / "big.bin", temp / "src" / "link.bin");
    write_file(temp / "single.txt", "12345");
    // Progress goes into the same list as the status texts, so the comparison below also fixes
    // their order. std::to_string prints six decimals, hence "progress 0.000000".
    engine.progress = [this](double value) { statuses.push_back("progress " + std::to_string(value)); };
    const auto [count, bytes] = seam(engine)._estimate_work(
        {live(temp / "src"), live(temp / "single.txt"), live(temp / "missing"), live(temp / "src" / "link.bin")});
    EXPECT_EQ(count, 4);
    // In order: a/b.txt, c.txt, big.bin and single.txt. The link adds nothing, either inside the
    // folder or as a source of its own, and the missing source is passed over without a status
    // text.
    EXPECT_EQ(bytes, 7 + 5 + 1500 + 5);
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "Scanning selected sources to estimate total backup work…", "progress 0.000000",
                            "Approximately 4 files · 1,517 source bytes. Source changes and native exports can "
                            "change these totals."}));
}

TEST_F(Engine, FileHashesCoverEveryBlock) {
    // Three full blocks and a rest of 17 bytes, so both the repeated read and the short last one
    // are covered.
    std::string content(3 * HASH_BLOCK_SIZE + 17, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks differ from each other unless the
    // block size is a multiple of it, and a block left out or read twice changes the hash.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(temp / "f.bin", content);
    EXPECT_EQ(seam(engine)._hash_file(temp / "f.bin"), sha256_hex(content));
    write_file(temp / "empty", "");
    EXPECT_EQ(seam(engine)._hash_file(temp / "empty"), sha256_hex(""));
    // Cancelling comes last because it stays in force for later calls on this engine.
    engine.cancel();
    EXPECT_THROW(seam(engine)._hash_file(temp / "f.bin"), BackupCancelled);
}

TEST_F(Engine, CapturesUseTheEnginesControl) {
    write_file(temp / "f.txt", "hello");
    const auto capture = seam(engine)._capture(temp / "f.txt", "f.txt");
    EXPECT_EQ(capture.manifest()["file_hash"], sha256_hex("hello"));
    EXPECT_EQ(capture.manifest()["encrypted"], false);
    engine.cancel();
    EXPECT_THROW((void)seam(engine)._capture(temp / "f.txt", "f.txt"), BackupCancelled);
}

TEST_F(Engine, TheRetryWaitEndsAtOnceOnCancelButNotOnPause) {
    const auto started = std::chrono::steady_clock::now();
    // If the wait did honour the pause, this test would hang: resume is called on this same
    // thread, after the wait.
    engine.pause();
    seam(engine)._retry_wait(0.05);  // a pause does not hold the wait
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    engine.resume();

    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine.cancel();
    });
    const auto waiting = std::chrono::steady_clock::now();
    // The wait asks for 30 seconds but has to end soon after the cancel at about 50 ms. The limit
    // of 10 seconds below leaves room for a slow machine and still proves the early end.
    EXPECT_THROW(seam(engine)._retry_wait(30), BackupCancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(10));
}

TEST_F(Engine, DispatchChecksCancellationSetsThePhaseAndResetsTheCounters) {
    ordered_json files{{"id", "l"}, {"name", "Local"}, {"destination", "local"}};
    // Leaves traces of an earlier run, here a retryable skip and below a chunk size and capture
    // directory, so the checks after the dispatch prove a reset and not just untouched defaults.
    seam(engine)._warning("old", true, true);
    seam(engine)._run_settings(1000, temp.path());
    EXPECT_EQ(error_message([&] { engine.backup_set(BackupSet(files)); }),
              "Choose at least one file or folder to back up.");
    // The phase has moved on although the run failed: it is set before the job's sources are
    // looked at.
    EXPECT_EQ(engine.control.phase(), PHASE_CAPTURING);
    EXPECT_EQ(engine.report().warning_count, 0);
    EXPECT_EQ(engine.report().skipped_files, 0);
    EXPECT_EQ(engine.report().retryable_skipped_files, 0);
    EXPECT_TRUE(engine.report().warnings.empty());
    EXPECT_FALSE(seam(engine)._chunk_size());
    EXPECT_FALSE(seam(engine)._capture_directory());

    // An image set takes the image path, whose first check is the administrator test.
    ordered_json image{{"id", "i"}, {"name", "Image"}, {"destination", "local"}, {"kind", "disk_image"}};
    EngineOptions not_admin;
    // The answer is fixed here, so the result does not depend on the account that runs the tests.
    not_admin.image_settings.is_admin = [] { return false; };
    BackupEngine image_engine(nullptr, {}, {}, not_admin);
    EXPECT_EQ(error_message([&] { image_engine.backup_set(BackupSet(image)); }),
              "Windows image creation needs administrator approval. Run this set from Halvane and accept its Windows "
              "elevation prompt.");

    // A control cancelled before the run stops it before anything else, whatever the destination.
    for (const char* destination : {"local", "cloud"}) {
        BackupEngine cancelled;
        cancelled.cancel();
        ordered_json job{{"id", "c"}, {"name", "C"}, {"destination", destination}};
        EXPECT_THROW(cancelled.backup_set(BackupSet(job)), BackupCancelled);
        // The phase is still the initial one, so the cancellation was noticed before the dispatch
        // changed anything.
        EXPECT_EQ(cancelled.control.phase(), PHASE_PREPARING);
    }
}

}  // namespace
}  // namespace halvane
