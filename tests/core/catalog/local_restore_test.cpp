// Browsing, verification and restore of local points on a real file system, including damaged content,
// cancellation halfway through a file, and destinations and catalogues that try to redirect the writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/catalog/local_catalog.h"
#include "core/catalog/support/catalog_access.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/hashing.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::error_of;
using halvane::testing::put_file;
using testing::read_file;
using testing::TempDir;

// Builds small backup sets in temporary folders, opens them as catalogues and checks what
// browsing, selecting, verifying and restoring return or throw. Points are addressed by a kind
// prefix plus a time stamp, such as "point:" or "legacy:", while "current" names the mirror. Many
// tests first prove the healthy case, then alter, delete or link something on disk and repeat the
// call on the same catalogue object. After a refused or interrupted restore they also look at what
// is left at the destination. Most error messages are compared as exact text, so rewording one
// breaks a test here.
const std::string STAMP = "2026-03-01T08-05-09-123456";
// The quarter-second fraction matters: a restore that dropped the sub-second part would fail the
// exact nanosecond comparison.
const std::string FILE_TIME = "2025-06-01T12:00:00.250000+00:00";
// Differs from the file time, so a folder that was given a file's time would be noticed.
const std::string FOLDER_TIME = "2025-05-01T08:00:00+00:00";

// The count is scaled by 1000 to compare with modified_ns. The parse result is dereferenced
// unchecked, so pass only text that parse_iso accepts.
std::int64_t ns_of(const std::string& text) { return parse_iso(text)->time_since_epoch().count() * 1000; }

// A claimed set folder with one dated full point of `files` and `folders`; the mirror holds the same files.
struct Catalogue {
    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from this folder's path.
    TempDir temp;
    fs::path root = temp / "set";

    // Writes the marker, then the mirror files together with a manifest describing them, and saves
    // the point last, once the content it lists is on disk. Parent folders that appear only in
    // file paths get no entry in "directories", which lets a test choose between listed and merely
    // implied folders.
    Catalogue(const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::string>& folders) {
        // The job id is the same "job-1" that is passed to save_point below and that the
        // hand-written indexes and manifests in later tests carry.
        put_file(root / OWNERSHIP_MARKER, R"({"job_id": "job-1", "owner_id": null})");
        ordered_json manifest = {{"updated_at", "2026-03-01T08:05:09+00:00"},
                                 {"files", ordered_json::array()},
                                 {"directories", ordered_json::array()},
                                 {"skipped_files", 0}};
        for (const auto& [path, content] : files) {
            put_file(root / "current" / path, content);
            manifest["files"].push_back({{"relative_path", path},
                                         {"size_bytes", content.size()},
                                         {"file_hash", sha256_hex(content)},
                                         {"modified_at", FILE_TIME}});
        }
        for (const auto& folder : folders) {
            fs::create_directories(root / "current" / folder);
            manifest["directories"].push_back({{"relative_path", folder}, {"modified_at", FOLDER_TIME}});
        }
        save_point(root, manifest, {{"id", "job-1"}}, {}, STAMP);
    }

    LocalCatalog open() const { return LocalCatalog(root); }
    // The path depends on the content alone, so files with equal content share one blob. Tests
    // that damage a blob therefore give their files different contents, or they would damage
    // several files at once.
    fs::path blob(const std::string& content) const { return root / blob_path(sha256_hex(content)); }
};

// Keeps the order of the page, so comparing the result with a list also checks the sorting.
std::vector<std::string> names_of(const ordered_json& page) {
    std::vector<std::string> out;
    for (const auto& entry : page["entries"]) out.push_back(entry["name"]);
    return out;
}

std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    // Folders get a trailing slash, which tells an empty folder apart from a file of the same name
    // in the expected lists.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
    // Directory iteration has no specified order, so the list is sorted to make comparisons
    // stable. The slash is already part of the text, which puts "Docs/" ahead of "Docs/2024/".
    std::sort(out.begin(), out.end());
    return out;
}

// ---- browse ------------------------------------------------------------------------------------------------

