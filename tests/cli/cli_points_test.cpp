// halvane-cli points, browse, verify and restore on a real local backup: listings, selections, a damaged blob
// and the restore folder rules, with their exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cli/cli_harness.h"

namespace halvane::testing {
namespace {

// Backs up the small tree once before each test, then drives the reading commands against the
// resulting folder. SetUp leaves the set's record, its backup folder and the id of its snapshot
// for the tests, which name the backup either by that folder or as "Docs". Several tests then
// damage the stored files directly and check both the message and the exit code. The last test
// uses a sandbox of its own, because it needs other source names.
class CliPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree has to be in place before the run below, which copies what it finds there.
        write_small_tree(box.source());
        record = box.create_set("Docs");
        const Outcome run = box.run({"-q", "run", "Docs"});
        ASSERT_EQ(run.code, 0) << run.err;
        folder = box.set_folder(record).string();
        const ordered_json listing = json_of(box.run({"--json", "points", folder}));
        // The listing can hold other kinds of point as well, so the id is taken by kind and not by
        // position. After one run there is one snapshot to find.
        for (const auto& point : listing["points"])
            if (point["kind"] == "snapshot") point_id = point["id"];
        // A fatal failure in SetUp keeps the test body from running, so no test starts with an
        // empty id.
        ASSERT_FALSE(point_id.empty());
    }

    CliSandbox box;
    ordered_json record;
    std::string folder;
    std::string point_id;
};

TEST_F(CliPoints, BrowseListsOneFolderFoldersFirst) {
    const Outcome top = box.run({"browse", folder, point_id});
    ASSERT_EQ(top.code, 0) << top.err;
    // Folders before files, each group by name.
    const auto empty = top.out.find("empty/");
    const auto sub = top.out.find("sub/");
    const auto file = top.out.find("a.txt");
    ASSERT_NE(empty, std::string::npos) << top.out;
    EXPECT_LT(empty, sub);
    EXPECT_LT(sub, file);

    // The trailing slash is accepted, and the entries come back with paths from the top of the
    // backup, such as "sub/deep", not from the browsed folder.
    const ordered_json page = json_of(box.run({"--json", "browse", "Docs", "latest", "sub/"}));
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["has_more"], false);
    ASSERT_EQ(page["entries"].size(), 2u);
    EXPECT_EQ(page["entries"][0]["relative_path"], "sub/deep");
    EXPECT_EQ(page["entries"][0]["kind"], "folder");
    EXPECT_EQ(page["entries"][1]["relative_path"], "sub/b.txt");
    // "bravo" and its line break make 6 bytes.
    EXPECT_EQ(page["entries"][1]["size_bytes"], 6);

    // The top level holds empty, sub and a.txt, in that order. Skipping one and taking one gives
    // sub, and has_more is true because 1 + 1 is less than the total of 3.
    const Outcome paged = box.run({"--json", "browse", folder, point_id, "--limit", "1", "--offset", "1"});
    const ordered_json one = json_of(paged);
    EXPECT_EQ(one["total"], 3);
    EXPECT_EQ(one["has_more"], true);
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["name"], "sub");
    const Outcome hint = box.run({"browse", folder, point_id, "--limit", "1", "--offset", "1"});
    // An exact match: the hint about further entries goes to standard error, so standard output
    // holds nothing but the listing. The next page starts at 1 + 1 = 2.
    EXPECT_EQ(hint.out, "            sub/\n");
    EXPECT_NE(hint.err.find("--offset 2"), std::string::npos) << hint.err;

    // A path that climbs out of the backup fails while the command works, with code 1; a limit out
    // of range is a usage error, with code 2.
    EXPECT_EQ(box.run({"browse", folder, point_id, "../outside"}).code, 1);
    EXPECT_EQ(box.run({"browse", folder, point_id, "--limit", "1001"}).code, 2);
}

