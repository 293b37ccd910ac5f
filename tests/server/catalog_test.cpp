// Browsing, search, manifests and chunk download of committed runs; deletions and chunk collection.
#include "server/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server_fixture.h"

namespace halvane::testing {
namespace {

// Commits a small tree of files to a running server, then reads it back through browsing, search,
// manifests and chunk downloads, and finally deletes runs and whole sets. The fixture gives each
// of its tests a fresh server holding one committed run; the storage test at the end builds its
// own with two accounts. Expected sizes follow from the chunk bodies, and deletions are checked
// twice: by the account's used bytes and by counting the chunk files on disk.
const std::string SESSIONS = "/api/v1/backups/sessions/";

// Counts the stored bodies at any depth below the chunks folder. Folders add nothing, as
// is_regular_file is false for them. The iterator throws if the chunks folder does not exist.
size_t chunk_files(const std::filesystem::path& data) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "chunks"))
        count += entry.is_regular_file();
    return count;
}

class ServerCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills set_id, which the backup below needs. The session opened here is not the one that
        // gets committed, and it matters again when the cloud data is purged.
        open_session(alice, &set_id);
        // Six files share three chunk bodies of 4, 6 and 2 bytes. The files add up to 22 bytes,
        // but the account is charged for each body once: 12.
        const Reply reply = backup(alice, set_id,
                                   {{"Docs/Readme.txt", {a}},
                                    {"Docs/b.txt", {b, a}},
                                    {"Docs/sub/deep.txt", {c}},
                                    {"Docs/sub2/x.txt", {}},
                                    {"Photos/2024/p.jpg", {c}},
                                    {"top.txt", {a}}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        session = reply.json["id"].get<std::string>();
    }

    // The order of the members matters: alice is initialised by a call on server, so server has to
    // be declared first, and it is destroyed after her.
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id, session;
    Chunk a = plain_chunk("aaaa"), b = plain_chunk("bbbbbb"), c = plain_chunk("cc");
};

TEST_F(ServerCatalog, BrowseListsOneLevelWithEchoes) {
    const Reply top = alice.get(SESSIONS + session + "/browse", {{"prefix", ""}, {"offset", "0"}, {"limit", "100"}});
    ASSERT_EQ(top.status, 200) << top.body;
    EXPECT_EQ(top.json["session_id"], session);
    EXPECT_EQ(top.json["prefix"], "");
    EXPECT_EQ(top.json["offset"], 0);
    EXPECT_EQ(top.json["has_more"], false);
    EXPECT_EQ(top.json["encrypted"], false);
    std::vector<std::string> paths;
    for (const auto& entry : top.json["entries"]) paths.push_back(entry["relative_path"]);
    // Folders come before files, and a folder's path ends in a slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs/", "Photos/", "top.txt"}));
    EXPECT_EQ(top.json["entries"][0]["kind"], "folder");
    EXPECT_EQ(top.json["entries"][0]["name"], "Docs");
    EXPECT_EQ(top.json["entries"][0]["size_bytes"], 4 + 10 + 2);
    EXPECT_EQ(top.json["entries"][2]["kind"], "file");
    EXPECT_TRUE(top.json["entries"][2]["id"].is_string());

    const Reply docs =
        alice.get(SESSIONS + session + "/browse", {{"prefix", "Docs/"}, {"offset", "1"}, {"limit", "2"}});
    ASSERT_EQ(docs.status, 200);
    EXPECT_EQ(docs.json["prefix"], "Docs/");
    EXPECT_EQ(docs.json["offset"], 1);
    EXPECT_EQ(docs.json["has_more"], true);
    paths.clear();
    for (const auto& entry : docs.json["entries"]) paths.push_back(entry["relative_path"]);
    // The full level is sub, sub2, Readme.txt, b.txt. Offset 1 skips sub, limit 2 takes the next
    // two, and b.txt remains, hence has_more.
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs/sub2/", "Docs/Readme.txt"}));

    // A prefix that is not empty must end in one slash, must not start with one, and may hold
    // neither empty nor parent parts.
    for (const char* bad : {"Docs", "/Docs/", "Docs//", "../"})
        EXPECT_EQ(alice.get(SESSIONS + session + "/browse", {{"prefix", bad}}).status, 422) << bad;
    EXPECT_EQ(alice.get(SESSIONS + "00000000-0000-4000-8000-000000000000/browse").status, 404);
}

