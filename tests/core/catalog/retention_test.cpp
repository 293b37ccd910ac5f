// Retention on real catalogue folders: which points, history folders and archives go, which blobs are
// collected, and that foreign, damaged or odd content and links stop it or are left alone.
#include "core/catalog/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "core/catalog/local_catalog.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/hashing.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::read_file;
using halvane::testing::TempDir;

// Runs prune_file_points and prune_versions on folders built on disk and compares what is left.
// Ages are turned into stamps counted back from the present and used as names, so a test decides
// what is due by the names it creates. The points and blobs are mostly written by hand, which
// allows states that a normal run would not leave, and one test goes through save_point to tie
// both sides together. Where retention must refuse to run, the full list of names before and after
// is compared, with items that are due present so that an early deletion would show.
const char* SET_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* OWNERSHIP_FAILURE = "Unexpected local restore point ownership; retention was not run.";

// Writes a file, creating its folders.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Qualified on purpose: the bare name would find this function again and recurse without end.
    halvane::testing::write_file(path, content);
}

// Reads the clock on every call, so two calls with the same age give different names. Callers keep
// the result in a variable or map when they need the name again. Microseconds are the finest part
// of a stamp.
std::string hours_ago(double hours) {
    return stamp(utc_now() - std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::duration<double, std::ratio<3600>>(hours)));
}
std::string days_ago(double days) { return hours_ago(days * 24); }

std::string hash_of(const std::string& content) {
    const Sha256Digest digest = sha256(content.data(), content.size());
    return to_hex(digest);
}

// Null leaves the key out of the job, which tests the default, while 0 is stored as a real value.
// The parameters are JSON so that text, booleans and arrays can be passed as well.
ordered_json job_with(ordered_json days, ordered_json versions) {
    ordered_json job = {{"id", SET_ID}, {"name", "Documents"}};
    if (!days.is_null()) job["retention_days"] = days;
    if (!versions.is_null()) job["retention_max_versions"] = versions;
    return job;
}

// Every name below `folder`, as "/"-separated relative paths, links included (not followed).
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> names;
    // A missing folder gives an empty set, where the iterator would throw. The status is read
    // without following a link.
    if (!fs::exists(fs::symlink_status(folder))) return names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        names.insert(it->path().lexically_relative(folder).generic_string());
    }
    return names;
}