TEST_F(CliPoints, VerifyChecksASelectionAndCatchesADamagedBlob) {
    const ordered_json some = json_of(box.run({"--json", "verify", folder, point_id, "sub/deep", "a.txt"}));
    EXPECT_EQ(some["status"], "complete");
    // Folder and file selections add up: c.bin is the one file under sub/deep, and a.txt is the
    // other.
    EXPECT_EQ(some["result"]["files"], 2);

    const Outcome absent = box.run({"verify", folder, point_id, "nothing/here"});
    EXPECT_EQ(absent.code, 1);
    EXPECT_NE(absent.err.find("The selected path is not present in this restore point."), std::string::npos)
        << absent.err;

    // Flip the content of every blob of the store; the next verification must notice.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.set_folder(record) / "contents"))
        if (entry.is_regular_file()) {
            std::string bytes = read_file(entry.path());
            // XOR with a non-zero value always changes the byte and leaves the length alone, so a
            // comparison of sizes would not notice the damage.
            bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
            write_file(entry.path(), bytes);
        }
    const Outcome damaged = box.run({"--json", "verify", folder, point_id});
    EXPECT_EQ(damaged.code, 1);
    // A failed verification still prints its JSON report on standard output, beside the exit code
    // of 1.
    const ordered_json report = json_of(damaged);
    EXPECT_EQ(report["status"], "failed");
    EXPECT_NE(report["error"].get<std::string>().find("Local backup checksum mismatch: "), std::string::npos)
        << report["error"];
}

TEST_F(CliPoints, RestoreMakesANewFolderAndNeverWritesIntoAnExistingOne) {
    const auto existing = box.restores() / "existing";
    put_file(existing / "keep.txt", "mine");
    const Outcome refused = box.run({"restore", folder, point_id, existing.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("Choose a new restore folder; existing files will never be overwritten."),
              std::string::npos)
        << refused.err;
    // Comparing the whole tree also shows any file that the refused restore might have added.
    EXPECT_EQ(tree_of(existing), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));

    const auto part = box.restores() / "part";
    const Outcome restored = box.run({"--json", "restore", folder, point_id, part.string(), "sub"});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(json_of(restored)["result"]["files"], 2);
    const auto source = tree_of(box.source());
    // Selecting "sub" keeps that folder in the restored paths instead of making it the new root,
    // and a.txt stays out.
    EXPECT_EQ(tree_of(part), (std::map<std::string, std::string>{{"sub/b.txt", source.at("sub/b.txt")},
                                                                 {"sub/deep/c.bin", source.at("sub/deep/c.bin")}}));

    // Only the last folder of the destination may be new: "no" does not exist, so the restore is
    // refused.
    const Outcome missing_parent = box.run({"restore", folder, point_id, (box.restores() / "no" / "where").string()});
    EXPECT_EQ(missing_parent.code, 1);
}

TEST_F(CliPoints, LatestIsTheNewestPointAndNeverQuietlyAnOlderOne) {
    put_file(box.source() / "later.txt", "later\n");
    ASSERT_EQ(box.run({"-q", "run", "Docs"}).code, 0);
    const ordered_json listing = json_of(box.run({"--json", "points", folder}));
    std::vector<std::string> stamps;
    for (const auto& point : listing["points"])
        if (point["kind"] == "snapshot") stamps.push_back(point["id"].get<std::string>().substr(6));
    ASSERT_EQ(stamps.size(), 2u);
    // Establishes that the listing puts the newest point first; the rest of the test relies on
    // stamps[0] being the newest and stamps[1] the older one.
    EXPECT_EQ(json_of(box.run({"--json", "verify", folder, "latest"}))["point"], "point:" + stamps[0]);

    // The newest point is cut short, or gone while manifest.json still records its run: "latest" must say so
    // instead of using the older one.
    const auto newest = box.set_folder(record) / "snapshots" / (stamps[0] + ".json");
    // Read while the file is intact, since the first case writes back its first 40 bytes.
    const std::string whole = read_file(newest);
    // The order matters: nothing is repaired between the cases, and the second one removes the
    // file that the first cut short.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::string message;
    } cases[] = {
        {"cut short", [&] { write_file(newest, whole.substr(0, 40)); },
         "The newest restore point (point:" + stamps[0] + ") cannot be read"},
        {"deleted", [&] { std::filesystem::remove(newest); },
         "The newest restore point (point:" + stamps[0] +
             "), which the last run recorded, is missing, so \"latest\" names no point; no older point was used."},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const Outcome verify = box.run({"verify", folder, "latest"});
        // An unusable newest point ends with 3, apart from the 1 that damaged content gives.
        EXPECT_EQ(verify.code, 3);
        EXPECT_NE(verify.err.find(c.message), std::string::npos) << verify.err;
        const Outcome browse = box.run({"browse", folder, "latest"});
        EXPECT_NE(browse.code, 0);
        // A new name for each round, because a folder that already exists would be refused for
        // that reason alone.
        const auto destination = box.restores() / ("latest-" + std::to_string(round++));
        const Outcome restore = box.run({"restore", folder, "latest", destination.string()});
        EXPECT_EQ(restore.code, 3);
        EXPECT_NE(restore.err.find(c.message), std::string::npos) << restore.err;
        EXPECT_FALSE(std::filesystem::exists(destination));
        // The older point is still there by its own name.
        EXPECT_EQ(box.run({"verify", folder, "point:" + stamps[1]}).code, 0);
    }
}

