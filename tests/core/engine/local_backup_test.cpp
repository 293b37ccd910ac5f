// Local file backups end to end on real folders: the mirror, the dated points and their blobs, the changed-only
// history, skipped files, refusals before anything is touched, damage in the catalogue, and restores of every
// point through the catalogue's reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/capture/retries.h"
#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "support/test_support.h"
#include "util/hashing.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::error_of;
using halvane::testing::read_file;
using halvane::testing::read_tree;
using halvane::testing::TempDir;
using halvane::testing::Tree;
using halvane::testing::write_file;

// A missing folder gives an empty list, because the error_code form of the iterator ends at once
// instead of throwing. Tests that must tell missing from empty use fs::exists. Sorting is needed
// as folders are read in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The result is a set, so the order of entries is ignored and two entries with one path count
// once. The key must be present: operator[] on a const JSON object does not check for it.
std::set<std::string> paths_of(const ordered_json& manifest, const char* key) {
    std::set<std::string> paths;
    for (const auto& entry : manifest[key]) paths.insert(entry["relative_path"].get<std::string>());
    return paths;
}
std::set<std::string> files_of(const ordered_json& manifest) { return paths_of(manifest, "files"); }
std::set<std::string> folders_of(const ordered_json& manifest) { return paths_of(manifest, "directories"); }

// Every run builds a new engine, so two runs share just what is on disk and what `job` holds.
// Tests change `job`, or set a hook, between calls of run().
class LocalBackup : public ::testing::Test {
protected:
    ordered_json run() {
        EngineOptions options;
        options.local_workers = workers;
        // The options have to be changed before the engine is built from them; the engine hook
        // below needs the finished engine.
        if (on_options) on_options(options);
        BackupEngine engine(
            nullptr,
            [this](const std::string& text) {
                // The text is recorded before the hook sees it, so a hook that cancels the run
                // still leaves its trigger in `statuses`.
                statuses.push_back(text);
                if (on_status) on_status(text);
            },
            {}, options);
        if (on_engine) on_engine(engine);
        // The record keeps what a run settled on, also after a failure, as the run life cycle stores it.
        struct Keep {
            // The destructor writes the folder name back to `job` on a normal return and while an
            // exception passes through. Without it a later run could not know which folder an
            // earlier one had settled on.
            ordered_json& job;
            BackupEngine::SetFindings findings;
            ~Keep() {
                if (findings.local_storage_name) job["local_storage_name"] = *findings.local_storage_name;
            }
        } keep{job, {}};
        return engine.backup_set(BackupSet(job), std::nullopt, &keep.findings);
    }

    // Missing parent folders are made, so a test can name a deep path without preparing it.
    void put(const std::string& relative, const std::string& content) {
        const fs::path path = src / relative;
        fs::create_directories(path.parent_path());
        write_file(path, content);
    }

    // "Docs" is the set's name in `job`. The path is worked out from `target` on each call, so it
    // follows a test that moves the target.
    fs::path set_folder() const { return target / "Halvane Backups" / "Docs"; }
    fs::path mirror() const { return set_folder() / "current"; }
    ordered_json manifest() const { return read_json(set_folder() / "manifest.json"); }
    std::vector<std::string> points() const {
        auto names = names_in(set_folder() / "snapshots");
        // Cuts the five characters of ".json". Stamps run from year to microsecond in fixed
        // widths, so sorted by name they are in order of time: the first is the oldest point,
        // back() the newest.
        for (auto& name : names) name = name.substr(0, name.size() - 5);
        return names;
    }
    std::vector<std::string> history() const { return names_in(set_folder() / "history"); }
    // Counts every regular file below the blob folder, so a stray temporary would raise the count
    // too. It throws when the folder does not exist.
    std::size_t blob_count() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(set_folder() / "contents"))
            if (entry.is_regular_file()) ++count;
        return count;
    }
    ordered_json point_manifest(const std::string& stamp) const {
        return read_json(set_folder() / "snapshots" / (stamp + ".json"));
    }

    // The tree a point restores to, through the catalogue's reader, after verifying it.
    Tree restored(const std::string& point_id) {
        // A new reader is opened for each call, so what it knows comes from disk and not from an
        // earlier look.
        LocalCatalog catalog(set_folder());
        catalog.verify(point_id);
        // Each restore gets a new numbered folder, so files of an earlier restore cannot hide one
        // that is missing from this one.
        const fs::path out = temp / ("restore-" + std::to_string(++_restores));
        catalog.restore(point_id, out);
        return read_tree(out);
    }

    // Makes `relative` unreadable once the run reaches it: a folder takes the file's place, so opening works but
    // reading fails, whatever user the tests run as.
    void unreadable_during_run(const std::string& relative) {
        // The status before a capture is a seam of the one-at-a-time loop only: the parallel capture announces a
        // file when its (already captured) result is applied.
        workers = 1;
        // The hook outlives this function, so it keeps its own copy of the name. It stays in place
        // for later runs until a test clears it.
        on_status = [this, relative](const std::string& text) {
            // Matches a status such as "Capturing file 2 of approximately 3: victim.txt" by its
            // start and its end. The size is compared first because the subtraction would wrap
            // around on a shorter text.
            const std::string tail = ": " + relative;
            if (text.rfind("Capturing file ", 0) != 0 || text.size() < tail.size() ||
                text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
                return;
            // The swap happens inside the status callback, between the announcement and the
            // capture. Reading a folder as a file fails with EISDIR, number 21 on Linux, which is
            // why warnings below contain "[Errno 21]".
            fs::remove(src / relative);
            fs::create_directories(src / relative);
        };
    }

    // `src` and `target` are built from temp, and `job` from both, so the order of these members
    // matters.
    TempDir temp;
    fs::path src = temp / "src";
    fs::path target = temp / "target";
    // `job` copies the paths as text. A test that assigns `src` or `target` later must change
    // "sources" or "local_target" as well. With snapshots off the sources are read directly,
    // without a warning about it.
    ordered_json job{{"id", "job-1"},
                     {"owner_id", "account-1"},
                     {"name", "Docs"},
                     {"destination", "local"},
                     {"kind", "files"},
                     {"sources", {src.string()}},
                     {"local_target", target.string()},
                     {"snapshot_mode", "off"}};
    std::vector<std::string> statuses;
    std::function<void(const std::string&)> on_status;
    std::function<void(BackupEngine&)> on_engine;
    std::function<void(EngineOptions&)> on_options;
    std::size_t workers = 0;  // the engine's local_workers

private:
    int _restores = 0;
};