// A file set folder with points and blobs written the way the catalogue writer leaves them.
class FilePointsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Nothing is created here. The helpers make the folders they need, so a test can remove the
    // whole root and build the next case from nothing.
    fs::path root = dir / "Halvane Backups" / "Documents";

    // Writes the blob of `content` and returns its hash.
    std::string blob(const std::string& content) {
        const std::string hash = hash_of(content);
        // The layout is contents, then the first two digits of the hash, then the full hash. Tests
        // that look for a blob build the same path.
        write_file(root / "contents" / hash.substr(0, 2) / hash, content);
        return hash;
    }

    // Builds the part that a point and the mirror have in common; point adds the format, owner and
    // status, and mirror adds the snapshot id. The files are numbered by position, so the first
    // hash becomes docs/file0.txt.
    ordered_json manifest(const std::vector<std::string>& hashes) {
        ordered_json files = ordered_json::array();
        for (size_t i = 0; i < hashes.size(); ++i) {
            // The size is a fixed 1 whatever the content is, so a test that hands the manifest to
            // save_point has to put in the real size.
            files.push_back({{"relative_path", "docs/file" + std::to_string(i) + ".txt"},
                             {"size_bytes", 1},
                             {"file_hash", hashes[i]},
                             {"modified_at", "2026-01-01T00:00:00+00:00"}});
        }
        return {{"updated_at", "2026-01-01T00:00:00+00:00"},
                {"files", files},
                {"directories", {{{"relative_path", "docs"}, {"modified_at", "2026-01-01T00:00:00+00:00"}}}},
                {"warnings", ordered_json::array()},
                {"warning_count", 0},
                {"skipped_files", 0},
                {"retryable_skipped_files", 0}};
    }

    // The number of skipped files also sets the status: 0 gives "complete", anything else
    // "partial". A point that claims to be complete and yet skipped something has to be written by
    // hand.
    void point(const std::string& name, const std::vector<std::string>& hashes, int skipped = 0,
               const std::string& job_id = SET_ID, int format = 2) {
        ordered_json value = manifest(hashes);
        value["skipped_files"] = skipped;
        value["format"] = format;
        value["job_id"] = job_id;
        value["point_id"] = name;
        value["status"] = skipped ? "partial" : "complete";
        write_file(root / "snapshots" / (name + ".json"), value.dump(2));
    }

    // The mirror's manifest lies directly in the root and not under snapshots. The blobs it names
    // count as needed even if no point names them.
    void mirror(const std::vector<std::string>& hashes, const std::string& snapshot_id) {
        ordered_json value = manifest(hashes);
        value["snapshot_id"] = snapshot_id;
        write_file(root / "manifest.json", value.dump(2));
    }

    // The names include the extension, so expected values must add ".json". The snapshots folder
    // has to exist, or the iterator throws.
    std::set<std::string> points() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "snapshots")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(FilePointsTest, RemovalRuleByAgeCountAndBoth) {
    struct Case {
        const char* name;
        ordered_json days;
        ordered_json versions;
        std::vector<double> ages;  // hours, all complete points
        std::vector<double> staying;
    };
    // Ages are in hours. With 10 days and 3 versions, the points of 20 and 30 days go although the
    // count would allow them, so a point has to pass both limits. With "45" and " 2 ", the points
    // of 40 and 41 days stay, the one of 42 is the third and goes, and the one of 50 fails both.
    // In the last case both points are past 30 days, and the newer is kept so that one complete
    // point remains.
    const std::vector<Case> cases = {
        {"defaults: 30 days, no count limit", nullptr, nullptr, {1, 240, 24 * 31, 24 * 100}, {1, 240}},
        {"by age only", 30, 0, {1, 24 * 29, 24 * 31, 24 * 40}, {1, 24 * 29}},
        {"count beyond young points", 365, 3, {1, 2, 3, 4, 5}, {1, 2, 3}},
        {"old within count still goes", 10, 3, {1, 24 * 20, 24 * 30}, {1}},
        {"zero days count as one", 0, 0, {5, 30, 50}, {5}},
        {"negative days as text count as one", "-5", 0, {5, 30}, {5}},
        {"whole numbers held as text", "45", " 2 ", {24 * 40, 24 * 41, 24 * 42, 24 * 50}, {24 * 40, 24 * 41}},
        {"negative count means no limit", 365, -4, {1, 2, 3}, {1, 2, 3}},
        {"all too old: the newest complete point stays", 30, 0, {24 * 40, 24 * 50}, {24 * 40}},
    };
    for (const Case& c : cases) {
        // Points left from the previous case would otherwise count towards the limit of this one.
        fs::remove_all(root);
        const std::string content = blob("shared");
        // The ages serve as keys, so they must differ within a case. The lookups in staying work
        // because they repeat the same values exactly.
        std::map<double, std::string> names;
        for (double age : c.ages) {
            names[age] = hours_ago(age);
            point(names[age], {content});
        }
        prune_file_points(root, job_with(c.days, c.versions));
        std::set<std::string> expected;
        for (double age : c.staying) expected.insert(names[age] + ".json");
        EXPECT_EQ(points(), expected) << c.name;
    }
}

TEST_F(FilePointsTest, ProtectsTheNewestCompletePointWithoutSkips) {
    const std::string content = blob("x");
    // All four are past 30 days, so whatever stays does so by protection alone. The two newest do
    // not qualify, one being partial and the other having skipped an item, so the protection falls
    // on the point of 50 days.
    const std::string partial = days_ago(40), skipped_complete = days_ago(45), complete = days_ago(50),
                      older = days_ago(60);
    point(partial, {content}, 2);
    point(complete, {content});
    point(older, {content});
    // Says "complete" but skipped items: not a point to rely on.
    ordered_json odd = manifest({content});
    odd["skipped_files"] = 1;
    odd["format"] = 2;
    odd["job_id"] = SET_ID;
    odd["point_id"] = skipped_complete;
    odd["status"] = "complete";
    write_file(root / "snapshots" / (skipped_complete + ".json"), odd.dump());

    prune_file_points(root, job_with(30, 0));
    EXPECT_EQ(points(), (std::set<std::string>{complete + ".json"}));
}