TEST(LocalBrowse, ListsDirectChildrenOfAFullPointFromItsManifest) {
    // "deep" appears only as an ancestor of a file; folders come first, then names compared case-folded.
    const Catalogue catalogue({{"deep/b/c.txt", "deep"}, {"b/x", "1"}, {"a.txt", "333"}, {"A", "22"}}, {"b", "e"});
    const LocalCatalog catalog = catalogue.open();
    const ordered_json top = catalog.browse("point:" + STAMP);
    // "b" is both a listed folder and the parent of "b/x", yet it appears once. Among the files,
    // "A" folds to "a", which is a prefix of "a.txt" and so comes first.
    EXPECT_EQ(names_of(top), (std::vector<std::string>{"b", "deep", "e", "A", "a.txt"}));
    EXPECT_EQ(top["entries"][1],
              ordered_json({{"name", "deep"}, {"relative_path", "deep"}, {"kind", "folder"}, {"size_bytes", 0}}));
    EXPECT_EQ(top["entries"][4],
              ordered_json({{"name", "a.txt"}, {"relative_path", "a.txt"}, {"kind", "file"}, {"size_bytes", 3}}));
    EXPECT_EQ(top["total"], 5);
    EXPECT_EQ(top["has_more"], false);

    // "deep/b" is not in the manifest's folder list either; it is derived from "deep/b/c.txt". The
    // name is the last part alone, while relative_path stays relative to the top of the point.
    const ordered_json inner = catalog.browse("point:" + STAMP, "deep");
    EXPECT_EQ(
        inner["entries"],
        ordered_json::array({{{"name", "b"}, {"relative_path", "deep/b"}, {"kind", "folder"}, {"size_bytes", 0}}}));
    EXPECT_EQ(catalog.browse("point:" + STAMP, "deep/b")["entries"][0]["size_bytes"], 4);
    // Browsing a folder that the point does not hold gives an empty page, whereas selecting such a
    // path is an error.
    EXPECT_EQ(catalog.browse("point:" + STAMP, "missing")["total"], 0);
}

TEST(LocalBrowse, PagesAndRefusesBadPages) {
    std::vector<std::pair<std::string, std::string>> files;
    // Starting at 1000 gives each name four digits, so text order equals numeric order: f1000 up
    // to f1449. The empty contents all hash alike and share one blob path.
    for (int i = 0; i < 450; ++i) files.emplace_back("big/f" + std::to_string(1000 + i), "");
    const Catalogue catalogue(files, {});
    const LocalCatalog catalog = catalogue.open();
    // Without a limit a page holds 200 entries. Of 450 files, offsets 0 and 200 give full pages
    // with more to follow, and offset 400 gives the last 50.
    const ordered_json first = catalog.browse("point:" + STAMP, "big");
    const ordered_json second = catalog.browse("point:" + STAMP, "big", 200);
    const ordered_json third = catalog.browse("point:" + STAMP, "big", 400);
    EXPECT_EQ(first["entries"].size(), 200u);
    EXPECT_EQ(first["entries"][0]["name"], "f1000");
    EXPECT_EQ(second["entries"][0]["name"], "f1200");
    EXPECT_EQ(third["entries"].size(), 50u);
    EXPECT_EQ(first["has_more"], true);
    EXPECT_EQ(second["has_more"], true);
    EXPECT_EQ(third["has_more"], false);
    EXPECT_EQ(third["total"], 450);
    // These sit just outside the accepted range: a limit of 0, a limit of 1001 and a negative
    // offset. The call after the loop shows that a limit of 1000 is still accepted.
    for (const auto& [offset, limit] : std::vector<std::pair<long long, long long>>{{0, 0}, {0, 1001}, {-1, 10}})
        EXPECT_EQ(error_of<ValueError>([&] { catalog.browse("point:" + STAMP, "", offset, limit); }),
                  "Invalid browser page.");
    // The total counts direct children, so the 450 files below "big" count as the one folder.
    EXPECT_EQ(catalog.browse("point:" + STAMP, "", 0, 1000)["total"], 1);
    EXPECT_EQ(error_of<ValueError>([&] { catalog.browse("point:" + STAMP, "../x"); }),
              "Unsafe Windows backup path: ../x");
}

