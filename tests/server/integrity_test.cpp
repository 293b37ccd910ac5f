// Stored chunk bodies that no longer match their SHA-256: a plan reads back a body whose file changed, the
// scrub (the operator's command and the background pass) finds damage the file system does not show, damaged
// bodies are moved aside, and the upload that follows makes every restore point that uses them whole again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "server/bodies.h"
#include "server/catalog.h"
#include "server_fixture.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
const std::string SESSIONS = "/api/v1/backups/sessions/";

void damage(const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5);
    file.write("\0\0\0\0\0\0\0\0\0\0", 10);
}

// Damage that the file system does not show (the disk's own decay): the recorded stamp follows the file.
void rot(Service& service, const fs::path& path) {
    damage(path);
    std::lock_guard guard(service.db.mutex());
    service.db.prepare("UPDATE user_chunks SET file_stamp = ? WHERE content_id = ?")
        .with(server::FileStore::stamp(path).value_or(""), path.filename().string().substr(0, 64))
        .run();
}

std::string open_in(Api& api, const std::string& set_id) {
    return api.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
}

ordered_json missing(Api& api, const std::string& session, const std::vector<Chunk>& chunks) {
    ordered_json ids = ordered_json::array();
    for (const auto& chunk : chunks) ids.push_back(chunk.id);
    return api.post(SESSIONS + session + "/plan", {{"content_ids", ids}}).json["missing"];
}

// The chunk as every restore point that lists it serves it.
void expect_served_everywhere(Api& api, const Chunk& chunk) {
    const Reply files = api.get("/api/v1/files", {{"q", ""}, {"limit", "100"}});
    int points = 0;
    for (const auto& file : files.json) {
        const Reply body = api.get("/api/v1/files/" + file["id"].get<std::string>() + "/chunks/" + chunk.id);
        if (body.status == 404) continue;
        ++points;
        EXPECT_EQ(body.status, 200) << file.dump();
        EXPECT_EQ(body.body, chunk.body) << file.dump();
    }
    EXPECT_GE(points, 2);
}

const Chunk SHARED = plain_chunk(std::string(200, 's') + " a body in every run");
const Chunk FIRST = plain_chunk("only in the first run"), SECOND = plain_chunk("only in the second run");

TEST(ServerIntegrity, BodyChangedOnTheDiskIsAskedForAgainAndEveryPointServesItAfterTheUpload) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    ASSERT_EQ(backup(alice, set_id, {{"a.txt", {SHARED}}, {"b.txt", {FIRST}}}).status, 200);
    ASSERT_EQ(backup(alice, set_id, {{"a.txt", {SHARED}}, {"b.txt", {SECOND}}}).status, 200);
    const fs::path body = server.service->files.chunk_path(SHARED.id, SHARED.id);
    damage(body);

    const std::string third = open_in(alice, set_id);
    EXPECT_EQ(missing(alice, third, {SHARED, SECOND}), ordered_json::array({SHARED.id}));
    EXPECT_FALSE(fs::exists(body));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(server.service->settings.data_dir / "damaged"), fs::directory_iterator()),
        1);
    ASSERT_EQ(alice.put_chunk(third, SHARED.id, SHARED.body).json["stored"], true);
    const Reply committed = alice.post(SESSIONS + third + "/commit",
                                       send_catalogue(alice, third, catalogue({manifest("a.txt", {SHARED})})));
    ASSERT_EQ(committed.status, 200) << committed.body;
    expect_served_everywhere(alice, SHARED);
    // The body uploaded again is held like any other.
    EXPECT_TRUE(missing(alice, open_in(alice, set_id), {SHARED, SECOND}).empty());
}