TEST_F(LocalBackup, AFirstRunMirrorsTheSourcesAndRecordsAFullPoint) {
    put("a.txt", "alpha");
    put("docs/b.txt", std::string(5 * 1024 * 1024, 'b'));  // more than one copy block
    put("docs/deep/c.txt", "");
    // These folders hold no file, so they can reach the catalogue and the restore only through the
    // list of directories.
    fs::create_directories(src / "empty" / "inner");
    // A time with digits down to the nanosecond shows how much of it the copy keeps.
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123456789);
    fs::last_write_time(src / "a.txt", fs::file_time_type::clock::from_sys(when));

    const auto result = run();
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["files"], 3);
    // Five bytes of "alpha", 5242880 of b.txt and none of c.txt. The empty file still counts as a
    // file and has a blob of its own.
    EXPECT_EQ(result["uploaded_bytes"], 5 + 5 * 1024 * 1024);
    EXPECT_EQ(result["logical_bytes"], 5 + 5 * 1024 * 1024);
    EXPECT_EQ(result["local"], true);
    EXPECT_EQ(result["destination"], mirror().string());
    EXPECT_EQ(result["warnings"], ordered_json::array());
    EXPECT_EQ(result["retryable_skipped_files"], 0);
    // The run settled on this name itself; Keep put it into `job`.
    EXPECT_EQ(job["local_storage_name"], "Docs");

    EXPECT_EQ(read_tree(mirror()), read_tree(src));
    // The mirror keeps microseconds: of the fraction 123456789 the last three digits are cut, not
    // rounded, leaving 123456000.
    EXPECT_EQ(fs::last_write_time(mirror() / "a.txt"),
              fs::last_write_time(src / "a.txt") - std::chrono::nanoseconds(789));
    // Compared as raw text, so the order of the keys and the spaces after "," and ":" count as
    // well.
    EXPECT_EQ(read_file(set_folder() / "halvane-set.json"), "{\"job_id\": \"job-1\", \"owner_id\": \"account-1\"}");

    const auto stamps = points();
    ASSERT_EQ(stamps.size(), 1u);
    const auto point = point_manifest(stamps[0]);
    EXPECT_EQ(point["format"], 2);
    EXPECT_EQ(point["status"], "complete");
    EXPECT_EQ(point["job_id"], "job-1");
    // Parents of files and empty folders are both listed, each by its path below the source. The
    // source folder itself is not.
    EXPECT_EQ(folders_of(point), (std::set<std::string>{"docs", "docs/deep", "empty", "empty/inner"}));
    EXPECT_EQ(point["files"][0]["file_hash"], sha256_hex("alpha"));
    EXPECT_EQ(manifest()["snapshot_id"], stamps[0]);
    // manifest.json describes the newest point, so its id and file list must agree with that
    // point's own manifest.
    EXPECT_EQ(manifest()["files"], point["files"]);
    EXPECT_EQ(blob_count(), 3u);
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(restored("point:" + stamps[0]), read_tree(src));
    EXPECT_EQ(statuses.back(), "Local backup complete at " + mirror().string());
}

TEST_F(LocalBackup, AnUnchangedRunCopiesNothingAndKeepsNoHistory) {
    put("a.txt", "alpha");
    put("sub/b.txt", "beta");
    run();
    // Keeps the inode number of the copy. A file written beside it and renamed over it would have
    // another one.
    struct stat before {};
    ::stat((mirror() / "a.txt").c_str(), &before);

    const auto result = run();
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["uploaded_bytes"], 0);
    // The logical size counts all protected files, 5 + 4 bytes, whether or not they had to be
    // copied.
    EXPECT_EQ(result["logical_bytes"], 9);
    struct stat after {};
    ::stat((mirror() / "a.txt").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
    // history() would give an empty list for an empty folder too, so this asks for the folder
    // itself.
    EXPECT_FALSE(fs::exists(set_folder() / "history"));
    const auto stamps = points();
    // A run without changes still records a point. Both points refer to the same two blobs, so a
    // further point costs no second copy of the contents.
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(point_manifest(stamps[0])["files"], point_manifest(stamps[1])["files"]);
    EXPECT_EQ(blob_count(), 2u);
}

TEST_F(LocalBackup, AnEditedFileKeepsItsOldVersionInTheRunsHistory) {
    put("notes.txt", "first version");
    put("other.txt", "same");
    // Large enough to be compared while it is captured; edited in place to the same size.
    std::string large(400 * 1024, 'l');
    put("large.bin", large);
    // Has the same content as large.bin at first, so the two share one blob until large.bin is
    // edited.
    put("large-same.bin", large);
    run();
    put("notes.txt", "second, longer version");
    // Changes one byte in the middle. The size stays the same, so comparing sizes alone would miss
    // it.
    large[200 * 1024] = 'X';
    put("large.bin", large);
    const auto result = run();
    // The new text has 22 bytes, and large.bin counts in full with 409600 although one byte
    // changed.
    EXPECT_EQ(result["uploaded_bytes"], 22 + 400 * 1024);
    EXPECT_EQ(read_file(mirror() / "large.bin"), large);

    ASSERT_EQ(history().size(), 1u);
    const std::string stamp = history()[0];
    EXPECT_TRUE(is_stamp(stamp));
    EXPECT_EQ(read_file(set_folder() / "history" / stamp / "notes.txt"), "first version");
    const auto index = read_json(set_folder() / "history-index" / (stamp + ".json"));
    EXPECT_EQ(index["job_id"], "job-1");
    EXPECT_EQ(index["file_hashes"]["notes.txt"], sha256_hex("first version"));
    EXPECT_EQ(index["file_hashes"]["large.bin"], sha256_hex(std::string(400 * 1024, 'l')));
    // Files that did not change are neither moved to the history nor listed in its index.
    EXPECT_EQ(index["file_hashes"].size(), 2u);
    // One line, ", " between items and ": " after keys.
    EXPECT_EQ(read_file(set_folder() / "history-index" / (stamp + ".json")), dump_line(index));
    EXPECT_EQ(read_file(mirror() / "notes.txt"), "second, longer version");
    // Three blobs after the first run, since the two large files share one, plus the new notes.txt
    // and the new large.bin. The old blobs stay because the first point needs them.
    EXPECT_EQ(blob_count(), 5u);
    // The history folder is offered as a legacy point that verifies with its checksums.
    LocalCatalog catalog(set_folder());
    const auto verified = catalog.verify("legacy:" + stamp);
    // Zero means that every file in the history folder had a checksum in the index to be verified
    // against.
    EXPECT_EQ(verified["without_historical_checksum"], 0);
}