TEST_F(FilePointsTest, ProtectedPointStaysBeyondTheCountLimit) {
    const std::string content = blob("x");
    const std::string newest = hours_ago(1), complete = hours_ago(2), older = hours_ago(3);
    point(newest, {content}, 3);
    point(complete, {content});
    point(older, {content});
    // The limit of 1 is used up by the newest point, which is partial. The complete one behind it
    // is kept in addition, so two remain, and the third goes.
    prune_file_points(root, job_with(30, 1));
    EXPECT_EQ(points(), (std::set<std::string>{newest + ".json", complete + ".json"}));
}

TEST_F(FilePointsTest, CollectsOnlyBlobsNoRemainingPointOrMirrorNeeds) {
    const std::string only_old = blob("only in the removed point");
    const std::string shared = blob("in the removed and a kept point");
    const std::string mirrored = blob("only in manifest.json");
    const std::string orphan = blob("referenced by nothing");
    const std::string kept = blob("in a kept point");
    // The oldest of four points with a limit of three below, so it is removed by count; no point
    // here is anywhere near the age limit.
    const std::string old_point = hours_ago(5);
    point(old_point, {only_old, shared, mirrored});
    point(hours_ago(3), {shared, kept});
    point(hours_ago(2), {kept});
    point(hours_ago(1), {kept});
    // The mirror names the point that is about to be removed as its snapshot. Its blob must
    // survive all the same, because the manifest itself refers to it.
    mirror({mirrored}, old_point);

    // Things in "contents" that are not blobs of the exact form: all stay.
    const std::string loose = hash_of("loose");
    std::string upper = hash_of("upper");
    // Hash names are lower case, so the same digits in capitals are not a blob name.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const std::string misplaced = hash_of("misplaced");
    // Another valid pair of hex digits that differs in the first one: a hash starting with 3a goes
    // into fa, one starting with f1 into 01. The folder and the file name are each well formed,
    // and just their combination is wrong.
    const std::string other_prefix = misplaced[0] == 'f' ? "0" + misplaced.substr(1, 1) : "f" + misplaced.substr(1, 1);
    const std::string folder_named = hash_of("a folder");
    // In order: a hash directly under contents, a hash in capitals, a temporary file, a hash in
    // the wrong folder, a folder that is not hex, a folder in capitals, and a folder named like a
    // blob. Several lie in the folder of the orphan blob, which has to be visited to collect that
    // blob, so they are certain to be seen.
    const std::vector<std::string> foreign = {
        loose,
        orphan.substr(0, 2) + "/" + upper.substr(0, 2) + upper.substr(2),
        orphan.substr(0, 2) + "/.content-1a2b3c.tmp",
        other_prefix + "/" + misplaced,
        "zz/" + hash_of("zz"),
        "AB/" + hash_of("AB"),
        folder_named.substr(0, 2) + "/" + folder_named + "/inner.txt",
    };
    for (const std::string& name : foreign) write_file(root / "contents" / name, "foreign");

    prune_file_points(root, job_with(365, 3));

    EXPECT_EQ(points().size(), 3u);
    EXPECT_FALSE(fs::exists(root / "snapshots" / (old_point + ".json")));
    const auto present = [&](const std::string& hash) {
        return fs::exists(root / "contents" / hash.substr(0, 2) / hash);
    };
    // Gone because the one point that named it was removed; the orphan goes without ever having
    // been named.
    EXPECT_FALSE(present(only_old));
    EXPECT_FALSE(present(orphan));
    EXPECT_TRUE(present(shared));
    EXPECT_TRUE(present(mirrored));
    EXPECT_TRUE(present(kept));
    EXPECT_TRUE(fs::is_directory(root / "contents" / only_old.substr(0, 2)));  // two-digit folders stay
    for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(root / "contents" / name)) << name;
}