TEST_F(ServerCatalog, FilesSearchAndPrefix) {
    const Reply all =
        alice.get("/api/v1/files", {{"limit", "500"}, {"offset", "0"}, {"q", ""}, {"session_id", session}});
    ASSERT_EQ(all.status, 200) << all.body;
    ASSERT_EQ(all.json.size(), 6u);
    EXPECT_EQ(all.json[0]["relative_path"], "Docs/Readme.txt");  // code-point order
    for (const auto& file : all.json) {
        EXPECT_EQ(file["session_id"], session);
        EXPECT_EQ(file["encrypted"], false);
        EXPECT_TRUE(file["size_bytes"].is_number_integer());
    }
    const Reply prefixed = alice.get("/api/v1/files", {{"q", ""}, {"prefix", "Docs/sub/"}, {"session_id", session}});
    // The closing slash keeps Docs/sub2/x.txt out, which a bare text match on Docs/sub would let
    // in.
    ASSERT_EQ(prefixed.json.size(), 1u);
    EXPECT_EQ(prefixed.json[0]["relative_path"], "Docs/sub/deep.txt");
    // The search ignores case and names no session; there is one hit because only one run has been
    // committed.
    const Reply search = alice.get("/api/v1/files", {{"q", "README"}, {"limit", "100"}, {"offset", "0"}});
    ASSERT_EQ(search.json.size(), 1u);
    EXPECT_EQ(search.json[0]["relative_path"], "Docs/Readme.txt");
    const Reply paged =
        alice.get("/api/v1/files", {{"q", ""}, {"limit", "4"}, {"offset", "4"}, {"session_id", session}});
    // Six files less an offset of 4 leave two, fewer than the limit.
    EXPECT_EQ(paged.json.size(), 2u);
    EXPECT_EQ(alice.get("/api/v1/files", {{"prefix", "Docs"}}).status, 422);
}

TEST_F(ServerCatalog, ManifestAndDownloadedChunksMatch) {
    const Reply files = alice.get("/api/v1/files", {{"q", "b.txt"}, {"session_id", session}});
    ASSERT_EQ(files.json.size(), 1u);
    const std::string file_id = files.json[0]["id"];
    const Reply manifest = alice.get("/api/v1/files/" + file_id + "/manifest");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.json["relative_path"], "Docs/b.txt");
    EXPECT_EQ(manifest.json["size_bytes"], 10);
    // The hash covers the whole file, its chunks joined in manifest order: b with 6 bytes, then a
    // with 4.
    EXPECT_EQ(manifest.json["file_hash"], sha256_hex(b.body + a.body));
    EXPECT_EQ(manifest.json["encrypted"], false);
    ASSERT_EQ(manifest.json["chunks"].size(), 2u);
    EXPECT_EQ(manifest.json["chunks"][1]["content_id"], a.id);
    EXPECT_EQ(manifest.json["chunks"][1]["index"], 1);
    EXPECT_EQ(manifest.json["chunks"][1]["size"], 4);

    const Reply chunk = alice.get("/api/v1/files/" + file_id + "/chunks/" + b.id);
    ASSERT_EQ(chunk.status, 200);
    EXPECT_EQ(chunk.body, b.body);
    // The header lets a client check the body it received without the manifest.
    EXPECT_EQ(chunk.header("X-Cipher-SHA256"), sha256_hex(b.body));
    // Only chunks that this file's manifest lists can be fetched through it.
    EXPECT_EQ(alice.get("/api/v1/files/" + file_id + "/chunks/" + c.id).status, 404);
    EXPECT_EQ(alice.get("/api/v1/files/" + file_id + "/chunks/nothex").status, 422);
    EXPECT_EQ(alice.get("/api/v1/files/00000000-0000-4000-8000-000000000000/manifest").status, 404);
}