TEST_F(LocalBackup, ADeletedFileLeavesTheMirrorButOlderPointsStillRestoreIt) {
    put("keep.txt", "keep");
    put("gone/old.txt", "old content");
    run();
    const std::string first = points()[0];
    fs::remove_all(src / "gone");
    run();

    EXPECT_FALSE(fs::exists(mirror() / "gone"));  // the emptied folder goes too
    ASSERT_EQ(history().size(), 1u);
    // The history repeats the folders of the mirror, so the old file is found under its full
    // relative path.
    EXPECT_EQ(read_file(set_folder() / "history" / history()[0] / "gone" / "old.txt"), "old content");
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "Retained deleted file gone/old.txt") != statuses.end());
    const std::string second = points()[1];
    EXPECT_EQ(point_manifest(second)["files"].size(), 1u);
    // The file is gone from the mirror by now, so its content must come from the point's blobs.
    EXPECT_EQ(restored("point:" + first).files.at("gone/old.txt"), "old content");
    EXPECT_EQ(restored("point:" + second), read_tree(src));
}

TEST_F(LocalBackup, FolderAndFileSwapsRetainWhatTheyReplace) {
    put("a/x.txt", "x");
    put("a/y/z.txt", "z");
    put("b", "b was a file");
    run();
    // Each swap puts an entry where one of the other kind stands. The old one has to leave the
    // mirror before the new one can be written, and a folder takes all its files along.
    fs::remove_all(src / "a");
    put("a", "a is a file now");
    fs::remove(src / "b");
    put("b/c.txt", "c");
    const auto result = run();
    EXPECT_EQ(result["status"], "complete");

    EXPECT_EQ(read_tree(mirror()), read_tree(src));
    ASSERT_EQ(history().size(), 1u);
    const Tree kept = read_tree(set_folder() / "history" / history()[0]);
    // Every replaced file is kept under the path it had, including the one two levels down in the
    // former folder.
    EXPECT_EQ(kept.files,
              (std::map<std::string, std::string>{{"a/x.txt", "x"}, {"a/y/z.txt", "z"}, {"b", "b was a file"}}));
    const auto index = read_json(set_folder() / "history-index" / (history()[0] + ".json"));
    EXPECT_EQ(index["file_hashes"].size(), 3u);
    EXPECT_EQ(restored("point:" + points()[1]), read_tree(src));
    EXPECT_EQ(restored("point:" + points()[0]).files.at("a/y/z.txt"), "z");
}

TEST_F(LocalBackup, SeveralSourcesGetATopFolderEach) {
    put("Data/a.txt", "a");
    put("Photos/2024/p.jpg", "p");
    // With several sources each gets a top folder made of its position and its name, so two
    // sources cannot mix their files.
    job["sources"] = {(src / "Data").string(), (src / "Photos").string()};
    run();
    EXPECT_EQ(names_in(mirror()), (std::vector<std::string>{"01-Data", "02-Photos"}));
    EXPECT_EQ(read_file(mirror() / "02-Photos" / "2024" / "p.jpg"), "p");
    // Unlike the root of a single source, these top folders are directories in the catalogue.
    EXPECT_EQ(folders_of(manifest()), (std::set<std::string>{"01-Data", "02-Photos", "02-Photos/2024"}));
}

TEST_F(LocalBackup, WarningsWithoutSkipsMakeAWarningRunWithACompletePoint) {
    put("Data/a.txt", "a");
    put("Photos/p.jpg", "p");
    job["sources"] = {(src / "Data").string(), (src / "Photos").string()};
    // Asking for snapshots is what makes their absence worth a warning.
    job["snapshot_mode"] = "auto";
    on_options = [](EngineOptions& options) {
        // A computer without a snapshot helper: every source is read live, with a warning.
        options.snapshot_settings.is_admin = [] { return true; };
        options.snapshot_settings.helper = [](const fs::path&) { return std::nullopt; };
    };
    const auto result = run();
    // The run and the point are judged apart. A warning marks the run, but a point is partial only
    // when something was skipped, and here each file was read.
    EXPECT_EQ(result["status"], "warning");
    EXPECT_EQ(result["warning_count"], 2);
    EXPECT_EQ(result["skipped_files"], 0);
    ASSERT_EQ(result["warnings"].size(), 2u);
    EXPECT_EQ(result["warnings"][0].get<std::string>().rfind("Snapshot unavailable for " + (src / "Data").string(), 0),
              0u);
    EXPECT_EQ(result["files"], 2);
    const auto point = point_manifest(points()[0]);
    EXPECT_EQ(point["status"], "complete");
    EXPECT_EQ(point["warning_count"], 2);
    EXPECT_EQ(point["warnings"], result["warnings"]);
}

TEST_F(LocalBackup, OneUnreadableFileMakesThePointPartialAndDeletesOrPrunesNothing) {
    put("victim.txt", "previous version");
    put("deleted.txt", "still in the mirror");
    put("fine.txt", "fine");
    // With a limit of one, a single pruning by the third run would show at once.
    job["retention_max_versions"] = 1;
    run();
    put("fine.txt", "fine, edited");
    run();  // retention keeps one point
    ASSERT_EQ(points().size(), 1u);
    const std::string before = points()[0];
    // A partial run cannot be taken as a full picture of the source, so this deletion must not be
    // carried out in the mirror yet.
    fs::remove(src / "deleted.txt");
    put("fine.txt", "fine, edited again");
    unreadable_during_run("victim.txt");

    const auto result = run();
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["skipped_files"], 1);
    EXPECT_EQ(result["retryable_skipped_files"], 0);
    ASSERT_EQ(result["warnings"].size(), 1u);
    EXPECT_EQ(result["warnings"][0].get<std::string>().rfind("Skipped victim.txt: [Errno 21] ", 0), 0u);
    // Counts what this run captured, fine.txt alone. The point below still lists three files.
    EXPECT_EQ(result["files"], 1);

    EXPECT_EQ(read_file(mirror() / "victim.txt"), "previous version");
    EXPECT_EQ(read_file(mirror() / "deleted.txt"), "still in the mirror");
    const auto stamps = points();
    // The limit is one version, but a partial point must not push out the last complete one.
    ASSERT_EQ(stamps.size(), 2u);  // nothing pruned
    EXPECT_EQ(stamps[0], before);
    const auto point = point_manifest(stamps[1]);
    EXPECT_EQ(point["status"], "partial");
    std::map<std::string, std::string> hashes;
    for (const auto& entry : point["files"]) hashes[entry["relative_path"]] = entry["file_hash"];
    // The point is filled up from the catalogue before it: victim.txt and deleted.txt keep their
    // old hashes, while fine.txt has its new one. That is why it can restore all three.
    EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"deleted.txt", sha256_hex("still in the mirror")},
                                                          {"fine.txt", sha256_hex("fine, edited again")},
                                                          {"victim.txt", sha256_hex("previous version")}}));
    EXPECT_EQ(restored("point:" + stamps[1]).files.at("victim.txt"), "previous version");
}