// These kinds are read from their folders at call time: the image folder and the link below are
// created after the catalogue was opened, and the later calls still see them.
TEST(LocalBrowse, ListsLegacyAndImagePointsFromDisk) {
    const Catalogue catalogue({}, {});
    put_file(catalogue.root / "history" / STAMP / "docs" / "old.txt", "12345");
    put_file(catalogue.root / "history" / STAMP / "top.txt", "1");
    const LocalCatalog catalog = catalogue.open();
    const ordered_json top = catalog.browse("legacy:" + STAMP);
    EXPECT_EQ(names_of(top), (std::vector<std::string>{"docs", "top.txt"}));
    EXPECT_EQ(
        catalog.browse("legacy:" + STAMP, "docs")["entries"][0],
        ordered_json({{"name", "old.txt"}, {"relative_path", "docs/old.txt"}, {"kind", "file"}, {"size_bytes", 5}}));
    // Browsing into a file fails with the "not a directory" error number. Only the 11 characters
    // up to the space are compared, as the rest of the message is not part of the check.
    EXPECT_EQ(error_of<OsError>([&] { catalog.browse("legacy:" + STAMP, "top.txt"); }).substr(0, 11), "[Errno 20] ");

    const fs::path image = catalogue.root / "2026-04-01T00-00-00-000000";
    // The marker file lies in the image folder but does not show up in the listing, which holds
    // the backup folder alone.
    put_file(image / IMAGE_MARKER, R"({"status": "complete"})");
    put_file(image / "WindowsImageBackup" / "x", "x");
    EXPECT_EQ(names_of(catalog.browse("image:2026-04-01T00-00-00-000000")),
              std::vector<std::string>{"WindowsImageBackup"});

    put_file(catalogue.temp / "outside" / "secret", "s");
    fs::create_directory_symlink(catalogue.temp / "outside", catalogue.root / "history" / STAMP / "link");
    // One link makes the listing of its parent fail as a whole; it is not skipped or shown as an
    // ordinary entry. Browsing through the link is refused as well.
    EXPECT_NE(error_of<ValueError>([&] { catalog.browse("legacy:" + STAMP); }).find("link or junction"),
              std::string::npos);
    EXPECT_NE(error_of<ValueError>([&] { catalog.browse("legacy:" + STAMP, "link"); }).find("link or junction"),
              std::string::npos);
}

// ---- selection and verification -------------------------------------------------------------------------------

TEST(LocalSelection, ChoosesWholeFoldersByExactPathPrefixes) {
    // "Docs/2024b" starts with the same characters as "Docs/2024" but is a sibling. Matching must
    // therefore stop at a path separator, or choosing the folder would pull in that file too.
    const Catalogue catalogue({{"Docs/2024/a", "a"}, {"Docs/2024b", "b"}, {"Other/c", "c"}}, {"Docs", "Docs/2024"});
    const LocalCatalog catalog = catalogue.open();
    auto paths = [&](const ordered_json& selection) {
        std::vector<std::string> out;
        // Calls the internal selection step directly through the test access helper, so the chosen
        // entries can be checked without restoring anything.
        const ManifestEntries chosen = seam(catalog)._selection("point:" + STAMP, selection);
        for (const auto& e : chosen.files) out.push_back(e["relative_path"]);
        for (const auto& e : chosen.directories) out.push_back(e["relative_path"].get<std::string>() + "/");
        return out;
    };
    // The chosen folder brings its own entry and its content, but its parent "Docs" is not added
    // to the selection.
    EXPECT_EQ(paths(ordered_json::array({"Docs/2024"})), (std::vector<std::string>{"Docs/2024/a", "Docs/2024/"}));
    EXPECT_EQ(paths(ordered_json::array({{{"relative_path", "Other/c"}, {"kind", "file"}}})),
              std::vector<std::string>{"Other/c"});
    // Null, an empty list and a list containing an empty path all mean the whole point: three
    // files and two folders make 5. The empty path wins even when a specific file stands beside
    // it.
    EXPECT_EQ(paths(nullptr).size(), 5u);
    EXPECT_EQ(paths(ordered_json::array()).size(), 5u);
    EXPECT_EQ(paths(ordered_json::array({"Other/c", ""})).size(), 5u);
    // Matching is case-sensitive, so "docs/2024" does not find "Docs/2024", and a path that
    // matches nothing is an error instead of an empty selection.
    EXPECT_EQ(error_of<std::runtime_error>([&] { paths(ordered_json::array({"docs/2024"})); }),
              "The selected path is not present in this restore point.");
    EXPECT_EQ(error_of<ValueError>([&] { paths(ordered_json::array({"Docs/../Other"})); }),
              "Unsafe Windows backup path: Docs/../Other");
    EXPECT_EQ(error_of<ValueError>([&] { paths(ordered_json::array({5})); }), "Invalid backup path");
}