TEST_F(FilePointsTest, ForeignOrOldFormatPointStopsBeforeAnyDeletion) {
    // The first round adds a point with another job id, the second a point of this set with format
    // 1. Both must stop the run with the same message.
    for (const bool other_set : {true, false}) {
        fs::remove_all(root);
        const std::string content = blob("old");
        // An unreferenced blob and two expired points are ready for removal, so an unchanged tree
        // shows that the ownership check comes before the first deletion.
        blob("orphan");
        point(days_ago(100), {content});
        point(days_ago(90), {content});
        if (other_set) {
            point(days_ago(80), {content}, 0, "another-set");
        } else {
            point(days_ago(80), {content}, 0, SET_ID, 1);
        }
        const auto before = tree(root);
        try {
            prune_file_points(root, job_with(30, 0));
            // ADD_FAILURE lets the test go on to the comparison of the trees, which FAIL would
            // skip.
            ADD_FAILURE() << "retention ran";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), OWNERSHIP_FAILURE);
        }
        EXPECT_EQ(tree(root), before) << other_set;
    }
}

TEST_F(FilePointsTest, DamagedManifestStopsBeforeAnyDeletion) {
    // Reading fails for broken JSON, for JSON of the wrong type and for a bad hash. The third case
    // is the mirror: if its manifest cannot be read, nobody can tell which blobs it needs, so no
    // point may be removed either.
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"snapshots/" + days_ago(80) + ".json", "{\"format\": 2, "},                             // cut short
        {"snapshots/" + days_ago(80) + ".json", "[1, 2]"},                                       // not an object
        {"manifest.json", "{\"files\": [{\"relative_path\": \"a\", \"file_hash\": \"xyz\"}]}"},  // bad hash
    };
    for (const auto& [name, text] : damages) {
        fs::remove_all(root);
        const std::string content = blob("content");
        blob("orphan");
        point(days_ago(100), {content});
        point(days_ago(90), {content});
        // Written last, beside two points that are past the limit and an orphan blob that could be
        // collected.
        write_file(root / name, text);
        const auto before = tree(root);
        EXPECT_THROW(prune_file_points(root, job_with(30, 0)), ValueError) << name;
        EXPECT_EQ(tree(root), before) << name;
    }

    // A point whose entries break the path rules is damaged too.
    fs::remove_all(root);
    const std::string content = blob("content");
    point(days_ago(100), {content});
    ordered_json bad = manifest({content});
    // The same kind of path that restore refuses. Here it marks the whole manifest as damaged,
    // although retention would not write to that path.
    bad["files"][0]["relative_path"] = "../outside.txt";
    bad["format"] = 2;
    bad["job_id"] = SET_ID;
    write_file(root / "snapshots" / (days_ago(90) + ".json"), bad.dump());
    const auto before = tree(root);
    EXPECT_THROW(prune_file_points(root, job_with(30, 0)), ValueError);
    EXPECT_EQ(tree(root), before);
}

TEST_F(FilePointsTest, LeavesNamesThatAreNotPointManifestsAlone) {
    const std::string content = blob("content");
    point(days_ago(1), {content});
    const std::string old = days_ago(100);
    // A name without a stamp, an extra extension, a stamp cut to 19 characters and so without its
    // microseconds, an extension in capitals and a temporary file. All but the first and last are
    // built from a stamp that would be due.
    const std::vector<std::string> odd = {
        "notes.json", old + ".json.bak", old.substr(0, 19) + ".json", old + ".JSON", ".catalogue-abc.tmp",
    };
    // This text would raise an error if it were parsed, as a damaged manifest does, so a run
    // without an exception shows that the files are not even read.
    for (const std::string& name : odd) write_file(root / "snapshots" / name, "not json at all");
    fs::create_directories(root / "snapshots" / "subfolder");

    prune_file_points(root, job_with(30, 0));
    for (const std::string& name : odd) EXPECT_TRUE(fs::exists(root / "snapshots" / name)) << name;
    EXPECT_TRUE(fs::exists(root / "contents" / content.substr(0, 2) / content));
}