TEST_F(LocalBackup, NamesWindowsCannotHoldAreCataloguedUnderThePrivateMappingAndComeBack) {
    put("keep.txt", "kept");
    put("10:30.txt", "colon");
    put("aux.txt", "device");
    put("ends in dot.", "dot");
    put("trailing blank ", "blank");
    put("bad:folder/inner.txt", "below a bad folder");
    // The two names differ in one byte that is not valid UTF-8. Putting one substitute character
    // for such bytes would give both the same name.
    put("x-\xff.txt", "not utf-8 one");
    put("x-\xfe.txt", "not utf-8 two");
    put("Case.txt", "upper");
    put("case.txt", "lower");
    put("Docs/a.txt", "a");
    put("docs/b.txt", "b");
    const Tree source = read_tree(src);

    const auto result = run();
    EXPECT_EQ(result["status"], "complete");
    // Each put above makes one file; nothing is merged, although two pairs of paths differ only in
    // letter case.
    EXPECT_EQ(result["files"], 12);
    EXPECT_EQ(result["skipped_files"], 0);
    EXPECT_EQ(result["warnings"], ordered_json::array());

    const std::set<std::string> catalogued = files_of(manifest());
    // A character that cannot stay moves to U+F000 plus its byte: ":" is 3A and becomes U+F03A, a
    // final "." is 2E and becomes U+F02E. In a device name the last letter moves, so the "x" of
    // "aux", 78, becomes U+F078. Bytes that are not UTF-8 move in the same way, FF to U+F0FF.
    for (const std::string name : {"keep.txt", "10\uf03a30.txt", "au\uf078.txt", "ends in dot\uf02e",
                                   "trailing blank\uf020", "bad\uf03afolder/inner.txt", "x-\uf0ff.txt", "x-\uf0fe.txt"})
        EXPECT_EQ(catalogued.count(name), 1u) << name;
    // Of each pair of case twins, one keeps its name and the later one has its first letter mapped.
    EXPECT_EQ(catalogued.count("Case.txt") + catalogued.count("\uf043ase.txt"), 1u);
    // Which twin comes later depends on the order of the folder listing, so either result is
    // accepted for each name.
    EXPECT_EQ(catalogued.count("case.txt") + catalogued.count("\uf063ase.txt"), 1u);

    LocalCatalog catalog(set_folder());
    catalog.points();
    EXPECT_EQ(catalog.warnings, std::vector<std::string>{});
    // The mapping is used in the catalogue alone. The mirror holds the names as they are, and a
    // restore turns the mapped ones back.
    EXPECT_EQ(read_tree(mirror()), source);
    EXPECT_EQ(restored("point:" + points().back()), source);
    EXPECT_EQ(restored("current"), source);

    const auto again = run();
    EXPECT_EQ(again["status"], "complete");
    // A second run must reach the same mapped names, or it would take these files for new ones and
    // copy them again.
    EXPECT_EQ(again["uploaded_bytes"], 0);
    EXPECT_EQ(files_of(manifest()), catalogued);
}

TEST_F(LocalBackup, AfterASkipWhatTookTheOldPathsPlaceWins) {
    put("x", "x was a file");
    put("locked.txt", "locked");
    put("folder/inner.txt", "inner");
    run();
    fs::remove(src / "x");
    put("x/y.txt", "y");
    fs::remove_all(src / "folder");
    put("folder", "folder is a file");
    unreadable_during_run("locked.txt");

    const auto result = run();
    EXPECT_EQ(result["status"], "partial");
    // After a skip the old entries are normally kept, as locked.txt is. The old "x" and
    // "folder/inner.txt" cannot be: a path cannot be a file and a folder at once, so what the
    // source holds now takes over.
    EXPECT_EQ(files_of(manifest()), (std::set<std::string>{"folder", "locked.txt", "x/y.txt"}));
    EXPECT_EQ(folders_of(manifest()), std::set<std::string>{"x"});
    EXPECT_EQ(read_file(mirror() / "x" / "y.txt"), "y");
    // What was replaced goes to the history in a partial run as well, so taking over the path
    // loses nothing.
    EXPECT_EQ(read_file(set_folder() / "history" / history()[0] / "x"), "x was a file");
    EXPECT_EQ(read_file(set_folder() / "history" / history()[0] / "folder" / "inner.txt"), "inner");
}