TEST(LocalVerify, ChecksEveryByteAndReportsProgress) {
    // Just over one block, so the file cannot be read in a single block and progress has to be
    // reported before the end.
    const std::string big(LOCAL_BLOCK_SIZE + 100, 'v');
    const Catalogue catalogue({{"big.bin", big}, {"small.txt", "small"}}, {"empty"});
    const LocalCatalog catalog = catalogue.open();
    // These vectors have no lock, which is fine only while both callbacks stay on the calling
    // thread. The counter below is atomic because checkpoints do not.
    std::vector<double> progress;
    std::vector<std::string> status;
    // The checkpoint comes on the reader threads too; progress and status only on this one.
    std::atomic<int> checkpoints = 0;
    const ordered_json result = catalog.verify("point:" + STAMP, nullptr,
                                               {[&] { ++checkpoints; }, [&](double f) { progress.push_back(f); },
                                                [&](const std::string& t) { status.push_back(t); }});
    EXPECT_EQ(result,
              ordered_json({{"files", 2}, {"directories", 1}, {"without_historical_checksum", 0}, {"verified", true}}));
    EXPECT_EQ(status, (std::vector<std::string>{"Verifying big.bin", "Verifying small.txt"}));
    // A lower bound, not an exact count, so the test does not depend on how often the readers call
    // the checkpoint.
    EXPECT_GE(checkpoints, 5);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_LT(progress.front(), 1.0);

    // "smal!" is as long as "small", so a size comparison would pass and only the checksum can
    // reveal the change.
    put_file(catalogue.blob("small"), "smal!");
    EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.verify("point:" + STAMP); }),
              "Local backup checksum mismatch: small.txt");
    fs::remove(catalogue.blob("small"));
    EXPECT_EQ(error_of<OsError>([&] { catalog.verify("point:" + STAMP); }).substr(0, 10), "[Errno 2] ");
    // The blob of small.txt is still missing here, yet verifying big.bin alone succeeds: files
    // outside the selection do not affect the result.
    EXPECT_EQ(catalog.verify("point:" + STAMP, ordered_json::array({"big.bin"}))["files"], 1);
}

TEST(LocalVerify, LegacyFilesWithoutChecksumsAreComparedBySize) {
    const Catalogue catalogue({}, {});
    const fs::path history = catalogue.root / "history" / STAMP;
    put_file(history / "a", "aaa");
    put_file(history / "b", "bbb");
    put_file(history / "c", "ccc");
    // The index holds a checksum for "b" only, so "a" and "c" are the 2 files reported as having
    // none.
    put_file(catalogue.root / "history-index" / (STAMP + ".json"),
             ordered_json({{"job_id", "job-1"}, {"file_hashes", {{"b", sha256_hex("bbb")}}}}).dump());
    const LocalCatalog catalog = catalogue.open();
    EXPECT_EQ(catalog.verify("legacy:" + STAMP)["without_historical_checksum"], 2);

    // Again the same length as before, so the recorded checksum has to catch it.
    put_file(history / "b", "bbX");
    EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.verify("legacy:" + STAMP); }),
              "Local backup checksum mismatch: b");
    // A mirror manifest that records a size the file no longer has.
    put_file(catalogue.root / "current" / "m", "four");
    // The checksum fits the four bytes on disk and only the recorded size of 3 is wrong, so a
    // matching hash must not hide a size difference.
    atomic_json(catalogue.root, MIRROR_MANIFEST,
                {{"files", {{{"relative_path", "m"}, {"size_bytes", 3}, {"file_hash", sha256_hex("four")}}}}});
    EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.verify("current"); }), "Local backup file size mismatch: m");
}

