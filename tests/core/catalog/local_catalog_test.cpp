// The catalogue format on a real file system: JSON files, manifest rules, blobs, points, and the reader's
// listing, including catalogues that try to lead the client outside its folders.
#include "core/catalog/local_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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

// The three stamps rise in time, so a listing sorted newest first gives C, B, A. They are UTC with
// dashes in the time part and end in six digits of microseconds. STAMP_A is the same instant as
// the "updated_at" that SetFolder::mirror writes, which lets the listing test compare the two
// spellings.
const std::string STAMP_A = "2026-03-01T08-05-09-123456";
const std::string STAMP_B = "2026-03-02T10-00-00-000001";
const std::string STAMP_C = "2026-03-03T12-30-00-500000";

// Size and checksum are computed from `content`, so the entry is true for a file written with the
// same text. Tests that need a mismatch change the file on disk afterwards and leave the entry
// alone.
ordered_json file_entry(const std::string& path, const std::string& content) {
    return {{"relative_path", path},
            {"size_bytes", content.size()},
            {"file_hash", sha256_hex(content)},
            {"modified_at", "2025-06-01T12:00:00+00:00"}};
}

ordered_json folder_entry(const std::string& path) {
    return {{"relative_path", path}, {"modified_at", "2025-05-01T08:00:00+00:00"}};
}

// Returns paths relative to `folder`. The iterator throws when `folder` does not exist, so a check
// that the result is empty also requires the folder to be there. Empty subfolders do not show up
// in the result.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), folder));
    // Directory iteration has no defined order, and callers compare the result with fixed lists or
    // with an earlier result.
    std::sort(out.begin(), out.end());
    return out;
}

// Distinct content of a few kilobytes for entry `seed`.
std::string pattern_text(int seed) {
    // Each text is a run of consecutive numbers starting at seed * 7919. Seed 0 needs the most
    // numbers, 0 to 777, to reach 3000 characters, so it stays below 7919 where seed 1 begins.
    // Different seeds therefore give different hashes and one blob per entry, which the blob
    // counts rely on.
    std::string text;
    for (int i = 0; text.size() < 3000; ++i) text += std::to_string(seed * 7919 + i) + ",";
    return text;
}

// A file set folder whose mirror holds `files` (path -> content) and whose manifest lists them.
struct SetFolder {
    // Must stay declared before `root`, because members are initialised in declaration order and
    // `root` is built from it.
    TempDir temp;
    // Only a path at first: the folder comes into being when a test writes below it or creates it.
    fs::path root = temp / "set";
    // The id equals the default of claim(), so points saved with this job belong to the claimed
    // set. Tests make a foreign point by passing another id to save_point.
    ordered_json job = {{"id", "job-1"}};

    // Writes the files and returns the manifest in memory only; no manifest file is stored, so a
    // reader of the mirror has to walk it until a test writes one. A second call adds to the
    // mirror or overwrites, and removes nothing. Parent folders of files are listed only if named
    // in `folders`.
    ordered_json mirror(const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::string>& folders = {}) {
        // With the skip counter at zero a saved point is "complete"; tests raise "skipped_files"
        // to get a "partial" one. The order of the fields matters too, since a saved point keeps
        // it.
        ordered_json manifest = {{"updated_at", "2026-03-01T08:05:09.123456+00:00"},
                                 {"files", ordered_json::array()},
                                 {"directories", ordered_json::array()},
                                 {"warnings", ordered_json::array()},
                                 {"warning_count", 0},
                                 {"skipped_files", 0},
                                 {"retryable_skipped_files", 0}};
        for (const auto& [path, content] : files) {
            put_file(root / "current" / path, content);
            manifest["files"].push_back(file_entry(path, content));
        }
        for (const auto& folder : folders) {
            // The folder may already exist as the parent of a mirrored file, which
            // create_directories accepts.
            fs::create_directories(root / "current" / folder);
            manifest["directories"].push_back(folder_entry(folder));
        }
        return manifest;
    }

    // Marks the folder as owned by job `id`. With the marker the reader turns points of other jobs
    // into warnings; without it the reader's job_id is null and points of differing jobs are
    // listed together.
    void claim(const std::string& id = "job-1") {
        put_file(root / OWNERSHIP_MARKER, ordered_json({{"job_id", id}, {"owner_id", nullptr}}).dump());
    }
};

// ---- Module operations -------------------------------------------------------------------------------------

TEST(CatalogueNames, HashesAreExactlySixtyFourLowerCaseHexDigits) {
    // The refusals sit right at the borders: one digit too few, one too many, upper case, and "g",
    // the first letter after the hexadecimal ones.
    EXPECT_TRUE(is_hash(std::string(64, 'a')));
    EXPECT_TRUE(is_hash(sha256_hex("x")));
    EXPECT_FALSE(is_hash(std::string(63, 'a')));
    EXPECT_FALSE(is_hash(std::string(65, 'a')));
    EXPECT_FALSE(is_hash(std::string(64, 'A')));
    EXPECT_FALSE(is_hash(std::string(63, 'a') + "g"));
    // Blobs are spread over subfolders named after the first two digits of the hash, and the file
    // name is still the full hash, so a blob can be checked against its own name.
    EXPECT_EQ(blob_path(sha256_hex("x")), "contents/" + sha256_hex("x").substr(0, 2) + "/" + sha256_hex("x"));
}

TEST(CatalogueNames, PointDateShowsLocalTimeWithMicrosecondsAndZone) {
    {
        // In the POSIX notation the sign is reversed: "XST-1" lies one hour east of UTC, so
        // 08:05:09 UTC is shown as 09:05:09.
        testing::TimeZone zone("XST-1");
        EXPECT_EQ(point_date(STAMP_A), "2026-03-01 09:05:09.123456 XST");
    }
    {
        testing::TimeZone zone("Europe/Berlin");
        // Summer time adds two hours, so 22:30 UTC on 1 July becomes 00:30 on 2 July and the date
        // moves as well. The January case gets one hour and keeps the leading zeros of 7
        // microseconds.
        EXPECT_EQ(point_date("2026-07-01T22-30-00-000000"), "2026-07-02 00:30:00.000000 CEST");
        EXPECT_EQ(point_date("2026-01-01T00-00-00-000007"), "2026-01-01 01:00:00.000007 CET");
    }
    // The first two are near misses: a normal ISO time with colons, and a stamp with five fraction
    // digits where six are required.
    for (const char* text : {"2026-03-01T08:05:09.123456", "2026-03-01T08-05-09-12345", "x", ""})
        EXPECT_EQ(error_of<ValueError>([&] { point_date(text); }), "Invalid restore point date.") << text;
}