TEST_F(LocalBackup, AVanishedSetFolderIsAnUnavailableDestinationNeverRecreated) {
    put("a.txt", "alpha");
    // A first run may make its target.
    EXPECT_EQ(run()["status"], "complete");
    // From here on the set counts as one that has been backed up before. A run with its folder
    // still in place is not affected, as the next line checks.
    job["last_success_at"] = "2026-12-21T05:00:00Z";
    EXPECT_EQ(run()["status"], "complete");

    // The drive is unplugged: its mount point is an empty folder, or gone.
    for (const bool mount_point_left : {true, false}) {
        // Removes the whole target, so the mirror, the points and the ownership marker are all
        // gone.
        fs::remove_all(target);
        if (mount_point_left) fs::create_directories(target);
        const std::string message = error_of<std::runtime_error>([&] { run(); });
        EXPECT_EQ(message,
                  "The local backup destination is unavailable. Connect the backup drive, or choose another "
                  "destination; nothing was written.");
        // The error is rebuilt from its text alone, so the text is enough to make the failure
        // count as worth a retry. A change of wording could stop that.
        EXPECT_TRUE(retryable_failure(std::runtime_error(message)));
        // Whichever state the run found must remain: a missing target is not made, and an empty
        // mount point gets nothing written into it, which would otherwise land on the disk below
        // it.
        EXPECT_EQ(fs::exists(target), mount_point_left);
        if (mount_point_left) {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
}

TEST_F(LocalBackup, TemporariesOfKilledRunsAreRemovedAndNothingElse) {
    put("sub/a.txt", "alpha");
    // Its name has the same form as the mirror's temporaries, so the form alone must not decide
    // what is deleted.
    put(".halvane-mine.part", "a source file of that form");
    run();
    put("sub/a.txt", "alpha changed");
    run();  // keeps the old version in a history folder
    ASSERT_EQ(history().size(), 1u);
    // One leftover for each place where a run writes: the set folder, the points, the index, the
    // blobs, the mirror at two depths and a history folder. Each place has its own form of name.
    const fs::path left[] = {
        set_folder() / ".catalogue-1a2b.tmp",
        set_folder() / "snapshots" / ".catalogue-3c4d.tmp",
        set_folder() / "history-index" / ".catalogue-5e6f.tmp",
        set_folder() / "contents" / "ab" / ".content-7a8b.tmp",
        mirror() / ".halvane-9c0d.part",
        mirror() / "sub" / ".halvane-1e2f.part",
        set_folder() / "history" / history()[0] / "sub" / ".retaining-3a4b.part",
    };
    // Some of these folders, such as "ab" below the blobs, may not exist yet.
    for (const auto& path : left) {
        fs::create_directories(path.parent_path());
        write_file(path, std::string(1000, 'x'));
    }
    // Look-alikes outside the catalogue's own places stay.
    const fs::path alike[] = {set_folder() / "contents" / ".halvane-5c6d.part", target / ".catalogue-7e8f.tmp"};
    for (const auto& path : alike) write_file(path, "not ours");

    EXPECT_EQ(run()["status"], "complete");
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : alike) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(read_file(mirror() / ".halvane-mine.part"), "a source file of that form");
    EXPECT_EQ(restored("current"), read_tree(src));
}

TEST_F(LocalBackup, APathTooLongForTheDestinationIsOneSkippedItem) {
    put("short.txt", "protected");
    // A name of 200 characters is allowed by itself, as the usual limit is 255. It is the full
    // path that becomes too long.
    const std::string name(200, 'f');
    put(name, "too long for this destination");
    // A destination so deep that the long name's paths there pass PATH_MAX, the short one's do not.
    fs::path deep = temp / "drive";
    while (deep.native().size() < 3700) deep /= std::string(200, 'd');
    // Each step added a slash and 200 characters until 3700 were reached, so the folder's path has
    // between 3700 and 3900.
    fs::create_directories(deep);
    target = deep;
    job["local_target"] = deep.string();

    // The second round finds the mirror and the catalogue of the first. The long name must be
    // skipped again with the same warning, and the short file still counts though it is unchanged.
    for (int round = 0; round < 2; ++round) {
        const auto result = run();
        EXPECT_EQ(result["status"], "partial");
        EXPECT_EQ(result["files"], 1);
        EXPECT_EQ(result["warnings"],
                  ordered_json::array({"Skipped " + name + ": the path is too long for the backup destination"}));
        EXPECT_EQ(read_file(mirror() / "short.txt"), "protected");
    }
}

TEST_F(LocalBackup, NothingProtectedFailsWithTheFirstWarnings) {
    put("only.txt", "one");
    unreadable_during_run("only.txt");
    // The only file fails, so there is nothing to record. This is an error and not a partial run,
    // as an empty point would look like a backup.
    const std::string message = error_of<SourceReadError>([&] { run(); });
    EXPECT_EQ(message.rfind("No files could be protected. Skipped only.txt: [Errno 21] ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(set_folder() / "snapshots"));
    EXPECT_FALSE(fs::exists(set_folder() / "manifest.json"));

    // Missing sources may come back: such a failure is worth a retry.
    job["sources"] = {(temp / "gone-1").string(), (temp / "gone-2").string()};
    // The hook from above would otherwise stay active in the next runs.
    on_status = nullptr;
    // error_of gives back the message alone; the catch is needed to look at `retryable` too.
    try {
        run();
        FAIL();
    } catch (const SourceReadError& error) {
        // Each missing source adds its own warning, joined by a line break.
        EXPECT_EQ(std::string(error.what()),
                  "No files could be protected. Source unavailable: " + (temp / "gone-1").string() +
                      "\nSource unavailable: " + (temp / "gone-2").string());
        EXPECT_TRUE(error.retryable);
    }

    // Sources that are merely empty record an empty point.
    fs::create_directories(temp / "empty");
    job["sources"] = {(temp / "empty").string()};
    EXPECT_EQ(run()["status"], "complete");
    // One point in total also shows that the two failed runs before it left none behind.
    EXPECT_EQ(points().size(), 1u);
}

TEST_F(LocalBackup, RefusalsComeBeforeAnythingIsChanged) {
    put("a.txt", "a");
    ordered_json no_sources = job;
    no_sources["sources"] = ordered_json::array();
    // Takes away this key as well, so that neither of the two names a path.
    no_sources.erase("source");
    job = no_sources;
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), "Choose at least one file or folder to back up.");
    job["sources"] = {src.string()};
    job["local_target"] = "";
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), "Choose a local backup destination.");

    // A target below the source would make every run back up the earlier backups too.
    job["local_target"] = (src / "backups").string();
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
              "The local destination cannot be inside a selected source.");
    // The refusal must come before the target is created, or the source would gain a folder.
    EXPECT_FALSE(fs::exists(src / "backups"));
}

TEST_F(LocalBackup, AFolderOfAnotherSetOrAccountOrWithADamagedMarkerIsLeftAlone) {
    put("a.txt", "a");
    run();
    put("a.txt", "changed");
    // Taken after the source was edited, so a refused run that still copied something would change
    // this tree.
    const Tree before = read_tree(set_folder());
    const std::string foreign =
        "This local backup directory belongs to another backup set or account. Choose a different destination; no "
        "existing files were changed.";
    // One field differs at a time, which shows that the set and the account must both match.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"id", "job-2"}, {"owner_id", "account-2"}}) {
        ordered_json other = job;
        other[key] = value;
        // run() reads `job`, so the altered set is swapped in for one call. error_of catches the
        // exception, so the swap back is always reached.
        std::swap(job, other);
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), foreign);
        std::swap(job, other);
    }
    write_file(set_folder() / "halvane-set.json", "{not json");
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
              "Local backup ownership metadata is damaged; existing files were kept. Choose a new destination.");
    // Puts back the exact bytes, so the comparison that follows shows what the refused runs did
    // and not what this test changed.
    write_file(set_folder() / "halvane-set.json", "{\"job_id\": \"job-1\", \"owner_id\": \"account-1\"}");
    EXPECT_EQ(read_tree(set_folder()), before);

    // This is valid JSON but a list instead of an object, so parsing alone would not reveal the
    // damage.
    write_file(set_folder() / "manifest.json", "[]");
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
              "The existing local catalogue is damaged. Existing copies were kept; choose a new destination or "
              "recover the catalogue before continuing.");
    // The source says "changed" by now. The old copy shows that the catalogue is checked before
    // the mirror is touched.
    EXPECT_EQ(read_file(mirror() / "a.txt"), "a");
}