// ---- restore -----------------------------------------------------------------------------------------------

TEST(LocalRestore, RecreatesFilesFoldersAndTimesAndVerifiesEveryFile) {
    // Two full blocks and 5 bytes more, so the copy has to handle several blocks and a short last
    // one.
    const std::string big(2 * LOCAL_BLOCK_SIZE + 5, 'r');
    const Catalogue catalogue({{"Docs/2024/big.bin", big}, {"Docs/note.txt", "note"}, {"top.txt", "top"}},
                              {"Docs", "Docs/2024", "Docs/empty"});
    const LocalCatalog catalog = catalogue.open();
    const fs::path destination = catalogue.temp / "restored";
    std::vector<double> progress;
    std::vector<std::string> status;
    // The checkpoint is left empty, so restore has to cope with a callback that is not set.
    const ordered_json result = catalog.restore(
        "point:" + STAMP, destination, nullptr,
        {{}, [&](double f) { progress.push_back(f); }, [&](const std::string& t) { status.push_back(t); }});
    EXPECT_EQ(result, ordered_json({{"destination", destination.string()}, {"files", 3}, {"directories", 3}}));
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"Docs/", "Docs/2024/", "Docs/2024/big.bin", "Docs/empty/",
                                                           "Docs/note.txt", "top.txt"}));
    EXPECT_EQ(read_file(destination / "Docs/2024/big.bin"), big);
    EXPECT_EQ(platform::file_status(destination / "Docs/note.txt").modified_ns, ns_of(FILE_TIME));
    // Creating an entry in a folder changes that folder's modification time. Folder times
    // therefore have to be set after the content is written, and "Docs" must keep its time
    // although "Docs/2024" was created inside it.
    EXPECT_EQ(platform::file_status(destination / "Docs").modified_ns, ns_of(FOLDER_TIME));
    EXPECT_EQ(platform::file_status(destination / "Docs/2024").modified_ns, ns_of(FOLDER_TIME));
    EXPECT_EQ(status.front(), "Restoring Docs/2024/big.bin");
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    // A selected folder comes back at its full path.
    const fs::path part = catalogue.temp / "part";
    EXPECT_EQ(catalog.restore("point:" + STAMP, part, ordered_json::array({"Docs/2024"}))["files"], 1);
    // "Docs" is created because the path needs it, but its other content, note.txt and the empty
    // folder, stays out.
    EXPECT_EQ(tree(part), (std::vector<std::string>{"Docs/", "Docs/2024/", "Docs/2024/big.bin"}));
}