TEST(CatalogueJson, ReadJsonAcceptsOnlyObjects) {
    TempDir temp;
    put_file(temp / "object.json", R"({"a": 1, "b": [2]})");
    EXPECT_EQ(read_json(temp / "object.json"), ordered_json({{"a", 1}, {"b", {2}}}));
    put_file(temp / "list.json", "[1, 2]");
    EXPECT_EQ(error_of<ValueError>([&] { read_json(temp / "list.json"); }), "The local catalogue is not an object.");
    put_file(temp / "broken.json", "{\"a\": ");
    // Only the first 41 characters are compared, which leaves the column and the rest of the JSON
    // library's wording out of the test.
    EXPECT_EQ(error_of<ValueError>([&] { read_json(temp / "broken.json"); }).substr(0, 41),
              "Invalid JSON: parse error at line 1, colu");
    // The brackets are balanced, so this is valid JSON and nothing but its depth of 100000 arrays
    // can be the reason for the refusal.
    put_file(temp / "deep.json", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(error_of<ValueError>([&] { read_json(temp / "deep.json"); }),
              "The local catalogue is nested too deeply.");
    // A missing file is reported as an OsError carrying the system's number 2 (ENOENT), not as a
    // ValueError, so callers can tell an absent catalogue from a bad one.
    EXPECT_EQ(error_of<OsError>([&] { read_json(temp / "missing.json"); }).substr(0, 10), "[Errno 2] ");
    // Found by fuzzing: a number beyond every type escaped as nlohmann's out_of_range instead of a refusal.
    put_file(temp / "huge.json", R"({"format": 2e022518, "files": []})");
    EXPECT_EQ(error_of<ValueError>([&] { read_json(temp / "huge.json"); }),
              "Invalid JSON: number overflow parsing '2e022518'");
    // A FIFO in place of a catalogue file is refused without being opened, which would block.
    ASSERT_EQ(::mkfifo((temp / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(error_of<ValueError>([&] { read_json(temp / "fifo.json"); }),
              "The local catalogue file is not a regular file.");
}

TEST(CatalogueJson, AtomicJsonWritesIndentedAsciiAndReplacesTheTarget) {
    TempDir temp;
    const ordered_json value = {
        {"z", "caf\u00e9 \u65e5"}, {"a", ordered_json::array({1, 2})}, {"e", ordered_json::object()}};
    // The two missing parent folders are created on the way to the file.
    atomic_json(temp.path(), "deep/er/file.json", value);
    EXPECT_EQ(read_file(temp / "deep/er/file.json"),
              "{\n  \"z\": \"caf\\u00e9 \\u65e5\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
    atomic_json(temp.path(), "deep/er/file.json", {{"second", true}});
    EXPECT_EQ(read_file(temp / "deep/er/file.json"), "{\n  \"second\": true\n}");
    // After two writes the target is the sole file below the root, so neither write left a
    // temporary file beside it.
    EXPECT_EQ(files_below(temp.path()), std::vector<fs::path>{"deep/er/file.json"});
}

TEST(CatalogueJson, AtomicJsonRefusesUnsafePathsAndLinks) {
    TempDir temp;
    fs::create_directories(temp / "root");
    fs::create_directories(temp / "outside");
    // The link is a folder inside the root, not the final file: the check has to cover the parents
    // of the target as well.
    fs::create_directory_symlink(temp / "outside", temp / "root" / "snapshots");
    EXPECT_NE(error_of<ValueError>([&] {
                  atomic_json(temp / "root", "snapshots/x.json", {{"a", 1}});
              }).find("Backup destination contains a link or junction: "),
              std::string::npos);
    EXPECT_EQ(error_of<ValueError>([&] {
                  atomic_json(temp / "root", "../x.json", {{"a", 1}});
              }),
              "Unsafe Windows backup path: ../x.json");
    // The refusal has to come before anything is written, or a file would already have gone
    // through the link.
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

TEST(CatalogueManifest, ReturnsCopiesOfEveryEntryWithTheirExtraFields) {
    // The first entry carries a field the validator has no rule for, and the second lacks size and
    // time. Both are accepted, and the unknown field has to come back unchanged.
    ordered_json file = file_entry("Docs/a.txt", "a");
    file["extra"] = {{"kept", true}};
    const ordered_json manifest = {{"files", {file, {{"relative_path", "Docs/b.txt"}, {"file_hash", sha256_hex("b")}}}},
                                   {"directories", {folder_entry("Docs"), folder_entry("Docs/empty")}}};
    const ManifestEntries entries = validate_manifest(manifest);
    ASSERT_EQ(entries.files.size(), 2u);
    EXPECT_EQ(entries.files[0], file);
    EXPECT_EQ(entries.directories.size(), 2u);
    // Both lists are optional: an object without them is an empty catalogue. A list that is
    // present with the wrong type, null included, is an error, as the next test shows.
    EXPECT_TRUE(validate_manifest(ordered_json::object()).files.empty());
}

// Each case breaks one rule and is compared with the full message, so a manifest refused for a
// different reason fails the test.
TEST(CatalogueManifest, RefusesEveryBrokenOrHostileManifest) {
    const std::string hash = sha256_hex("x");
    // Builds an otherwise valid entry, so in the cases using it the path or the combination of
    // paths is what gets refused.
    auto file = [&](const std::string& path) { return ordered_json{{"relative_path", path}, {"file_hash", hash}}; };
    const struct {
        const char* name;
        ordered_json manifest;
        std::string message;
    } cases[] = {
        {"files not a list", {{"files", "a"}}, "Invalid local catalogue entries."},
        {"directories null", {{"directories", nullptr}}, "Invalid local catalogue entries."},
        {"entry not an object", {{"files", {"a.txt"}}}, "Invalid local catalogue entry."},
        {"path missing", {{"files", {{{"file_hash", hash}}}}}, "Invalid backup path"},
        {"parent reference", {{"files", {file("../etc/passwd")}}}, "Unsafe Windows backup path: ../etc/passwd"},
        {"absolute", {{"files", {file("/etc/passwd")}}}, "Unsafe Windows backup path: /etc/passwd"},
        {"drive", {{"files", {file("C:x")}}}, "Unsafe Windows backup path: C:x"},
        {"device", {{"directories", {folder_entry("a/NUL")}}}, "Unsafe Windows backup path: a/NUL"},
        {"backslash", {{"files", {file("a\\b")}}}, "Invalid backup path"},
        {"same path in two cases",
         {{"files", {file("A.txt"), file("a.TXT")}}},
         "The catalogue contains colliding Windows paths."},
        {"file and folder of one name",
         {{"files", {file("a")}}, {"directories", {folder_entry("a")}}},
         "The catalogue contains colliding Windows paths."},
        {"folder spelt two ways",
         {{"files", {file("Docs/a.txt"), file("docs/b.txt")}}},
         "The catalogue contains colliding Windows paths."},
        {"full case folding",
         {{"files", {file("STRASSE"), file("stra\u00dfe")}}},
         "The catalogue contains colliding Windows paths."},
        {"checksum missing",
         {{"files", {{{"relative_path", "a"}}}}},
         "A local catalogue checksum is missing or invalid."},
        {"checksum upper case",
         {{"files", {{{"relative_path", "a"}, {"file_hash", std::string(64, 'A')}}}}},
         "A local catalogue checksum is missing or invalid."},
        {"negative size",
         {{"files", {{{"relative_path", "a"}, {"file_hash", hash}, {"size_bytes", -1}}}}},
         "Invalid file size in local catalogue."},
        {"fractional size",
         {{"files", {{{"relative_path", "a"}, {"file_hash", hash}, {"size_bytes", 1.5}}}}},
         "Invalid file size in local catalogue."},
        {"text size",
         {{"files", {{{"relative_path", "a"}, {"file_hash", hash}, {"size_bytes", "1"}}}}},
         "Invalid file size in local catalogue."},
        {"file below a file", {{"files", {file("a"), file("a/b")}}}, "A catalogue file also appears as a directory."},
        {"folder below a file",
         {{"files", {file("a")}}, {"directories", {folder_entry("a/b")}}},
         "A catalogue file also appears as a directory."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<ValueError>([&] { validate_manifest(c.manifest); }), c.message) << c.name;
}

// ---- Blobs and points --------------------------------------------------------------------------------------

TEST(CatalogueBlobs, StoreContentCopiesOnceAndTrustsOnlyIntactBlobs) {
    TempDir temp;
    // One full block plus 17 bytes forces a second, short read, so both the block loop and its
    // tail are exercised.
    const std::string content(LOCAL_BLOCK_SIZE + 17, 'q');
    put_file(temp / "source", content);
    const std::string hash = sha256_hex(content);
    int checkpoints = 0;
    const std::string relative = store_content(temp / "root", temp / "source", hash, [&] { ++checkpoints; });
    EXPECT_EQ(relative, blob_path(hash));
    EXPECT_EQ(read_file(temp / "root" / relative), content);
    EXPECT_GE(checkpoints, 2);  // one per block

    // An intact blob is kept and the source is not needed.
    fs::remove(temp / "source");
    // The source has just been removed, so the call can succeed only by verifying the blob that is
    // already stored.
    EXPECT_EQ(store_content(temp / "root", temp / "source", hash), relative);

    // A blob that no longer matches its name is an error and stays as it is. It is not
    // overwritten, because earlier points refer to the same blob.
    put_file(temp / "root" / relative, "damaged");
    EXPECT_EQ(error_of<std::runtime_error>([&] { store_content(temp / "root", temp / "source", hash); }),
              "Retained local content is damaged. Existing points were kept; verify the backup disk.");
    EXPECT_EQ(read_file(temp / "root" / relative), "damaged");
    EXPECT_EQ(error_of<ValueError>([&] { store_content(temp / "root", temp / "source", std::string(64, 'A')); }),
              "Invalid content checksum.");
}

TEST(CatalogueBlobs, ChangedSourceOrCancelLeavesNoBlobAndNoTemporaryFile) {
    TempDir temp;
    // The hash belongs to other text, as when a file is edited between capture and storing. The
    // mismatch must be found before the blob gets its final name.
    put_file(temp / "source", "edited after capture");
    const std::string hash = sha256_hex("as captured");
    EXPECT_EQ(error_of<std::runtime_error>([&] { store_content(temp / "root", temp / "source", hash); }),
              "Local files changed while recording a restore point; previous points were kept.");
    EXPECT_TRUE(files_below(temp / "root").empty());

    // Two full blocks guarantee a second checkpoint call, on which the cancel is thrown. The
    // exception must reach the caller unchanged, and the unfinished copy must be removed on the
    // way out.
    put_file(temp / "big", std::string(2 * LOCAL_BLOCK_SIZE, 'b'));
    int calls = 0;
    auto cancel_second = [&] {
        if (++calls == 2) throw BackupCancelled("stop");
    };
    EXPECT_EQ(error_of<BackupCancelled>([&] {
                  store_content(temp / "root", temp / "big", sha256_hex(std::string(2 * LOCAL_BLOCK_SIZE, 'b')),
                                cancel_second);
              }),
              "stop");
    EXPECT_TRUE(files_below(temp / "root").empty());
}

TEST(CatalogueBlobs, StoreContentRefusesAContentsFolderThatLinksOutside) {
    TempDir temp;
    fs::create_directories(temp / "root");
    fs::create_directories(temp / "outside");
    // The root itself is an ordinary folder; just the subfolder for the blobs leads outside. Even
    // a source with the right checksum must not be written through it.
    fs::create_directory_symlink(temp / "outside", temp / "root" / "contents");
    put_file(temp / "source", "x");
    EXPECT_NE(error_of<ValueError>([&] {
                  store_content(temp / "root", temp / "source", sha256_hex("x"));
              }).find("link or junction"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

TEST(CataloguePoints, SavePointStoresBlobsThenWritesTheManifestInOrder) {
    SetFolder set;
    // "a.txt" and "Docs/c.txt" have equal content, so three entries need two blobs.
    ordered_json manifest = set.mirror({{"a.txt", "alpha"}, {"Docs/b.txt", "beta"}, {"Docs/c.txt", "alpha"}}, {"Docs"});
    // Any skipped file makes the point "partial", which is checked below.
    manifest["skipped_files"] = 2;
    EXPECT_EQ(save_point(set.root, manifest, set.job, {}, STAMP_A), STAMP_A);

    const ordered_json point = read_json(set.root / "snapshots" / (STAMP_A + ".json"));
    std::vector<std::string> keys;
    for (auto it = point.begin(); it != point.end(); ++it) keys.push_back(it.key());
    // The manifest's own fields come first in their given order, followed by the four that
    // save_point adds: format, job_id, point_id and status.
    EXPECT_EQ(keys, (std::vector<std::string>{"updated_at", "files", "directories", "warnings", "warning_count",
                                              "skipped_files", "retryable_skipped_files", "format", "job_id",
                                              "point_id", "status"}));
    EXPECT_EQ(point["format"], 2);
    EXPECT_EQ(point["job_id"], "job-1");
    EXPECT_EQ(point["point_id"], STAMP_A);
    EXPECT_EQ(point["status"], "partial");
    EXPECT_EQ(point["files"], manifest["files"]);
    EXPECT_EQ(read_file(set.root / blob_path(sha256_hex("alpha"))), "alpha");
    EXPECT_EQ(read_file(set.root / blob_path(sha256_hex("beta"))), "beta");
    EXPECT_EQ(files_below(set.root / "contents").size(), 2u);  // equal contents share one blob
}

TEST(CataloguePoints, SavePointKeepsFieldOrderOfAConvertedManifestAndRefusesBadStamps) {
    SetFolder set;
    ordered_json manifest = set.mirror({{"a.txt", "alpha"}});
    // This manifest has two fields in an unusual order and no "directories". Saving adds an empty
    // list for the missing folders but does not invent the warning and skip counters, and their
    // absence counts as "complete".
    ordered_json converted = {{"files", manifest["files"]}, {"updated_at", "2020-01-01T14:00:00+00:00"}};
    // Without a stamp argument save_point makes one itself. The returned value is the name of the
    // point file, so callers need it to find the point.
    const std::string stamp = save_point(set.root, converted, set.job);
    EXPECT_TRUE(is_stamp(stamp));
    const ordered_json point = read_json(set.root / "snapshots" / (stamp + ".json"));
    // Comparing the dumped text checks the order of the fields as well as their values.
    EXPECT_EQ(point.dump(), ordered_json({{"files", manifest["files"]},
                                          {"updated_at", "2020-01-01T14:00:00+00:00"},
                                          {"directories", ordered_json::array()},
                                          {"format", 2},
                                          {"job_id", "job-1"},
                                          {"point_id", stamp},
                                          {"status", "complete"}})
                                .dump());
    EXPECT_EQ(error_of<ValueError>([&] { save_point(set.root, manifest, set.job, {}, "2020-01-01"); }),
              "Invalid restore point date.");
}

TEST(CataloguePoints, ExistingBlobsAreReverifiedAndADamagedOneStopsTheSave) {
    SetFolder set;
    const ordered_json manifest = set.mirror({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    save_point(set.root, manifest, set.job, {}, STAMP_A);
    const auto before = files_below(set.root / "contents");
    // A second point over the same content adds a manifest file and no new blob, so the list of
    // blob paths stays the same.
    save_point(set.root, manifest, set.job, {}, STAMP_B);
    EXPECT_EQ(files_below(set.root / "contents"), before);
    EXPECT_TRUE(fs::exists(set.root / "snapshots" / (STAMP_B + ".json")));

    // "alpha" is intact and comes first in the manifest; the damage is found at the second entry.
    // The save must still fail as a whole and write no point.
    put_file(set.root / blob_path(sha256_hex("beta")), "rotten");
    EXPECT_EQ(error_of<std::runtime_error>([&] { save_point(set.root, manifest, set.job, {}, STAMP_C); }),
              "Retained local content is damaged. Existing points were kept; verify the backup disk.");
    EXPECT_FALSE(fs::exists(set.root / "snapshots" / (STAMP_C + ".json")));
}

// Many entries, so that blobs are verified ahead on several threads and new ones are copied meanwhile: the
// failure reported is still the first in manifest order, and nothing is written or left behind.
TEST(CataloguePoints, AmongManyBlobsTheFirstFailureInOrderStopsTheSave) {
    constexpr const char* DAMAGED =
        "Retained local content is damaged. Existing points were kept; verify the backup disk.";
    constexpr const char* CHANGED = "Local files changed while recording a restore point; previous points were kept.";
    struct Case {
        int damaged;  // an entry whose blob is rotten
        int edited;   // a new (odd) entry whose mirror file no longer matches its hash
        const char* message;
    };
    // The lower index wins in each case: 24 comes before 33, so the damage is reported; 13 before
    // 31, so the edit is; 6 and 7 are neighbours, so two checks that run close together must still
    // report in manifest order and not in order of completion.
    for (const Case& test : {Case{24, 33, DAMAGED}, Case{31, 13, CHANGED}, Case{6, 7, DAMAGED}}) {
        SCOPED_TRACE(test.message + std::string(" at ") + std::to_string(std::min(test.damaged, test.edited)));
        SetFolder set;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 40; ++i) files.emplace_back("f" + std::to_string(i) + ".txt", pattern_text(i));
        // The even entries have blobs already; the odd ones are new to this save.
        std::vector<std::pair<std::string, std::string>> old_files;
        // Saving the even entries first gives them blobs, so the second save has a mix of blobs to
        // verify and files to copy, alternating through the manifest.
        for (int i = 0; i < 40; i += 2) old_files.push_back(files[i]);
        save_point(set.root, set.mirror(old_files), set.job, {}, STAMP_A);
        // Must come before the two damaging writes below: mirror() rewrites the files, so calling
        // it later would undo the edit.
        const ordered_json manifest = set.mirror(files);
        // Entry 31 is odd and has no blob yet. Writing here creates a file under its blob name
        // with wrong content, which has to count as a damaged blob just like a rotten old one.
        put_file(set.root / blob_path(sha256_hex(files[test.damaged].second)), "rotten");
        put_file(set.root / "current" / files[test.edited].first, "edited");

        EXPECT_EQ(error_of<std::runtime_error>([&] { save_point(set.root, manifest, set.job, {}, STAMP_B); }),
                  test.message);
        EXPECT_FALSE(fs::exists(set.root / "snapshots" / (STAMP_B + ".json")));
        // The whole set is searched, not just the blob folder, so a temporary file left beside the
        // points or the mirror is found too.
        for (const auto& path : files_below(set.root)) EXPECT_EQ(path.string().find(".tmp"), std::string::npos) << path;
    }
}

TEST(CataloguePoints, ACancelDuringVerificationStopsEveryWorkerAndLeavesNoTemporaryFile) {
    SetFolder set;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 60; ++i) files.emplace_back("f" + std::to_string(i) + ".txt", pattern_text(i));
    // The first 40 entries get blobs from an earlier save and the last 20 do not, so the save
    // under test has both verifying and copying to do.
    std::vector<std::pair<std::string, std::string>> old_files(files.begin(), files.begin() + 40);
    save_point(set.root, set.mirror(old_files), set.job, {}, STAMP_A);
    const ordered_json manifest = set.mirror(files);
    const auto blobs_before = files_below(set.root / "contents");

    // The thresholds run from the very first call to late in the save. Each round must really
    // reach its threshold, since EXPECT_THROW fails if the save completes; the save therefore has
    // to make at least 100 checkpoint calls in the last round.
    for (const int cancel_at : {1, 10, 70, 100}) {
        SCOPED_TRACE(cancel_at);
        // Atomic because the checkpoint can be called from several verification threads at once.
        std::atomic<int> calls{0};
        const Checkpoint checkpoint = [&] {
            // Uses >= and not ==, so once the threshold is reached each later call throws as well,
            // whichever thread makes it.
            if (++calls >= cancel_at) throw BackupCancelled("Backup cancelled.");
        };
        EXPECT_THROW(save_point(set.root, manifest, set.job, checkpoint, STAMP_B), BackupCancelled);
        // Every worker has ended with the save: nothing calls the checkpoint any more.
        const int after = calls;
        // A worker still running would raise the counter during this pause. It would also be using
        // `calls` by reference, which goes out of scope at the end of the round, so save_point has
        // to join its threads before it throws.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(calls, after);
        EXPECT_FALSE(fs::exists(set.root / "snapshots" / (STAMP_B + ".json")));
        for (const auto& path : files_below(set.root)) EXPECT_EQ(path.string().find(".tmp"), std::string::npos) << path;
    }
    // A blob stored before the cancel is whole and verified; the next save completes.
    for (const auto& path : files_below(set.root / "contents")) {
        // Blobs of the first save are skipped; what remains was stored by one of the cancelled
        // saves, and its file name must equal the hash of its content.
        if (std::find(blobs_before.begin(), blobs_before.end(), path) != blobs_before.end()) continue;
        EXPECT_EQ(sha256_hex(read_file(set.root / "contents" / path)), path.filename().string());
    }
    // STAMP_B is free to use again because none of the cancelled saves wrote a point under it. The
    // entries have distinct contents, hence 60 blobs.
    EXPECT_EQ(save_point(set.root, manifest, set.job, {}, STAMP_B), STAMP_B);
    EXPECT_EQ(files_below(set.root / "contents").size(), 60u);
}

TEST(CataloguePoints, AMirrorFileEditedBeforeTheSaveStopsItWithoutLeftovers) {
    SetFolder set;
    const ordered_json manifest = set.mirror({{"a.txt", "alpha"}});
    put_file(set.root / "current" / "a.txt", "edited");
    EXPECT_EQ(error_of<std::runtime_error>([&] { save_point(set.root, manifest, set.job, {}, STAMP_A); }),
              "Local files changed while recording a restore point; previous points were kept.");
    // Not even the folder for points exists: it is created after the blobs have been stored, so a
    // failure on a first save leaves no trace of a point.
    EXPECT_FALSE(fs::exists(set.root / "snapshots"));
    for (const auto& path : files_below(set.root)) EXPECT_EQ(path.string().find(".tmp"), std::string::npos) << path;
}

TEST(CataloguePoints, SavePointNeverReadsThroughALinkInTheMirror) {
    SetFolder set;
    put_file(set.temp / "secret", "outside bytes");
    fs::create_directories(set.root / "current");
    fs::create_symlink(set.temp / "secret", set.root / "current" / "a.txt");
    // The entry matches the link's target in size and checksum, so comparing content would let it
    // pass. The link itself has to be the reason for the refusal.
    const ordered_json manifest = {{"files", {file_entry("a.txt", "outside bytes")}}};
    EXPECT_NE(error_of<ValueError>([&] { save_point(set.root, manifest, set.job); }).find("link or junction"),
              std::string::npos);
    EXPECT_FALSE(
        fs::exists(set.root / "contents" / sha256_hex("outside bytes").substr(0, 2) / sha256_hex("outside bytes")));
}

// ---- The reader --------------------------------------------------------------------------------------------

TEST(CatalogueReader, OpensTheSetFolderFromItsInnerFolders) {
    SetFolder set;
    set.claim();
    save_point(set.root, set.mirror({{"a.txt", "alpha"}}), set.job, {}, STAMP_A);
    // An empty history folder with a valid stamp is enough for one legacy point, which makes three
    // with the mirror and the saved point.
    fs::create_directories(set.root / "history" / STAMP_B);
    // Joining "" or "current/" leaves a trailing slash on the path, and `root` must still compare
    // equal to the plain set folder.
    for (const char* inner : {"", "current", "history", "snapshots", "current/"}) {
        LocalCatalog catalog(set.root / inner);
        EXPECT_EQ(catalog.root, set.root) << inner;
        EXPECT_EQ(catalog.job_id, "job-1");
        EXPECT_EQ(catalog.points().size(), 3u) << inner;
    }
    // The ".." is resolved before the inner folder name is recognised: "current/../snapshots"
    // becomes "snapshots", whose parent is the set.
    EXPECT_EQ(LocalCatalog(set.root / "current" / ".." / "snapshots").root, set.root);
    EXPECT_EQ(error_of<std::runtime_error>([&] { LocalCatalog(set.temp / "missing"); }),
              "Select an available local backup set folder or image archive folder.");
    EXPECT_EQ(error_of<std::runtime_error>([&] { LocalCatalog(set.root / "current" / "a.txt"); }),
              "Select an available local backup set folder or image archive folder.");
}

TEST(CatalogueReader, RefusesAFolderReachedThroughALink) {
    SetFolder set;
    fs::create_directories(set.root);
    // The link points to a perfectly ordinary folder. It is refused for being a link, not for
    // where it leads.
    fs::create_directory_symlink(set.root, set.temp / "linked");
    EXPECT_NE(error_of<ValueError>([&] { LocalCatalog(set.temp / "linked"); }).find("link or junction"),
              std::string::npos);
}

TEST(CatalogueReader, ListsMirrorFullAndLegacyPointsNewestFirstWithWarnings) {
    // With UTC as local time, the dates in the labels show the same digits as the stamps.
    testing::TimeZone zone("UTC0");
    SetFolder set;
    set.claim();
    const ordered_json manifest = set.mirror({{"a.txt", "alpha"}});
    save_point(set.root, manifest, set.job, {}, STAMP_A);
    ordered_json partial = manifest;
    partial["skipped_files"] = 1;
    // Without "updated_at" the listing has to fall back to the stamp itself for "created_at", as
    // the expected values for STAMP_C show; the STAMP_A point still reports its recorded time.
    partial.erase("updated_at");
    save_point(set.root, partial, set.job, {}, STAMP_C);
    // Foreign and old-format points are listed as warnings; odd names are ignored.
    save_point(set.root, manifest, {{"id", "job-2"}}, {}, STAMP_B);
    // A copy of a good point with the format number changed and a new file name, so it can be told
    // apart in the warnings.
    ordered_json old = read_json(set.root / "snapshots" / (STAMP_A + ".json"));
    old["format"] = 1;
    put_file(set.root / "snapshots" / "2026-03-01T00-00-00-000000.json", old.dump());
    // The name is not a stamp, so this file is passed over without a warning. The file further
    // down with a valid stamp and broken content does produce one.
    put_file(set.root / "snapshots" / "notes.json", "{}");
    put_file(set.root / "snapshots" / ".catalogue-abc.tmp", "{}");
    put_file(set.root / "snapshots" / "2026-02-01T00-00-00-000000.json", "not json");
    fs::create_directories(set.root / "history" / STAMP_B);
    fs::create_directories(set.root / "history" / STAMP_A);
    // In the history folder a name that is not a stamp and a stamp that names a file are both
    // ignored, which leaves two legacy points.
    fs::create_directories(set.root / "history" / "scratch");
    put_file(set.root / "history" / "2026-01-01T00-00-00-000000", "a file, not a folder");

    LocalCatalog catalog(set.root);
    const auto points = catalog.points();
    std::vector<std::string> ids;
    for (const auto& point : points) ids.push_back(point["id"]);
    // Each kind is sorted newest first by itself, and the kinds follow one another: mirror, full
    // points, then legacy. STAMP_B is newer than STAMP_A yet comes after it here, because it is
    // listed only as a legacy point.
    EXPECT_EQ(ids, (std::vector<std::string>{"current", "point:" + STAMP_C, "point:" + STAMP_A, "legacy:" + STAMP_B,
                                             "legacy:" + STAMP_A}));
    EXPECT_EQ(points[0], ordered_json({{"id", "current"}, {"label", "Current local mirror"}, {"kind", "current"}}));
    EXPECT_EQ(points[1], ordered_json({{"id", "point:" + STAMP_C},
                                       {"label", "2026-03-03 12:30:00.500000 UTC \u00b7 Full point \u00b7 Partial"},
                                       {"kind", "snapshot"},
                                       {"created_at", STAMP_C}}));
    EXPECT_EQ(points[2]["label"], "2026-03-01 08:05:09.123456 UTC \u00b7 Full point");
    EXPECT_EQ(points[2]["created_at"], "2026-03-01T08:05:09.123456+00:00");
    // A legacy label shows the folder name with the "T" replaced by a space; it is not converted
    // to local time like the labels of full points.
    EXPECT_EQ(points[3]["label"], "2026-03-02 10-00-00-000001 \u00b7 Legacy changed files only");
    ASSERT_EQ(catalog.warnings.size(), 3u);
    // The warnings follow the same newest-first order as the points. A foreign owner and an old
    // format share one message.
    EXPECT_EQ(catalog.warnings[0],
              "Unavailable restore point " + STAMP_B + ".json: Unrecognised format or different backup-set owner");
    EXPECT_EQ(
        catalog.warnings[1],
        "Unavailable restore point 2026-03-01T00-00-00-000000.json: Unrecognised format or different backup-set owner");
    EXPECT_EQ(catalog.warnings[2].substr(0, 73),
              "Unavailable restore point 2026-02-01T00-00-00-000000.json: Invalid JSON: ");
    // The reason is cut to at most 180 characters, so a long parser message cannot flood the
    // listing.
    EXPECT_LE(catalog.warnings[2].size(),
              std::string("Unavailable restore point 2026-02-01T00-00-00-000000.json: ").size() + 180);

    // Without an ownership marker every set's points are listed.
    fs::remove(set.root / OWNERSHIP_MARKER);
    LocalCatalog unowned(set.root);
    EXPECT_TRUE(unowned.job_id.is_null());
    // The point of job-2 is now accepted, giving the mirror, three full points and two legacy
    // ones. Its warning disappears, and those for the old format and the broken JSON remain.
    EXPECT_EQ(unowned.points().size(), 6u);
    EXPECT_EQ(unowned.warnings.size(), 2u);
}

TEST(CatalogueReader, ListsImageArchivesOfTheSetAndASingleArchive) {
    testing::TimeZone zone("UTC0");
    TempDir temp;
    const fs::path archives = temp / "set-id";
    // Creates an archive folder with some image content. A null `marker` leaves the marker file
    // out, which is how the test builds an archive without one.
    auto archive = [&](const std::string& name, const ordered_json& marker) {
        put_file(archives / name / "WindowsImageBackup" / "PC" / "disk.vhdx", "image bytes");
        if (!marker.is_null()) put_file(archives / name / IMAGE_MARKER, marker.dump());
    };
    const ordered_json complete = {{"job_id", "img"}, {"status", "complete"}, {"created_at", "x"}};
    archive(STAMP_A, complete);
    archive(STAMP_C, complete);
    // A failed archive and one without a marker are dropped silently. The marker that is valid
    // JSON but not an object is the one reported as a warning.
    archive(STAMP_B, {{"job_id", "img"}, {"status", "failed"}});
    archive("2026-01-01T00-00-00-000000", nullptr);
    put_file(archives / "2026-01-02T00-00-00-000000" / IMAGE_MARKER, "[1]");
    fs::create_directories(archives / ".capturing-abc");

    LocalCatalog catalog(archives);
    const auto points = catalog.points();
    // Two points also means that there is no "current" entry: a folder of image archives has no
    // mirror to offer.
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0], ordered_json({{"id", "image:" + STAMP_C},
                                       {"label", "2026-03-03 12:30:00.500000 UTC \u00b7 Windows system/volume image"},
                                       {"kind", "image"}}));
    EXPECT_EQ(points[1]["id"], "image:" + STAMP_A);
    EXPECT_EQ(catalog.warnings,
              std::vector<std::string>{"Unavailable image point 2026-01-02T00-00-00-000000: The local "
                                       "catalogue is not an object."});

    // Opening one archive directly makes the archive itself the root, so its id is "image:." and
    // not a stamp.
    const auto single = LocalCatalog(archives / STAMP_A).points();
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0]["id"], "image:.");
    // The date comes from the folder name; the marker's "created_at" is "x" here and could not
    // supply one. Once the folder is renamed to something that is not a stamp, the label shows the
    // bare name.
    EXPECT_EQ(single[0]["label"], "2026-03-01 08:05:09.123456 UTC \u00b7 Windows system/volume image");
    fs::rename(archives / STAMP_A, archives / "renamed");
    EXPECT_EQ(LocalCatalog(archives / "renamed").points()[0]["label"], "renamed \u00b7 Windows system/volume image");
}

TEST(CatalogueReader, PhysicalFoldersOfPointIdentifiers) {
    SetFolder set;
    fs::create_directories(set.root);
    const LocalCatalog catalog(set.root);
    // None of these subfolders exist, so the mapping from id to path is a matter of names and does
    // not look at the disk.
    EXPECT_EQ(seam(catalog)._physical("current"), set.root / "current");
    EXPECT_EQ(seam(catalog)._physical("legacy:" + STAMP_A), set.root / "history" / STAMP_A);
    EXPECT_EQ(seam(catalog)._physical("image:" + STAMP_A), set.root / STAMP_A);
    EXPECT_EQ(seam(catalog)._physical("image:."), set.root);
    // Covers a missing colon, an empty or malformed stamp, and an attempt to climb out with
    // "../x". The part after the colon must be a valid stamp, with "." as the one exception, for
    // images.
    for (const std::string id : {"legacy:x", "image:", "legacy", "", "image:../x", "point:2026"})
        EXPECT_EQ(error_of<ValueError>([&] { seam(catalog)._physical(id); }), "Invalid local restore point.") << id;
    // The stamps are valid here but the kinds have no folder: a full point is made of blobs named
    // by its manifest, and "other" is no kind at all.
    for (const std::string& id : {"point:" + STAMP_A, "other:" + STAMP_A})
        EXPECT_EQ(error_of<ValueError>([&] { seam(catalog)._physical(id); }), "Unknown local restore point.") << id;
}

TEST(CatalogueReader, ManifestOfFullPointsAndTheMirror) {
    SetFolder set;
    set.claim();
    const ordered_json manifest = set.mirror({{"a.txt", "alpha"}, {"d/b.txt", "beta"}}, {"d", "empty"});
    save_point(set.root, manifest, set.job, {}, STAMP_A);
    save_point(set.root, manifest, {{"id", "job-2"}}, {}, STAMP_B);
    const LocalCatalog catalog(set.root);

    const ManifestEntries point = seam(catalog)._manifest("point:" + STAMP_A);
    EXPECT_EQ(point.files.size(), 2u);
    // The file of a full point is found by its checksum among the blobs, not by its path in the
    // mirror.
    EXPECT_EQ(seam(catalog)._source("point:" + STAMP_A, point.files[0]), set.root / blob_path(sha256_hex("alpha")));
    EXPECT_EQ(error_of<std::runtime_error>([&] { seam(catalog)._manifest("point:" + STAMP_B); }),
              "Restore point belongs to another backup set.");
    EXPECT_EQ(error_of<ValueError>([&] { seam(catalog)._manifest("point:nope"); }), "Invalid local restore point.");
    // The id is well formed, so the error comes from opening a point file that does not exist.
    EXPECT_EQ(error_of<OsError>([&] { seam(catalog)._manifest("point:" + STAMP_C); }).substr(0, 10), "[Errno 2] ");

    // The mirror without "manifest.json" is walked: folders first at each level, no checksums.
    ManifestEntries walked = seam(catalog)._manifest("current");
    std::vector<std::string> files, folders;
    for (const auto& e : walked.files) files.push_back(e["relative_path"]);
    for (const auto& e : walked.directories) folders.push_back(e["relative_path"]);
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d/b.txt"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"d", "empty"}));
    // A walk records the size but leaves the checksum null, so content read this way has nothing
    // recorded to be compared with.
    EXPECT_TRUE(walked.files[0]["file_hash"].is_null());
    EXPECT_EQ(walked.files[0]["size_bytes"], 5);
    EXPECT_EQ(seam(catalog)._source("current", walked.files[1]), set.root / "current" / "d" / "b.txt");

    // Once the mirror has its own manifest the walk is no longer used, and the recorded checksums
    // become available.
    atomic_json(set.root, MIRROR_MANIFEST, manifest);
    EXPECT_EQ(seam(catalog)._manifest("current").files[1]["file_hash"], sha256_hex("beta"));
}

TEST(CatalogueReader, LegacyAndImageManifestsUseTheirRecordedChecksums) {
    SetFolder set;
    put_file(set.root / "history" / STAMP_A / "a.txt", "alpha");
    put_file(set.root / "history" / STAMP_A / "sub" / "b.txt", "beta");
    // The index names just one of the two files. The other is still listed, with a null checksum.
    put_file(set.root / "history-index" / (STAMP_A + ".json"),
             ordered_json({{"job_id", "job-1"}, {"file_hashes", {{"sub/b.txt", sha256_hex("beta")}}}}).dump());
    const LocalCatalog catalog(set.root);
    const ManifestEntries legacy = seam(catalog)._manifest("legacy:" + STAMP_A);
    ASSERT_EQ(legacy.files.size(), 2u);
    EXPECT_TRUE(legacy.files[0]["file_hash"].is_null());
    EXPECT_EQ(legacy.files[1]["file_hash"], sha256_hex("beta"));

    // An index naming a file that is gone makes the point unusable.
    fs::remove(set.root / "history" / STAMP_A / "sub" / "b.txt");
    EXPECT_EQ(error_of<std::runtime_error>([&] { seam(catalog)._manifest("legacy:" + STAMP_A); }),
              "Expected local backup content is missing.");

    const fs::path image = set.root / STAMP_B;
    put_file(image / "WindowsImageBackup" / "PC" / "disk.vhdx", "image");
    put_file(image / IMAGE_MARKER,
             ordered_json({{"job_id", "job-1"},
                           {"status", "complete"},
                           {"file_hashes", {{"WindowsImageBackup/PC/disk.vhdx", sha256_hex("image")}}}})
                 .dump());
    const ManifestEntries archive = seam(catalog)._manifest("image:" + STAMP_B);
    ASSERT_EQ(archive.files.size(), 1u);  // the marker is not content
    EXPECT_EQ(archive.files[0]["file_hash"], sha256_hex("image"));
    // The two folders are "WindowsImageBackup" and "WindowsImageBackup/PC"; the walk lists each
    // level.
    EXPECT_EQ(archive.directories.size(), 2u);
    put_file(image / IMAGE_MARKER, ordered_json({{"status", "capturing"}}).dump());
    EXPECT_EQ(error_of<std::runtime_error>([&] { seam(catalog)._manifest("image:" + STAMP_B); }),
              "This Windows image archive is incomplete.");
    // Checksums that are present but not an object are refused like missing content, and not
    // treated as if none had been recorded.
    put_file(image / IMAGE_MARKER, ordered_json({{"status", "complete"}, {"file_hashes", "x"}}).dump());
    EXPECT_EQ(error_of<std::runtime_error>([&] { seam(catalog)._manifest("image:" + STAMP_B); }),
              "Expected local backup content is missing.");
}

TEST(CatalogueReader, WalkedPointsRefuseLinksAndListCaseTwinsApart) {
    SetFolder set;
    put_file(set.temp / "outside" / "secret.txt", "secret");
    put_file(set.root / "history" / STAMP_A / "a.txt", "alpha");
    const LocalCatalog catalog(set.root);
    // The link sits inside an otherwise valid point. The walk has to stop with an error, since
    // skipping the link would present an incomplete point as whole.
    fs::create_directory_symlink(set.temp / "outside", set.root / "history" / STAMP_A / "escape");
    EXPECT_NE(error_of<ValueError>([&] { seam(catalog)._manifest("legacy:" + STAMP_A); }).find("link or junction"),
              std::string::npos);
    // Takes the link away again, so the rest of the test runs on a point that can be walked.
    fs::remove(set.root / "history" / STAMP_A / "escape");

    // Case twins on disk (a run kept both versions of two files of these names) are listed apart, the later one
    // in name order under its mapped name, exactly as a run catalogues them.
    put_file(set.root / "history" / STAMP_A / "A.TXT", "shadow");
    std::vector<std::string> listed;
    for (const auto& entry : seam(catalog)._manifest("legacy:" + STAMP_A).files)
        listed.push_back(entry["relative_path"].get<std::string>());
    // Upper case sorts first, so "A.TXT" keeps its name and "a.txt" is the later twin. Its first
    // letter, 0x61, is moved to U+F061, that is 0xF000 + 0x61, after which the two names no longer
    // collide when case is folded.
    EXPECT_EQ(listed, (std::vector<std::string>{"A.TXT", "\uf061.txt"}));
    fs::remove(set.root / "history" / STAMP_A / "A.TXT");

    // The whole history folder planted as a link.
    fs::remove_all(set.root / "history");
    fs::create_directory_symlink(set.temp / "outside", set.root / "history");
    EXPECT_NE(error_of<ValueError>([&] { LocalCatalog(set.root).points(); }).find("link or junction"),
              std::string::npos);
}

// The walk's outcome as a short code: 0 the expected error with its cause, else what went wrong.
int walk_unreadable(const LocalCatalog& catalog) {
    try {
        seam(catalog)._manifest("legacy:" + STAMP_A);
        return 1;
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()) != "A local backup folder could not be read; recovery was stopped.") return 2;
        try {
            // Does nothing if the error has no nested cause, so control falls through to code 3.
            // With a cause it throws that one, and the handler below checks that it was a refusal
            // of access.
            std::rethrow_if_nested(error);
            return 3;
        } catch (const OsError& cause) {
            return cause.errno_value == EACCES ? 0 : 4;
        }
    }
}

TEST(CatalogueReader, UnreadableFolderStopsTheWalk) {
    SetFolder set;
    put_file(set.root / "history" / STAMP_A / "locked" / "x", "x");
    // The folder is still visible in its parent but can no longer be opened, so the walk fails
    // part of the way through and not at its start.
    fs::permissions(set.root / "history" / STAMP_A / "locked", fs::perms::none);
    const LocalCatalog catalog(set.root);
    if (::geteuid() != 0) {
        EXPECT_EQ(walk_unreadable(catalog), 0);
    } else {
        // Permissions do not bind the superuser: the walk runs in a child that gave up its rights.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to be dropped first, because a process that has given up the
            // superuser's id may no longer change its group. Code 9 lies outside the 0 to 4 of
            // walk_unreadable. Leaving through _exit keeps the child from running destructors and
            // the rest of the test program.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
            ::_exit(walk_unreadable(catalog));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so this must hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Gives the owner access again, without which the folder's content could not be listed and
    // removed afterwards.
    fs::permissions(set.root / "history" / STAMP_A / "locked", fs::perms::owner_all);
}

TEST(CatalogueReader, DateGivesFilesAndFoldersTheirEntryTimes) {
    TempDir temp;
    put_file(temp / "f", "x");
    LocalCatalogTestAccess::_date(temp / "f", {{"modified_at", "2024-02-03T04:05:06.789012+00:00"}});
    // The parsed time counts microseconds, and times 1000 gives nanoseconds. The fraction .789012
    // therefore has to survive in full; a date set in whole seconds would fail here.
    EXPECT_EQ(platform::file_status(temp / "f").modified_ns,
              parse_iso("2024-02-03T04:05:06.789012Z")->time_since_epoch().count() * 1000);
    LocalCatalogTestAccess::_date(temp.path(), {{"modified_at", "2001-01-01T00:00:00Z"}});
    // 978307200 is the number of seconds from 1970 to the start of 2001 in UTC. The same call has
    // to work on a folder.
    EXPECT_EQ(platform::file_status(temp.path()).modified_ns, 978307200LL * 1000000000);
    const auto before = platform::file_status(temp / "f").modified_ns;
    // An empty or absent time leaves the file's own time alone; it is neither an error nor a reset
    // to zero.
    LocalCatalogTestAccess::_date(temp / "f", {{"modified_at", ""}});
    LocalCatalogTestAccess::_date(temp / "f", ordered_json::object());
    EXPECT_EQ(platform::file_status(temp / "f").modified_ns, before);
}

}  // namespace
}  // namespace halvane