TEST_F(FilePointsTest, LinksStopRetentionAndAreNeverFollowed) {
    const std::string content = blob("content");
    point(days_ago(100), {content});
    point(days_ago(1), {content});
    const fs::path outside = dir / "outside";
    write_file(outside / "target", "precious");
    const std::string linked = hash_of("linked");

    // A link in the blob store named like an unreferenced blob.
    fs::create_directories(root / "contents" / linked.substr(0, 2));
    // No manifest names this hash, so an ordinary file here would be collected. As a link it has
    // to stop the run, and the expired point of 100 days must still be there afterwards.
    fs::create_symlink(outside / "target", root / "contents" / linked.substr(0, 2) / linked);
    auto before = tree(root);
    EXPECT_THROW(prune_file_points(root, job_with(30, 0)), ValueError);
    EXPECT_EQ(tree(root), before);
    EXPECT_EQ(read_file(outside / "target"), "precious");
    // Removes the link and not its target, so that the second half has one link to find, the one
    // among the points.
    fs::remove(root / "contents" / linked.substr(0, 2) / linked);

    // A point manifest that is a link to a manifest elsewhere.
    const std::string name = days_ago(60) + ".json";
    // Stamps sort by time, so begin() is the oldest point. Its copy is a readable manifest with
    // the right job id, so neither broken JSON nor a foreign owner can be what stops the run.
    fs::copy_file(root / "snapshots" / *points().begin(), outside / "manifest.json");
    fs::create_symlink(outside / "manifest.json", root / "snapshots" / name);
    before = tree(root);
    EXPECT_THROW(prune_file_points(root, job_with(30, 0)), ValueError);
    EXPECT_EQ(tree(root), before);
    EXPECT_TRUE(fs::exists(outside / "manifest.json"));
}

TEST_F(FilePointsTest, NothingToDoWithoutSnapshotsAndBadSettingsFail) {
    // A set with a mirror but no snapshots folder yet is a normal state, and so is a root that
    // does not exist. Both must pass without an error.
    write_file(root / "current" / "a.txt", "a");
    EXPECT_NO_THROW(prune_file_points(root, job_with(30, 0)));
    EXPECT_NO_THROW(prune_file_points(dir / "missing", job_with(30, 0)));

    const std::string content = blob("content");
    point(days_ago(100), {content});
    point(days_ago(90), {content});
    // A word, a fraction, a boolean and a list. Whole numbers held as text are accepted elsewhere,
    // so it is the value that is refused and not the text type. Each is tried for the days and for
    // the count, with two expired points present that must not be touched.
    for (const ordered_json& bad :
         {ordered_json("thirty"), ordered_json("1.5"), ordered_json(true), ordered_json::array({30})}) {
        const auto before = tree(root);
        EXPECT_THROW(prune_file_points(root, job_with(bad, 0)), ValueError) << bad.dump();
        EXPECT_THROW(prune_file_points(root, job_with(30, bad)), ValueError) << bad.dump();
        EXPECT_EQ(tree(root), before);
    }
}

TEST_F(FilePointsTest, PrunesPointsRecordedByTheCatalogueWriter) {
    const ordered_json job = job_with(30, 0);
    // save_point takes the bytes from the mirror, so the file is written first, at the path
    // docs/file0.txt that manifest gives to the first hash. The second call overwrites that file,
    // after which the first version exists just as a blob.
    const auto record = [&](const std::string& content, const std::string& when) {
        write_file(root / "current" / "docs" / "file0.txt", content);
        ordered_json value = manifest({hash_of(content)});
        // Replaces the fixed size of 1 from manifest, which would not match the file in the
        // mirror.
        value["files"][0]["size_bytes"] = content.size();
        return save_point(root, value, job, {}, when);
    };
    record("first version", days_ago(60));
    const std::string newest = record("second version", days_ago(1));
    // Brings the mirror's manifest to the second version. It names no blob of the first one, so
    // nothing holds that blob once its point is gone.
    ordered_json current = manifest({hash_of("second version")});
    current["snapshot_id"] = newest;
    atomic_json(root, "manifest.json", current);

    prune_file_points(root, job);
    EXPECT_EQ(points(), (std::set<std::string>{newest + ".json"}));
    EXPECT_FALSE(fs::exists(root / "contents" / hash_of("first version").substr(0, 2) / hash_of("first version")));
    EXPECT_TRUE(fs::exists(root / "contents" / hash_of("second version").substr(0, 2) / hash_of("second version")));
}