TEST_F(ServerCatalog, DeletingARunCollectsOnlyItsOwnChunks) {
    const Chunk d = plain_chunk("only in the second run");
    const Reply second = backup(alice, set_id, {{"top.txt", {a}}, {"new.txt", {d}}});
    ASSERT_EQ(second.status, 200);
    const std::string second_id = second.json["id"];
    // The second run adds only d; its top.txt reuses the stored a, giving four bodies and not
    // five.
    ASSERT_EQ(chunk_files(server.dir.path() / "data"), 4u);

    const Reply deleted = alice.del(SESSIONS + second_id);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.json["cleanup_pending"], false);
    EXPECT_EQ(chunk_files(server.dir.path() / "data"), 3u);  // d is gone, a is still used by the first run
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], 4 + 6 + 2);
    EXPECT_EQ(alice.del(SESSIONS + second_id).json["cleanup_pending"], false);  // retry-safe
    // The deleted run is still known by its id, so browsing it is a conflict, while an id that
    // never existed gives 404.
    EXPECT_EQ(alice.get(SESSIONS + second_id + "/browse").status, 409);
    EXPECT_EQ(alice.get("/api/v1/backups/sessions", {{"restorable", "true"}}).json.size(), 1u);

    const Reply purge = alice.del("/api/v1/backup-sets/" + set_id + "/cloud-data");
    ASSERT_EQ(purge.status, 200) << purge.body;
    EXPECT_EQ(purge.json["cleanup_pending"], false);
    EXPECT_EQ(purge.json["deleted_sessions"], 2);  // the first run and the attempt left open by SetUp
    EXPECT_EQ(chunk_files(server.dir.path() / "data"), 0u);
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], 0);
    EXPECT_TRUE(alice.get("/api/v1/files").json.empty());
    EXPECT_TRUE(alice.get("/api/v1/backups/sessions").json.empty());
    // The purge deletes the set too, but its record stays listed as deleted, so repeating the
    // purge below still succeeds.
    EXPECT_EQ(alice.get("/api/v1/backup-sets", {{"include_deleted", "true"}}).json[0]["status"], "deleted");
    EXPECT_EQ(alice.del("/api/v1/backup-sets/" + set_id + "/cloud-data").status, 200);
}

TEST(ServerStorage, AccountsShareABodyOnDiskButEachHoldsItsOwn) {
    RunningServer server;
    Api alice = server.account("alice@example.com"), bob = server.account("bob@example.com");
    std::string alice_set, bob_set;
    open_session(alice, &alice_set);
    open_session(bob, &bob_set);
    const Chunk same = plain_chunk("the same bytes in two accounts");
    ASSERT_EQ(backup(alice, alice_set, {{"a", {same}}}).status, 200);
    ASSERT_EQ(backup(bob, bob_set, {{"b", {same}}}).status, 200);
    EXPECT_EQ(chunk_files(server.dir.path() / "data"), 1u);
    // Each account is charged the full size, even though the disk holds one copy for both.
    EXPECT_EQ(bob.get("/api/v1/account").json["used_bytes"], same.body.size());

    alice.del("/api/v1/backup-sets/" + alice_set + "/cloud-data");
    // Bob's run still refers to the body, so purging Alice's data must leave the file in place. It
    // goes only when the last account using it lets go, as the final count shows.
    EXPECT_EQ(chunk_files(server.dir.path() / "data"), 1u);
    const Reply files = bob.get("/api/v1/files");
    ASSERT_EQ(files.json.size(), 1u);
    const Reply chunk = bob.get("/api/v1/files/" + files.json[0]["id"].get<std::string>() + "/chunks/" + same.id);
    EXPECT_EQ(chunk.body, same.body);
    bob.del("/api/v1/backup-sets/" + bob_set + "/cloud-data");
    EXPECT_EQ(chunk_files(server.dir.path() / "data"), 0u);
}

}  // namespace
}  // namespace halvane::testing
