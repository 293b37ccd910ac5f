// Larger and concurrent use: a catalogue sent in several 512 KiB parts and paged back, encrypted runs, and
// parallel uploads that must not overrun the quota together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "server_fixture.h"

namespace halvane::testing {
namespace {

// Checks an in-process server with a catalogue of 6000 files, an encrypted run and eight uploading
// threads. Each test starts its own RunningServer, signs in through it and works in one session,
// so no state passes between tests. The first two follow a session from upload through commit to
// reading it back, while the quota test stops after the uploads and compares the account's usage
// with the answers counted by the threads.
const std::string SESSIONS = "/api/v1/backups/sessions/";

TEST(ServerScale, CatalogueInSeveralPartsPagesBackCompletely) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    std::vector<ordered_json> files;
    for (int i = 0; i < 6000; ++i) {
        char name[32];
        // Zero padding makes the order by name equal the order of i, so offset 5900 plus entry 99
        // is f05999.txt.
        std::snprintf(name, sizeof name, "Big/f%05d.txt", i);
        // Files without chunks have size 0, so the catalogue grows large without a single chunk
        // upload.
        files.push_back(manifest(name, {}));
    }
    const std::string text = catalogue(files);
    const ordered_json commit = send_catalogue(alice, session, text);
    // At 524288 bytes a part, three parts mean more than 1 MiB of text, so the server really has
    // to join pieces.
    ASSERT_GE(commit["part_count"].get<int>(), 3);
    const Reply committed = alice.post(SESSIONS + session + "/commit", commit);
    ASSERT_EQ(committed.status, 200) << committed.body.substr(0, 500);
    EXPECT_EQ(committed.json["files"], 6000);

    const Reply first =
        alice.get(SESSIONS + session + "/browse", {{"prefix", "Big/"}, {"offset", "0"}, {"limit", "100"}});
    EXPECT_EQ(first.json["entries"].size(), 100u);
    EXPECT_EQ(first.json["has_more"], true);
    EXPECT_EQ(first.json["entries"][0]["name"], "f00000.txt");
    // This page ends exactly at entry 6000, the boundary where has_more must turn false.
    const Reply last =
        alice.get(SESSIONS + session + "/browse", {{"prefix", "Big/"}, {"offset", "5900"}, {"limit", "100"}});
    EXPECT_EQ(last.json["entries"].size(), 100u);
    EXPECT_EQ(last.json["has_more"], false);
    EXPECT_EQ(last.json["entries"][99]["name"], "f05999.txt");

    size_t received = 0;
    for (;;) {
        const Reply page = alice.get("/api/v1/files", {{"limit", "500"},
                                                       {"offset", std::to_string(received)},
                                                       {"q", ""},
                                                       {"prefix", "Big/"},
                                                       {"session_id", session}});
        received += page.json.size();
        // 6000 is a multiple of 500, so twelve full pages arrive and the thirteenth, empty one
        // ends the loop.
        if (page.json.size() < 500) break;
    }
    EXPECT_EQ(received, 6000u);
}

TEST(ServerScale, EncryptedRunKeepsSaltsAndServesCiphertext) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const Reply set = alice.post("/api/v1/backup-sets", {{"name", "Secret"}, {"encryption_mode", "client"}});
    const Reply opened =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set.json["id"]}, {"heartbeat_capable", true}});
    EXPECT_EQ(opened.json["encrypted"], true);
    const std::string session = opened.json["id"];
    // 4 + 12 + 10 + 16 = 42 bytes are stored, while the manifest below gives the plain size, 10.
    const std::string body = "HLV1" + std::string(12, 'n') + "ciphertext" + std::string(16, 't');
    // The id is deliberately not the hash of the body: for an encrypted chunk the server can check
    // only the separate X-Cipher-SHA256 header.
    const std::string content_id = sha256_hex("keyed id of the plain chunk");
    ASSERT_EQ(alice.put_chunk(session, content_id, body, true).status, 200);
    ordered_json file = {
        {"relative_path", "s.txt"},
        {"size_bytes", 10},
        {"modified_at", "2026-12-20T22:15:46+00:00"},
        {"file_hash", sha256_hex("plaintext!")},
        {"encrypted", true},
        {"chunks", {{{"content_id", content_id}, {"index", 0}, {"size", 10}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}}}}};
    const Reply committed =
        alice.post(SESSIONS + session + "/commit", send_catalogue(alice, session, catalogue({file})));
    ASSERT_EQ(committed.status, 200) << committed.body;
    const Reply top = alice.get(SESSIONS + session + "/browse");
    EXPECT_EQ(top.json["encrypted"], true);
    const std::string file_id = top.json["entries"][0]["id"];
    const Reply manifest = alice.get("/api/v1/files/" + file_id + "/manifest");
    EXPECT_EQ(manifest.json["chunks"][0]["salt"], "c2FsdHNhbHRzYWx0c2FsdA==");
    EXPECT_EQ(manifest.json["encrypted"], true);
    const Reply chunk = alice.get("/api/v1/files/" + file_id + "/chunks/" + content_id);
    EXPECT_EQ(chunk.body, body);
    EXPECT_EQ(chunk.header("X-Cipher-SHA256"), sha256_hex(body));
}

TEST(ServerScale, ParallelUploadsStayWithinTheQuota) {
    RunningServer server;
    // Each body is 993 bytes, so ten fit (9930) and an eleventh would not (10923); of 40 uploads
    // some must be refused.
    Api alice = server.account("alice@example.com", 10 * 1000);
    const std::string session = open_session(alice);
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the threads run. Each thread has its own
        // Api and so its own connection.
        threads.emplace_back([&, t] {
            Api api(server.port, alice.token());
            for (int i = 0; i < 5; ++i) {
                // The prefix, such as "3/4", makes all 40 bodies different, so deduplication
                // cannot hide usage. It has three characters as long as t and i are single digits.
                const Chunk chunk = plain_chunk(std::to_string(t) + "/" + std::to_string(i) + std::string(990, 'x'));
                const int status = api.put_chunk(session, chunk.id, chunk.body).status;
                (status == 200 ? stored : refused) += 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto used = alice.get("/api/v1/account").json["used_bytes"].get<std::int64_t>();
    EXPECT_LE(used, 10 * 1000);
    EXPECT_EQ(stored + refused, 40);
    EXPECT_GT(refused, 0);
    // Equality shows that a refused upload leaves nothing behind in the usage.
    EXPECT_EQ(used, static_cast<std::int64_t>(stored) * 993);
}

}  // namespace
}  // namespace halvane::testing