TEST(LocalRestore, NeverWritesIntoExistingOrCatalogueFolders) {
    const Catalogue catalogue({{"a.txt", "a"}}, {});
    const LocalCatalog catalog = catalogue.open();
    // The folder is empty, so nothing could be overwritten, and it is still refused: the
    // destination itself must be new.
    fs::create_directories(catalogue.temp / "exists");
    // Caught by hand because both the message and the error number are checked, while error_of
    // yields just the message.
    try {
        catalog.restore("point:" + STAMP, catalogue.temp / "exists");
        FAIL() << "no error";
    } catch (const OsError& error) {
        EXPECT_STREQ(error.what(), "Choose a new restore folder; existing files will never be overwritten.");
        EXPECT_EQ(error.errno_value, EEXIST);
    }
    EXPECT_TRUE(fs::is_empty(catalogue.temp / "exists"));
    // An existence check that follows links reports a dangling link as absent. The link itself has
    // to be examined, or this destination would pass as a new folder.
    fs::create_symlink(catalogue.temp / "nowhere", catalogue.temp / "dangling");
    EXPECT_NE(error_of<ValueError>([&] {
                  catalog.restore("point:" + STAMP, catalogue.temp / "dangling");
              }).find("link or junction"),
              std::string::npos);

    // Restoring into the set would mix restored files with backup data. The second path lies
    // inside the mirror, so the check must cover the whole tree and not just its top level.
    for (const fs::path& inside : {catalogue.root / "restore", catalogue.root / "current" / "x"}) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.restore("point:" + STAMP, inside); }),
                  "Restore outside the local backup directory.");
        EXPECT_FALSE(fs::exists(inside));
    }
    // A destination reached through a link.
    fs::create_directories(catalogue.temp / "real");
    fs::create_directory_symlink(catalogue.temp / "real", catalogue.temp / "via");
    // Here the last part of the path is new and its parent is the link, so the parents need
    // checking too. The real folder staying empty shows that nothing was written through it.
    EXPECT_NE(error_of<ValueError>([&] {
                  catalog.restore("point:" + STAMP, catalogue.temp / "via" / "new");
              }).find("link or junction"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(catalogue.temp / "real"));
    // A missing parent folder is an error; restore does not create the chain of folders leading to
    // the destination.
    EXPECT_EQ(
        error_of<OsError>([&] { catalog.restore("point:" + STAMP, catalogue.temp / "no" / "parent"); }).substr(0, 10),
        "[Errno 2] ");
}

TEST(LocalRestore, PreflightFailsBeforeTheDestinationExists) {
    const Catalogue catalogue({{"a.txt", "a"}, {"b.txt", "b"}}, {});
    const LocalCatalog catalog = catalogue.open();
    // The missing blob belongs to the second file. If content were checked file by file during
    // copying, a.txt would already be written when the error came.
    fs::remove(catalogue.blob("b"));
    const fs::path destination = catalogue.temp / "restored";
    EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.restore("point:" + STAMP, destination); }),
              "Local backup content is missing: b.txt");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { catalog.restore("point:" + STAMP, destination, ordered_json::array({"c.txt"})); }),
              "The selected path is not present in this restore point.");
    EXPECT_FALSE(fs::exists(destination));
}

// The digits in the names make the order visible: one file before the interruption, one during it
// and one after. Finished files stay at the destination, and the file in progress is removed.
TEST(LocalRestore, DamagedBlobAndCancelRemoveOnlyTheFileInProgress) {
    const std::string big(3 * LOCAL_BLOCK_SIZE, 'c');
    const Catalogue catalogue({{"1-first.txt", "first"}, {"2-big.bin", big}, {"3-bad.txt", "good"}}, {});
    const LocalCatalog catalog = catalogue.open();

    // The cancel comes during the big file's turn; its copy may already be done by a reader thread.
    std::atomic<bool> in_big = false;
    ReadCallbacks cancel_in_big;
    // Once set, the flag stays set, so a checkpoint that comes after a later status text still
    // cancels.
    cancel_in_big.status = [&](const std::string& text) { in_big = in_big || text == "Restoring 2-big.bin"; };
    cancel_in_big.checkpoint = [&] {
        if (in_big) throw BackupCancelled("cancelled");
    };
    const fs::path cancelled = catalogue.temp / "cancelled";
    EXPECT_EQ(error_of<BackupCancelled>([&] { catalog.restore("point:" + STAMP, cancelled, nullptr, cancel_in_big); }),
              "cancelled");
    // The big file must be gone even if a reader had already copied it completely, because its
    // turn had not ended when the cancel came.
    EXPECT_EQ(tree(cancelled), std::vector<std::string>{"1-first.txt"});

    // Done after the cancel case, which needs healthy content. "evil" is as long as "good", so the
    // damage shows only when the content is hashed, and by then the two earlier files are in
    // place.
    put_file(catalogue.blob("good"), "evil");
    // A second destination is needed because the cancelled restore left its folder behind, and an
    // existing folder is refused.
    const fs::path damaged = catalogue.temp / "damaged";
    EXPECT_EQ(error_of<std::runtime_error>([&] { catalog.restore("point:" + STAMP, damaged); }),
              "Local backup checksum mismatch: 3-bad.txt");
    EXPECT_EQ(tree(damaged), (std::vector<std::string>{"1-first.txt", "2-big.bin"}));
}