// Stamp-named version folders: changed-only history of a set folder, or image archives.
class VersionsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path set_folder = dir / "Documents";
    fs::path history = set_folder / "history";

    // The index lies in history-index beside the history folder, not inside it, under the same
    // stamp. Retention has to remove both together.
    void history_folder(const std::string& name, bool with_index = true) {
        write_file(history / name / "docs" / "a.txt", "earlier");
        if (with_index) {
            write_file(set_folder / "history-index" / (name + ".json"),
                       "{\"job_id\": \"" + std::string(SET_ID) + "\", \"file_hashes\": {}}");
        }
    }

    // An empty marker text writes no marker file at all, which is how the tests build an archive
    // without one.
    void archive(const fs::path& folder, const std::string& name, const std::string& marker) {
        write_file(folder / name / "WindowsImageBackup" / "PC" / "image.vhdx", "image");
        if (!marker.empty()) write_file(folder / name / IMAGE_MARKER, marker);
    }

    // The defaults describe a finished archive of this set; a test changes one argument to get a
    // foreign or an unfinished one.
    static std::string marker(const std::string& job_id = SET_ID, const std::string& status = "complete") {
        return ordered_json({{"job_id", job_id}, {"status", status}, {"files", 1}}).dump();
    }
};

TEST_F(VersionsTest, HistoryFoldersGoWithTheirIndexes) {
    struct Case {
        const char* name;
        int days;
        int versions;
        std::vector<double> ages;  // days
        std::vector<double> staying;
    };
    // Ages are in days. The last case differs from the dated points: both folders are too old and
    // both go, since history has no member that is kept regardless of age.
    const std::vector<Case> cases = {
        {"by age", 30, 0, {1, 20, 40, 90}, {1, 20}},
        {"by count", 365, 2, {1, 2, 3, 4}, {1, 2}},
        {"both", 10, 3, {1, 5, 20, 30}, {1, 5}},
        {"no protected member", 30, 0, {40, 50}, {}},
    };
    for (const Case& c : cases) {
        fs::remove_all(set_folder);
        std::map<double, std::string> names;
        for (double age : c.ages) {
            names[age] = days_ago(age);
            // Leaves the oldest folder without an index, so its removal has to cope with a missing
            // one. This relies on the ages being listed in rising order.
            history_folder(names[age], age != c.ages.back());  // the oldest has no index
        }
        prune_versions(history, job_with(c.days, c.versions));
        std::set<std::string> expected_folders, expected_indexes;
        for (double age : c.staying) {
            expected_folders.insert(names[age]);
            if (age != c.ages.back()) expected_indexes.insert(names[age] + ".json");
        }
        std::set<std::string> folders, indexes;
        for (const auto& e : fs::directory_iterator(history)) folders.insert(e.path().filename().string());
        for (const auto& e : fs::directory_iterator(set_folder / "history-index")) {
            indexes.insert(e.path().filename().string());
        }
        EXPECT_EQ(folders, expected_folders) << c.name;
        EXPECT_EQ(indexes, expected_indexes) << c.name;
    }
}