// A set made before any account signed in writes its marker with a null owner; signing in adopts the set. The
// adopting account takes the folder over on its next run, with everything in it; another account still cannot.
TEST_F(LocalBackup, AMarkerOfTheSetWithoutAnOwnerIsTakenOverByTheAccountThatAdoptedTheSet) {
    job.erase("owner_id");
    put("a.txt", "first a");
    put("sub/b.txt", "b");
    run();
    const std::string marker = set_folder() / "halvane-set.json";
    // A missing owner is written as null, not left out. That is how the marker can later be told
    // from one that belongs to an account.
    ASSERT_EQ(read_file(marker), "{\"job_id\": \"job-1\", \"owner_id\": null}");
    put("a.txt", "second a");
    run();
    const auto stamps_before = points();
    ASSERT_EQ(stamps_before.size(), 2u);
    // Restored before the takeover, to be compared with what the same point gives afterwards.
    const Tree first = restored("point:" + stamps_before[0]);
    ASSERT_EQ(history().size(), 1u);

    job["owner_id"] = "account-1";  // adopted at sign-in
    put("a.txt", "third a");
    const auto result = run();
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(read_file(marker), "{\"job_id\": \"job-1\", \"owner_id\": \"account-1\"}");
    for (const auto& entry : fs::directory_iterator(set_folder()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    // Points, mirror and history are whole: the earlier points restore what they held.
    const auto stamps = points();
    ASSERT_EQ(stamps.size(), 3u);
    // The new point is added behind the earlier ones, whose stamps must not change.
    EXPECT_EQ(std::vector<std::string>(stamps.begin(), stamps.begin() + 2), stamps_before);
    EXPECT_EQ(restored("point:" + stamps[0]), first);
    EXPECT_EQ(restored("point:" + stamps[1]).files.at("a.txt"), "second a");
    EXPECT_EQ(restored("point:" + stamps[2]), read_tree(src));
    EXPECT_EQ(read_tree(mirror()), read_tree(src));
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(read_file(set_folder() / "history" / history()[0] / "a.txt"), "first a");
    EXPECT_EQ(read_file(set_folder() / "history" / history()[1] / "a.txt"), "second a");
    LocalCatalog catalog(set_folder());
    catalog.points();
    EXPECT_EQ(catalog.warnings, std::vector<std::string>{});

    // Taken over once: neither another account nor the set without an owner gets the folder now.
    const Tree before = read_tree(set_folder());
    const std::string foreign =
        "This local backup directory belongs to another backup set or account. Choose a different destination; no "
        "existing files were changed.";
    // The null value stands for the set without an owner. Its key is removed below, because such a
    // set has no owner_id at all.
    for (const ordered_json& owner : {ordered_json("account-2"), ordered_json()}) {
        ordered_json other = job;
        if (owner.is_null())
            other.erase("owner_id");
        else
            other["owner_id"] = owner;
        std::swap(job, other);
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), foreign) << owner;
        std::swap(job, other);
    }
    // A marker of another set is never taken over, whatever its owner.
    write_file(marker, "{\"job_id\": \"job-2\", \"owner_id\": null}");
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), foreign);
    // The marker was changed by the test itself, so it is put back before the trees are compared.
    write_file(marker, "{\"job_id\": \"job-1\", \"owner_id\": \"account-1\"}");
    EXPECT_EQ(read_tree(set_folder()), before);
}

// Of two names that differ only in letter case, the later one in listing order is catalogued under a mapped name,
// so a twin that appears or goes renames the other one in the catalogue; on disk it is the same file, which must
// stay in the mirror.
TEST_F(LocalBackup, ACaseTwinThatAppearsOrGoesCostsTheMirrorNothing) {
    // Each case gives the state at the first run and what is added or removed before the second.
    // The twins need a file system that tells upper from lower case.
    const struct {
        const char* name;
        std::vector<std::string> before;  // files ("x") and empty folders ("x/")
        std::vector<std::string> added;
        std::vector<std::string> removed;
    } cases[] = {
        {"a twin appears", {"readme"}, {"README"}, {}},
        {"the plain twin goes", {"readme", "README"}, {}, {"README"}},
        {"the mapped twin goes", {"readme", "README"}, {}, {"readme"}},
        {"a folder twin appears", {"docs/a.txt"}, {"DOCS/b.txt"}, {}},
        {"a folder twin goes", {"docs/a.txt", "DOCS/b.txt"}, {}, {"DOCS"}},
        {"an empty folder twin appears", {"empty/"}, {"EMPTY/"}, {}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        src = temp / ("src-" + std::to_string(round));
        // Each case works in its own pair of folders, so no point or mirror of an earlier case is
        // left over. The increment comes last because both names use the same number.
        target = temp / ("target-" + std::to_string(round++));
        job["sources"] = {src.string()};
        job["local_target"] = target.string();
        const auto make = [&](const std::string& item) {
            if (item.ends_with("/"))
                fs::create_directories(src / item);
            else
                put(item, "content of " + item);
        };
        fs::create_directories(src);
        for (const auto& item : c.before) make(item);
        ASSERT_EQ(run()["status"], "complete");
        // The case is stopped here if the state it starts from is wrong, as the comparisons below
        // would mean nothing.
        ASSERT_EQ(read_tree(mirror()), read_tree(src));
        for (const auto& item : c.added) make(item);
        // remove_all takes a file as well as a folder with its content, so one call serves each
        // kind of twin.
        for (const auto& item : c.removed) fs::remove_all(src / item);

        // The first pass meets the renamed catalogue entry; the second starts from a catalogue
        // that already has it. A mistake made in the first pass could remove the file from the
        // mirror in the second.
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(again ? "the run after" : "the run that sees the change");
            EXPECT_EQ(run()["status"], "complete");
            EXPECT_EQ(read_tree(mirror()), read_tree(src));
            EXPECT_EQ(restored("point:" + points().back()), read_tree(src));
            EXPECT_EQ(restored("current"), read_tree(src));
        }
    }
}

// Both versions of two edited case twins are kept in the run's history under their names on disk: the legacy
// point lists them apart, verifies each against its index entry, and browses and restores them.
TEST_F(LocalBackup, EditedCaseTwinsLeaveALegacyPointThatVerifiesAndRestores) {
    // Covers twins among files and among folders. Both files of each pair are edited, so both old
    // versions have to fit into one history folder.
    put("readme", "old lower");
    put("README", "old upper");
    put("docs/x.txt", "old docs x");
    put("DOCS/y.txt", "old DOCS y");
    run();
    put("readme", "new lower");
    put("README", "new upper");
    put("docs/x.txt", "new docs x");
    put("DOCS/y.txt", "new DOCS y");
    EXPECT_EQ(run()["status"], "complete");
    ASSERT_EQ(history().size(), 1u);
    const std::string id = "legacy:" + history()[0];

    LocalCatalog catalog(set_folder());
    catalog.points();
    EXPECT_EQ(catalog.warnings, std::vector<std::string>{});
    // Had two twins shared one index entry, one of them would be checked against the other's hash
    // or have none.
    EXPECT_EQ(catalog.verify(id)["without_historical_checksum"], 0);
    // The files come first, then the folders, under the names they have on disk and not under
    // mapped ones.
    const Tree old{
        {{"readme", "old lower"}, {"README", "old upper"}, {"docs/x.txt", "old docs x"}, {"DOCS/y.txt", "old DOCS y"}},
        {"docs", "DOCS"}};
    EXPECT_EQ(restored(id), old);
    // What browsing lists is what a restore takes.
    const ordered_json top = catalog.browse(id);
    // The top level holds two files and two folders, so no twin has been merged into the other.
    ASSERT_EQ(top["total"], 4);
    for (const auto& entry : top["entries"]) {
        // The distance from the first element is the entry's index, which gives each restore its
        // own folder.
        const fs::path out = temp / ("one-" + std::to_string(&entry - &top["entries"][0]));
        const auto result = catalog.restore(id, out, ordered_json::array({entry}));
        // Holds for the folders too, as each of them contains one file.
        EXPECT_EQ(result["files"], 1) << entry;
    }
}