TEST(LocalRestore, WholePointOfAnEmptyPointCreatesJustTheFolder) {
    TempDir temp;
    const fs::path root = temp / "set";
    fs::create_directories(root);
    // The manifest is an empty object without "files" or "directories", so missing lists have to
    // count as empty ones.
    save_point(root, ordered_json::object(), {{"id", "job-1"}}, {}, STAMP);
    const fs::path destination = temp / "restored";
    const ordered_json result = LocalCatalog(root).restore("point:" + STAMP, destination);
    EXPECT_EQ(result["files"], 0);
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST(LocalRestore, LegacyPointsAndPlantedLinksInTheirFolders) {
    const Catalogue catalogue({}, {});
    const fs::path history = catalogue.root / "history" / STAMP;
    put_file(history / "docs" / "old.txt", "old");
    const LocalCatalog catalog = catalogue.open();
    const fs::path destination = catalogue.temp / "legacy";
    EXPECT_EQ(catalog.restore("legacy:" + STAMP, destination)["files"], 1);
    EXPECT_EQ(read_file(destination / "docs" / "old.txt"), "old");

    put_file(catalogue.temp / "outside" / "secret", "secret");
    // The link sits one level down, in "docs", so checking just the top folder of the point would
    // miss it. The healthy restore above runs before it is planted.
    fs::create_symlink(catalogue.temp / "outside" / "secret", history / "docs" / "stolen.txt");
    EXPECT_NE(error_of<ValueError>([&] {
                  catalog.restore("legacy:" + STAMP, catalogue.temp / "second");
              }).find("link or junction"),
              std::string::npos);
    // The whole restore is refused before its folder is created, so old.txt is not restored
    // either.
    EXPECT_FALSE(fs::exists(catalogue.temp / "second"));
}

TEST(LocalRestore, HostilePointManifestsAreRefusedBeforeAnythingIsWritten) {
    const Catalogue catalogue({{"a.txt", "a"}}, {});
    const std::string hash = sha256_hex("a");
    const std::string hostile = "2026-03-05T00-00-00-000000";
    // In turn: climbing out with "..", an absolute path, a drive-relative path, a reserved Windows
    // device name and an alternate data stream. The Windows forms must be refused on other systems
    // too.
    for (const std::string path : {"../../escape.txt", "/tmp/escape.txt", "C:escape.txt", "x/CON", "a.txt:stream"}) {
        put_file(catalogue.root / "snapshots" / (hostile + ".json"),
                 ordered_json(
                     {{"files", {{{"relative_path", path}, {"file_hash", hash}}}}, {"format", 2}, {"job_id", "job-1"}})
                     .dump());
        // Opened afresh in each round, so the single warning expected below belongs to this
        // round's manifest, which overwrites the previous one.
        LocalCatalog catalog = catalogue.open();
        const auto points = catalog.points();
        // A bad manifest does not make the listing fail: its point is left out with a warning and
        // the others remain available.
        EXPECT_EQ(points.size(), 2u) << path;  // the mirror and the healthy point
        ASSERT_EQ(catalog.warnings.size(), 1u) << path;
        EXPECT_EQ(catalog.warnings[0],
                  "Unavailable restore point " + hostile + ".json: Unsafe Windows backup path: " + path);
        // Naming the point directly does not get past the check: what was a warning in the listing
        // is thrown here, before the destination is created.
        EXPECT_EQ(error_of<ValueError>([&] { catalog.restore("point:" + hostile, catalogue.temp / "out"); }),
                  "Unsafe Windows backup path: " + path);
        EXPECT_FALSE(fs::exists(catalogue.temp / "out"));
    }
    EXPECT_FALSE(fs::exists(catalogue.temp / "escape.txt"));
}

}  // namespace
}  // namespace halvane