// The moment a run is stopped inside a removal: the version's files are partly gone but its index still names
// them. Such a version must no longer be a listed point; the next prune ends the removal.
TEST_F(VersionsTest, AVersionStoppedWhileRemovedIsNeverListedAndTheNextPruneEndsIt) {
    // The plain version of 100 days no longer exists, just its leftover. The version of 2 days
    // exists next to a leftover with the same stamp.
    const std::string kept = days_ago(1), old = days_ago(100), back = days_ago(2);
    history_folder(kept);
    // What an interrupted removal leaves: the renamed folder, half emptied, and the index of its stamp.
    write_file(history / (".removing-" + old) / "docs" / "b.txt", "half removed");
    // The index still names docs/a.txt, which the stopped removal has already deleted. Listing
    // this version would offer a file that is not there.
    write_file(set_folder / "history-index" / (old + ".json"), "{\"file_hashes\": {\"docs/a.txt\": \"" +
                                                                   hash_of("earlier") + "\", \"docs/b.txt\": \"" +
                                                                   hash_of("half removed") + "\"}}");
    // A leftover whose stamp has a version again: that version's index stays.
    write_file(history / (".removing-" + back) / "docs" / "a.txt", "older");
    history_folder(back);

    // The listing is taken before pruning, so it is the catalogue itself that has to ignore both
    // renamed folders.
    LocalCatalog catalog(set_folder);
    std::set<std::string> ids;
    for (const auto& point : catalog.points()) ids.insert(point["id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"legacy:" + kept, "legacy:" + back}));

    // Both leftovers go, including the one of 2 days that is well inside the limit: a started
    // removal is finished whatever its age. The index goes along only where no version with that
    // stamp exists.
    prune_versions(history, job_with(30, 0));
    EXPECT_EQ(tree(history), (std::set<std::string>{kept, kept + "/docs", kept + "/docs/a.txt", back, back + "/docs",
                                                    back + "/docs/a.txt"}));
    EXPECT_FALSE(fs::exists(set_folder / "history-index" / (old + ".json")));
    EXPECT_TRUE(fs::exists(set_folder / "history-index" / (back + ".json")));
}

TEST_F(VersionsTest, LeavesOddNamesAndLinksAlone) {
    const std::string old = days_ago(100);
    history_folder(old);
    // A plain file, a folder with a shortened stamp and a linked folder. All are past 30 days by
    // name, so age does not protect them.
    const std::string stamp_file = days_ago(99);
    const std::string short_name = days_ago(97).substr(0, 19);
    write_file(history / "notes" / "a.txt", "not a version");
    write_file(history / stamp_file, "a file with a stamp name");
    write_file(history / short_name / "a.txt", "not a stamp");
    const fs::path outside = dir / "outside";
    write_file(outside / "keep.txt", "precious");
    const std::string linked = days_ago(98);
    fs::create_directory_symlink(outside, history / linked);
    // The index of the linked folder must stay as well, because the version it belongs to is not
    // removed.
    write_file(set_folder / "history-index" / (linked + ".json"), "{}");

    prune_versions(history, job_with(30, 0));
    EXPECT_EQ(tree(history),
              (std::set<std::string>{"notes", "notes/a.txt", stamp_file, short_name, short_name + "/a.txt", linked}));
    EXPECT_TRUE(fs::is_symlink(history / linked));
    EXPECT_TRUE(fs::exists(set_folder / "history-index" / (linked + ".json")));
    EXPECT_FALSE(fs::exists(set_folder / "history-index" / (old + ".json")));
    EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
}

TEST_F(VersionsTest, LinkInsideAVersionStopsBeforeThatVersionIsDeleted) {
    // Two versions are due, and the newer one is removed first. The link in the older one
    // therefore stops the run after one deletion, and not before any as with the dated points.
    const std::string newer = days_ago(50), older = days_ago(60), young = days_ago(1);
    history_folder(young);
    history_folder(newer);
    history_folder(older);
    const fs::path outside = dir / "outside";
    write_file(outside / "keep.txt", "precious");
    // Placed two levels down, so it is found just by walking through the whole version before
    // deleting from it.
    fs::create_directory_symlink(outside, history / older / "docs" / "linked");

    try {
        prune_versions(history, job_with(30, 0));
        ADD_FAILURE() << "retention went through a link";
    } catch (const ValueError& error) {
        // The message ends with a path that differs from run to run, so its fixed start is
        // compared.
        EXPECT_TRUE(std::string(error.what()).starts_with("Backup destination contains a link or junction: "));
    }
    EXPECT_FALSE(fs::exists(history / newer));  // walked first, stays deleted
    // An ordinary file beside the link is still there, so the version was checked completely
    // before its first file could be removed.
    EXPECT_TRUE(fs::exists(history / older / "docs" / "a.txt"));
    EXPECT_TRUE(fs::exists(set_folder / "history-index" / (older + ".json")));
    EXPECT_TRUE(fs::exists(history / young));
    EXPECT_EQ(tree(outside), (std::set<std::string>{"keep.txt"}));
}

TEST_F(VersionsTest, LinkedOrMissingRootIsLeftAlone) {
    const fs::path elsewhere = dir / "elsewhere";
    const std::string old = days_ago(100);
    write_file(elsewhere / old / "a.txt", "kept");
    fs::create_directories(set_folder);
    // Here the history folder itself is the link. Retention then does nothing and raises no error,
    // unlike a link found inside a version.
    fs::create_directory_symlink(elsewhere, history);
    EXPECT_NO_THROW(prune_versions(history, job_with(30, 0)));
    EXPECT_TRUE(fs::exists(elsewhere / old / "a.txt"));

    EXPECT_NO_THROW(prune_versions(dir / "missing", job_with(30, 0)));
    write_file(dir / "plain-file", "x");
    EXPECT_NO_THROW(prune_versions(dir / "plain-file", job_with(30, 0)));
}

TEST_F(VersionsTest, ImageArchivesKeepTheNewestCompleteOneOfTheSet) {
    const fs::path archives = dir / "Halvane Images" / SET_ID;
    struct Archive {
        double age;  // days
        std::string marker;
    };
    struct Case {
        const char* name;
        int days;
        int versions;
        std::vector<Archive> archives;
        std::vector<double> staying;
    };
    // Ages are in days. In the fourth case the archive of 100 days is kept as the newest complete
    // one, although 90 and 95 are newer, because those have no usable marker; 120 is then removed.
    // In the last case 80 belongs to another set and 85 is unfinished, so they neither go nor take
    // the place of 100.
    const std::vector<Case> cases = {
        {"a single old archive survives", 30, 0, {{100, marker()}}, {100}},
        {"of two old archives the newer survives", 30, 0, {{100, marker()}, {120, marker()}}, {100}},
        {"count limit", 365, 1, {{1, marker()}, {2, marker()}, {3, marker()}}, {1}},
        {"unreadable markers are never removed and do not count",
         30,
         0,
         {{90, "{not json"}, {95, ""}, {100, marker()}, {110, "[1]"}, {120, marker()}},
         {90, 95, 100, 110}},
        {"other sets and incomplete archives stay",
         30,
         0,
         {{80, marker("another-set")}, {85, marker(SET_ID, "capturing")}, {100, marker()}, {120, marker()}},
         {80, 85, 100}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "Halvane Images");
        std::map<double, std::string> names;
        for (const Archive& a : c.archives) {
            names[a.age] = days_ago(a.age);
            archive(archives, names[a.age], a.marker);
        }
        // Stands where history mode would look for it, beside the folder being pruned, and carries
        // the name of the last archive listed, which is removed in every case but the first.
        write_file(dir / "Halvane Images" / "history-index" / (names[c.archives.back().age] + ".json"), "{}");
        // The last argument switches to image mode, where the markers are read and the newest
        // complete archive is protected.
        prune_versions(archives, job_with(c.days, c.versions), true);
        std::set<std::string> expected, present;
        for (double age : c.staying) expected.insert(names[age]);
        for (const auto& e : fs::directory_iterator(archives)) present.insert(e.path().filename().string());
        EXPECT_EQ(present, expected) << c.name;
        // Image mode has no history indexes: a file of that name beside the archives is not touched.
        EXPECT_EQ(tree(dir / "Halvane Images" / "history-index").size(), 1u) << c.name;
    }
}

TEST_F(VersionsTest, ImageArchiveWhoseMarkerIsALinkIsNeverRead) {
    const fs::path archives = dir / "Halvane Images" / SET_ID;
    const std::string newest = days_ago(90), linked = days_ago(100), oldest = days_ago(110);
    archive(archives, newest, marker());
    // No marker file is written, which leaves its name free for the link below.
    archive(archives, linked, "");
    archive(archives, oldest, marker());
    write_file(dir / "marker.json", marker());
    // The linked text describes a complete archive of this set. If it were read, this archive
    // would be past the limit and older than the protected one, and would be deleted.
    fs::create_symlink(dir / "marker.json", archives / linked / IMAGE_MARKER);

    prune_versions(archives, job_with(30, 0), true);
    EXPECT_TRUE(fs::exists(archives / newest));
    EXPECT_TRUE(fs::exists(archives / linked / "WindowsImageBackup" / "PC" / "image.vhdx"));
    // The linked marker excludes that one archive and does not stop the run, so the expired
    // archive behind it is still removed.
    EXPECT_FALSE(fs::exists(archives / oldest));
}

}  // namespace
}  // namespace halvane