// A name that already holds a character of the private-use range the mapping writes in must not take the
// catalogue name of the name that maps to it: both are stored, every run completes, and each point restores.
TEST_F(LocalBackup, NamesHoldingPrivateCharactersNeverShareACataloguePathWithMappedNames) {
    // The ":" maps to U+F03A and gives exactly the name held beside it; a final "." does the same
    // with U+F02E. The "A" has to move to U+F041 only when a twin in lower case comes before it.
    const struct {
        const char* mapped;  // a name that the mapping changes
        const char* held;    // a name that holds, as it is, the character the first one maps to
    } cases[] = {
        {"col:.txt", "col\uf03a.txt"},
        {"pua-A.txt", "pua-\uf041.txt"},  // a case twin's mapped letter
        {"trail.", "trail\uf02e"},
    };
    for (const auto& c : cases) {
        put(c.mapped, std::string("plain ") + c.mapped);
        put(c.held, std::string("private ") + c.held);
    }
    // Makes "pua-A.txt" one of two case twins. Without it that name would need no mapping and the
    // second case would test nothing.
    put("pua-a.txt", "the lower twin");
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        const auto result = run();
        EXPECT_EQ(result["status"], "complete");
        EXPECT_EQ(result["skipped_files"], 0);
        // Three pairs and the twin make seven. files_of returns a set, so two files sharing a
        // catalogue path would lower the number.
        EXPECT_EQ(files_of(manifest()).size(), 7u);
        EXPECT_EQ(read_tree(mirror()), read_tree(src));
        EXPECT_EQ(restored("point:" + points().back()), read_tree(src));
    }
}

// A run stopped after it kept earlier versions in its history folder, but before it wrote that folder's index,
// leaves a legacy point without checksums; the next run gives it its index, and deletes nothing of it.
TEST_F(LocalBackup, AnInterruptedRunsHistoryIsIndexedByTheNextRun) {
    for (int i = 0; i < 4; ++i) put("f" + std::to_string(i) + ".txt", "first " + std::to_string(i));
    run();
    for (int i = 0; i < 4; ++i) put("f" + std::to_string(i) + ".txt", "second " + std::to_string(i));
    // The engine exists only inside run(), so the hook that cancels it is set up from there, as
    // soon as it has been built.
    on_engine = [this](BackupEngine& engine) {
        on_status = [&engine](const std::string& text) {
            if (text.rfind("Capturing file 3 ", 0) == 0) engine.cancel();
        };
    };
    EXPECT_THROW(run(), BackupCancelled);
    ASSERT_EQ(history().size(), 1u);
    const std::string interrupted = history()[0];
    const Tree kept = read_tree(set_folder() / "history" / interrupted);
    // Without a kept file there would be no history to index, and the checks below would pass
    // without testing it.
    ASSERT_FALSE(kept.files.empty());
    {
        LocalCatalog catalog(set_folder());
        // No index was written, so each of the kept files counts as being without a checksum.
        EXPECT_EQ(catalog.verify("legacy:" + interrupted)["without_historical_checksum"], kept.files.size());
    }

    // The status hook refers to the cancelled engine, which no longer exists, so it has to be
    // cleared before the next run. The engine hook goes first in importance: left in place, it
    // would set up a new cancel.
    on_engine = nullptr;
    on_status = nullptr;
    EXPECT_EQ(run()["status"], "complete");
    LocalCatalog catalog(set_folder());
    const auto listed = catalog.points();
    EXPECT_EQ(catalog.warnings, std::vector<std::string>{});
    // The finishing run may leave a history folder of its own, so each legacy point is checked and
    // not just the interrupted one.
    for (const auto& point : listed) {
        if (point["kind"] != "legacy") continue;
        const auto verified = catalog.verify(point["id"].get<std::string>());
        EXPECT_EQ(verified["without_historical_checksum"], 0) << point["id"];
    }
    EXPECT_EQ(read_tree(set_folder() / "history" / interrupted), kept);
    const auto index = read_json(set_folder() / "history-index" / (interrupted + ".json"));
    EXPECT_EQ(index["job_id"], "job-1");
    // The index is made from the files in the history folder, so each hash must match the bytes
    // kept there.
    for (const auto& [path, bytes] : kept.files) EXPECT_EQ(index["file_hashes"][path], sha256_hex(bytes)) << path;
    EXPECT_EQ(restored("point:" + points().back()), read_tree(src));
}

TEST_F(LocalBackup, ARenamedSetKeepsItsFolder) {
    put("a.txt", "a");
    run();
    job["name"] = "Renamed documents";
    put("b.txt", "b");
    run();
    // The folder name was fixed by the first run and travels in `job`. Deriving it from the name
    // again would start a second folder and leave the old points behind.
    EXPECT_EQ(job["local_storage_name"], "Docs");
    EXPECT_EQ(names_in(target / "Halvane Backups"), std::vector<std::string>{"Docs"});
    EXPECT_EQ(points().size(), 2u);
}

TEST_F(LocalBackup, ASingleMirrorCatalogueBecomesADatedPointFirst) {
    // The converted point is dated by the old catalogue and not by this run, so the retention
    // period has to be long enough to keep it.
    job["retention_days"] = 3650;
    put("a.txt", "new a");
    fs::create_directories(mirror());
    write_file(mirror() / "a.txt", "old a");
    // The folder needs the marker of this set and account; with another one the run would refuse
    // it.
    write_file(set_folder() / "halvane-set.json", "{\"job_id\": \"job-1\", \"owner_id\": \"account-1\"}");
    // This form has one list of files and neither a snapshot id nor directories. Size and hash fit
    // the five bytes of "old a" in the mirror.
    const ordered_json old{{"updated_at", "2024-03-01T14:00:00+00:00"},
                           {"files",
                            {{{"relative_path", "a.txt"},
                              {"size_bytes", 5},
                              {"file_hash", sha256_hex("old a")},
                              {"modified_at", "2024-03-01T13:00:00+00:00"}}}},
                           {"warnings", ordered_json::array()},
                           {"warning_count", 0},
                           {"skipped_files", 0},
                           {"retryable_skipped_files", 0}};
    write_file(set_folder() / "manifest.json", old.dump());

    run();
    const auto stamps = points();
    ASSERT_EQ(stamps.size(), 2u);
    // The stamp comes from updated_at: the colons become hyphens and the missing fraction becomes
    // six zeros.
    EXPECT_EQ(stamps[0], "2024-03-01T14-00-00-000000");
    const auto converted = point_manifest(stamps[0]);
    EXPECT_EQ(converted["updated_at"], "2024-03-01T14:00:00+00:00");
    // The old catalogue knew no directories, so the converted point gets an empty list.
    EXPECT_EQ(converted["directories"], ordered_json::array());
    // The run replaces a.txt in the mirror, so "old a" must be stored as a blob before the mirror
    // is updated.
    EXPECT_EQ(restored("point:" + stamps[0]).files.at("a.txt"), "old a");
    EXPECT_EQ(read_file(mirror() / "a.txt"), "new a");
}