// A FIFO or device node where a catalogue file belongs is refused as damage; opening it would block for ever.
TEST_F(CliPoints, ANodeThatIsNoPlainFileIsDamageNeverOpened) {
    // Any blob will do; the loop keeps the last regular file it meets.
    std::filesystem::path blob;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.set_folder(record) / "contents"))
        if (entry.is_regular_file()) blob = entry.path();
    const auto mirror_file = box.set_folder(record) / "current" / "a.txt";
    for (const auto& node : {blob, mirror_file}) {
        // Kept so that the node can be put back and the second round starts from an undamaged
        // backup.
        const std::string saved = read_file(node);
        std::filesystem::remove(node);
        ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
        // A snapshot reads its content from the blobs, while the "current" point reads the mirror
        // folder, so each node is tested through the point that uses it.
        const std::string point = node == blob ? point_id : "current";
        // If the FIFO were opened, the child would hang; outcome() gives up after 60 seconds with
        // code -1, and the CliProcess destructor kills it.
        const Outcome verify = box.run({"verify", folder, point});
        EXPECT_EQ(verify.code, 1) << verify.err;
        EXPECT_NE(verify.err.find("Local backup content is missing: "), std::string::npos) << verify.err;
        const Outcome restore = box.run({"restore", folder, point, (box.restores() / ("fifo-" + point)).string()});
        EXPECT_EQ(restore.code, 1) << restore.err;
        // The FIFO has to go before the content returns, since opening one for writing waits for a
        // reader.
        std::filesystem::remove(node);
        write_file(node, saved);
    }
}

TEST_F(CliPoints, AFolderArgumentMustBeABackupFolderOrALocalSet) {
    const Outcome neither = box.run({"points", "No such set"});
    EXPECT_EQ(neither.code, 2);
    EXPECT_NE(neither.err.find("is neither a local backup folder nor the name or id of a backup set"),
              std::string::npos)
        << neither.err;
    // The stored id works in place of the folder or the name.
    EXPECT_EQ(box.run({"points", record["id"].get<std::string>()}).code, 0);
}

// On POSIX a backslash is a character of a name: a path typed with one names that file or folder, which the
// catalogue holds under its mapped name, in browse, verify and restore alike.
TEST(CliPointPaths, ABackslashInATypedPathIsPartOfAName) {
    CliSandbox box;
    // The source text "a\\b" is one backslash, so this makes a single folder with a
    // three-character name, not a folder b inside a.
    put_file(box.source() / "a\\b" / "c.txt", "charlie\n");
    put_file(box.source() / "x\\y.txt", "yankee\n");
    // Never selected below, so it would show up in the restored tree if the selection were
    // ignored.
    put_file(box.source() / "plain.txt", "plain\n");
    box.create_set("Slashes");
    ASSERT_EQ(box.run({"-q", "run", "Slashes"}).code, 0);

    const ordered_json page = json_of(box.run({"--json", "browse", "Slashes", "latest", "a\\b"}));
    ASSERT_EQ(page["entries"].size(), 1u) << page.dump();
    EXPECT_EQ(page["entries"][0]["name"], "c.txt");
    const Outcome verified = box.run({"--json", "verify", "Slashes", "latest", "a\\b/c.txt", "x\\y.txt"});
    ASSERT_EQ(verified.code, 0) << verified.err;
    EXPECT_EQ(json_of(verified)["result"]["files"], 2);
    const auto destination = box.restores() / "some";
    const Outcome restored = box.run({"restore", "Slashes", "latest", destination.string(), "a\\b", "x\\y.txt"});
    ASSERT_EQ(restored.code, 0) << restored.err;
    // The files come back under the names typed here, with their backslashes, and not under the
    // mapped names of the catalogue.
    EXPECT_EQ(tree_of(destination),
              (std::map<std::string, std::string>{{"a\\b/c.txt", "charlie\n"}, {"x\\y.txt", "yankee\n"}}));
}

}  // namespace
}  // namespace halvane::testing