TEST(ServerIntegrity, ScrubFindsDamageTheFileSystemDoesNotShow) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    ASSERT_EQ(backup(alice, set_id, {{"a.txt", {SHARED, FIRST}}}).status, 200);
    Service& service = *server.service;
    const fs::path body = service.files.chunk_path(SHARED.id, SHARED.id);
    rot(service, body);

    // Checked a moment ago and unchanged to the file system: a plan relies on it.
    EXPECT_TRUE(missing(alice, open_in(alice, set_id), {SHARED}).empty());
    const server::ScrubResult result = server::scrub_all(service);
    EXPECT_EQ(result.checked, 2);
    EXPECT_EQ(result.damaged, 1);
    EXPECT_EQ(result.bytes, static_cast<std::int64_t>(SHARED.body.size() + FIRST.body.size()));
    EXPECT_FALSE(fs::exists(body));
    const std::string retry = open_in(alice, set_id);
    EXPECT_EQ(missing(alice, retry, {SHARED, FIRST}), ordered_json::array({SHARED.id}));
    ASSERT_EQ(alice.put_chunk(retry, SHARED.id, SHARED.body).json["stored"], true);
    ASSERT_EQ(alice
                  .post(SESSIONS + retry + "/commit",
                        send_catalogue(alice, retry, catalogue({manifest("a.txt", {SHARED, FIRST})})))
                  .status,
              200);
    expect_served_everywhere(alice, SHARED);
    EXPECT_EQ(server::scrub_all(service).damaged, 0);
}

TEST(ServerIntegrity, BackgroundPassAndLongUncheckedBodiesAreReadAgain) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    ASSERT_EQ(backup(alice, set_id, {{"a.txt", {SHARED}}, {"b.txt", {FIRST}}}).status, 200);
    Service& service = *server.service;
    const fs::path shared = service.files.chunk_path(SHARED.id, SHARED.id);
    const fs::path first = service.files.chunk_path(FIRST.id, FIRST.id);
    rot(service, shared);
    rot(service, first);

    // Within half the verification period the background pass leaves bodies alone.
    server::run_maintenance(service);
    EXPECT_TRUE(fs::exists(shared));
    // A plan reads back a body whose last check is older than the period.
    service.clock_offset_seconds += service.settings.verify_days * 86400 + 60;
    EXPECT_EQ(missing(alice, open_in(alice, set_id), {SHARED}), ordered_json::array({SHARED.id}));
    EXPECT_FALSE(fs::exists(shared));
    // The background pass reads the rest.
    EXPECT_TRUE(fs::exists(first));
    server::run_maintenance(service);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(missing(alice, open_in(alice, set_id), {SHARED, FIRST}), ordered_json::array({SHARED.id, FIRST.id}));
}

// A data folder of the version before body marks and disabled accounts: its database gains the new columns
// and its chunks are checked like new ones.
TEST(ServerIntegrity, DatabaseOfTheEarlierVersionIsUpgraded) {
    TempDir dir;
    fs::create_directories(dir / "data");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "halvane.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT "
                           "NOT NULL, quota_bytes INTEGER NOT NULL, retention_days INTEGER NOT NULL, created_at TEXT "
                           "NOT NULL); CREATE TABLE user_chunks (user_id TEXT NOT NULL, content_id TEXT NOT NULL, "
                           "cipher_sha256 TEXT NOT NULL, size_bytes INTEGER NOT NULL, session_id TEXT NOT NULL, "
                           "uploaded_at INTEGER NOT NULL, committed INTEGER NOT NULL, PRIMARY KEY (user_id, "
                           "content_id)) WITHOUT ROWID; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ServerSettings settings;
    settings.data_dir = dir / "data";
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    ASSERT_EQ(backup(alice, set_id, {{"a.txt", {SHARED}}}).status, 200);
    damage(server.service->files.chunk_path(SHARED.id, SHARED.id));
    EXPECT_EQ(missing(alice, open_in(alice, set_id), {SHARED}), ordered_json::array({SHARED.id}));
    EXPECT_TRUE(server::set_disabled(*server.service, "alice@example.com", true));
}

}  // namespace
}  // namespace halvane::testing