TEST_F(LocalBackup, AnAlteredBlobStopsTheNextSaveBeforeItsManifest) {
    put("a.txt", "alpha");
    run();
    const std::string blob = sha256_hex("alpha");
    // A blob is named by the hash of its content, in a folder named by the first two digits. Now
    // the content no longer fits the name.
    write_file(set_folder() / "contents" / blob.substr(0, 2) / blob, "tampered");
    const auto manifest_before = read_file(set_folder() / "manifest.json");
    // The source is unchanged, so the new point would use the stored blob again. It has to be
    // checked first, or the point would refer to content that cannot be restored.
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
              "Retained local content is damaged. Existing points were kept; verify the backup disk.");
    EXPECT_EQ(points().size(), 1u);
    // Comparing the raw text shows that manifest.json still names the last point that was
    // recorded.
    EXPECT_EQ(read_file(set_folder() / "manifest.json"), manifest_before);
}

TEST_F(LocalBackup, APointOfAnotherSetStopsRetentionBeforeAnythingIsDeleted) {
    job["retention_max_versions"] = 1;
    put("a.txt", "one");
    run();
    put("a.txt", "two");
    run();
    ASSERT_EQ(points().size(), 1u);  // retention works on its own
    auto foreign = point_manifest(points()[0]);
    foreign["job_id"] = "job-2";
    // The early stamp sorts before the others, so with a limit of one this point would be among
    // the first to go.
    write_file(set_folder() / "snapshots" / "2020-01-01T00-00-00-000000.json", foreign.dump());
    const auto blobs = blob_count();
    put("a.txt", "three");

    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
              "Unexpected local restore point ownership; retention was not run.");
    // The foreign point, the one for "two" and the new one. Ownership is checked for all points
    // before the first is deleted, not one by one.
    EXPECT_EQ(points().size(), 3u);  // the new point was recorded; nothing was removed
    // One blob was added for "three". The blob of "two" stays because its point does.
    EXPECT_EQ(blob_count(), blobs + 1);
    // The run fails only after the new point is in place, so the error does not cost the backup it
    // has just made.
    EXPECT_EQ(manifest()["snapshot_id"], points()[2]);
}

TEST_F(LocalBackup, CancellingDuringTheEstimateStopsBeforeAnyCapture) {
    put("a/b.txt", "b");
    on_engine = [this](BackupEngine& engine) {
        on_status = [&engine](const std::string& text) {
            if (text.rfind("Scanning selected sources", 0) == 0) engine.cancel();
        };
    };
    EXPECT_THROW(run(), BackupCancelled);
    // The list is empty whether the mirror was not made yet or holds nothing; both are fine after
    // this cancel.
    EXPECT_TRUE(names_in(mirror()).empty());
    EXPECT_FALSE(fs::exists(set_folder() / "snapshots"));
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& text) { return text.rfind("Capturing file", 0) == 0; }),
              0);
}

TEST_F(LocalBackup, ACancelledRunLeavesNoTemporaryFilesAndTheCatalogueAsItWas) {
    for (int i = 0; i < 4; ++i) put("f" + std::to_string(i) + ".txt", "first " + std::to_string(i));
    run();
    const auto manifest_before = read_file(set_folder() / "manifest.json");
    const auto points_before = points();
    for (int i = 0; i < 4; ++i) put("f" + std::to_string(i) + ".txt", "second " + std::to_string(i));
    // Cancels at the third of four files, when earlier ones may already have been replaced in the
    // mirror.
    on_engine = [this](BackupEngine& engine) {
        on_status = [&engine](const std::string& text) {
            if (text.rfind("Capturing file 3 ", 0) == 0) engine.cancel();
        };
    };
    EXPECT_THROW(run(), BackupCancelled);

    // The manifest and the points are written after the captures, so a cancel before that leaves
    // them as they were.
    EXPECT_EQ(read_file(set_folder() / "manifest.json"), manifest_before);
    EXPECT_EQ(points(), points_before);
    // Looks through the whole target, as temporaries can lie in the mirror, the catalogue or the
    // history.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << entry.path();
    }
    // The next run finishes the job.
    on_engine = nullptr;
    on_status = nullptr;
    EXPECT_EQ(run()["status"], "complete");
    EXPECT_EQ(restored("point:" + points().back()), read_tree(src));
}

TEST_F(LocalBackup, StatusAndProgressFollowTheRun) {
    put("a.txt", "a");
    put("b.txt", "bb");
    std::vector<double> fractions;
    // The progress callback is set on the engine itself, so it has to go in before the run starts.
    on_engine = [&](BackupEngine& engine) { engine.progress = [&](double value) { fractions.push_back(value); }; };
    run();
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    // The value is compared exactly, so the engine must report this very step and not one close to
    // it.
    EXPECT_TRUE(std::find(fractions.begin(), fractions.end(), 0.85) != fractions.end());
    EXPECT_TRUE(std::find(fractions.begin(), fractions.end(), 0.9) != fractions.end());
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          "Recording and verifying the full local restore point for 2 files…") != statuses.end());
    // One byte and two bytes make three. Only the start of the text is compared; what follows the
    // last dot is left open.
    const auto captured = std::find_if(statuses.begin(), statuses.end(), [](const std::string& text) {
        return text.rfind("Captured 2 files · 3 bytes · ", 0) == 0;
    });
    EXPECT_NE(captured, statuses.end());
    // Ends before the file's name, because either file may be captured first.
    EXPECT_NE(std::find_if(
                  statuses.begin(), statuses.end(),
                  [](const std::string& text) { return text.rfind("Capturing file 1 of approximately 2: ", 0) == 0; }),
              statuses.end());
}

}  // namespace
}  // namespace halvane
