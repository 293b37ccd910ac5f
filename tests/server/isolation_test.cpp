// One account can never list, read, change or learn of another account's sets, sessions, files or chunks.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace halvane::testing {
namespace {

// Sets two accounts on one server and lets Bob try to reach what Alice has stored. He tries her
// object ids in the routes, her chunk id in a plan and a catalogue, and an upload of a different
// body under that chunk id. Refusal alone is not enough: replies must not reveal that her objects
// exist, and her data must read back unchanged afterwards.
const std::string SESSIONS = "/api/v1/backups/sessions/";

TEST(ServerIsolation, EveryRouteAnswersAnotherAccountsObjectsAsMissing) {
    RunningServer server;
    Api alice = server.account("alice@example.com"), bob = server.account("bob@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    const Chunk a = plain_chunk("alice's secret bytes");
    const Reply committed = backup(alice, set_id, {{"secret/plan.txt", {a}}});
    ASSERT_EQ(committed.status, 200);
    const std::string session = committed.json["id"];
    // A second run that stays open, for the routes that act on a running session. On the committed
    // run, a refusal could come from its state and not from its owner.
    const std::string open = alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"];
    const std::string file_id = alice.get("/api/v1/files").json[0]["id"];
    const std::string device_id = alice.get("/api/v1/devices").json[0]["id"];

    // Bob's lists show none of it.
    EXPECT_TRUE(bob.get("/api/v1/backup-sets", {{"include_deleted", "true"}}).json.empty());
    EXPECT_TRUE(bob.get("/api/v1/backups/sessions").json.empty());
    // The word occurs in Alice's path secret/plan.txt, so the list is empty because of who asks,
    // not because nothing matches.
    EXPECT_TRUE(bob.get("/api/v1/files", {{"q", "plan"}}).json.empty());
    EXPECT_TRUE(bob.get("/api/v1/devices").json.empty());

    // Every route that names one of Alice's objects answers Bob exactly as for an object that does not exist.
    const std::string missing_id = "00000000-0000-4000-8000-000000000000";
    // The id is a parameter so that one and the same request can be sent twice, with Alice's id
    // and with one that does not exist. The text names the route when a check fails.
    struct Route {
        std::function<Reply(Api&, const std::string&)> call;
        const char* what;
    };
    // Each entry pairs a request with the kind of id it needs. Lambdas that capture by reference
    // use Alice's chunk, which outlives the list.
    const std::vector<std::pair<Route, std::string>> routes = {
        {{[](Api& api, const std::string& id) { return api.get(SESSIONS + id); }, "session state"}, session},
        {{[](Api& api, const std::string& id) { return api.del(SESSIONS + id); }, "session delete"}, session},
        {{[](Api& api, const std::string& id) { return api.get(SESSIONS + id + "/browse"); }, "browse"}, session},
        {{[](Api& api, const std::string& id) { return api.post(SESSIONS + id + "/heartbeat"); }, "lease"}, open},
        {{[&](Api& api, const std::string& id) {
              return api.post(SESSIONS + id + "/plan", {{"content_ids", {a.id}}});
          },
          "plan"},
         open},
        {{[&](Api& api, const std::string& id) { return api.put_chunk(id, a.id, a.body); }, "chunk put"}, open},
        {{[](Api& api, const std::string& id) {
              // The hash belongs to the two bytes sent, so the request is well formed and 404
              // cannot stem from a bad body. The commit below likewise gives the true size and
              // hash.
              return api.put(SESSIONS + id + "/manifest/0", "{}", {{"X-Manifest-SHA256", sha256_hex("{}")}});
          },
          "part put"},
         open},
        {{[](Api& api, const std::string& id) {
              return api.post(SESSIONS + id + "/commit",
                              {{"part_count", 1}, {"size_bytes", 2}, {"sha256", sha256_hex("{}")}});
          },
          "commit"},
         open},
        {{[](Api& api, const std::string& id) { return api.post(SESSIONS + id + "/fail"); }, "fail"}, open},
        {{[](Api& api, const std::string& id) { return api.post(SESSIONS + id + "/cancel"); }, "cancel"}, open},
        {{[](Api& api, const std::string& id) {
              return api.get("/api/v1/files", {{"session_id", id}});
          },
          "files of run"},
         session},
        {{[](Api& api, const std::string& id) { return api.get("/api/v1/files/" + id + "/manifest"); }, "manifest"},
         file_id},
        {{[&](Api& api, const std::string& id) { return api.get("/api/v1/files/" + id + "/chunks/" + a.id); },
          "chunk get"},
         file_id},
        {{[](Api& api, const std::string& id) {
              return api.patch("/api/v1/backup-sets/" + id, {{"name", "x"}});
          },
          "set change"},
         set_id},
        {{[](Api& api, const std::string& id) { return api.del("/api/v1/backup-sets/" + id); }, "set delete"}, set_id},
        {{[](Api& api, const std::string& id) { return api.del("/api/v1/backup-sets/" + id + "/cloud-data"); },
          "set purge"},
         set_id},
        {{[](Api& api, const std::string& id) {
              // Here the foreign id travels in the body instead of the path, and must still be
              // answered like an unknown one.
              return api.post("/api/v1/backups/sessions", {{"backup_set_id", id}});
          },
          "open in set"},
         set_id},
        {{[](Api& api, const std::string& id) { return api.post("/api/v1/devices/" + id + "/heartbeat"); },
          "device heartbeat"},
         device_id},
    };
    for (const auto& [route, id] : routes) {
        // Some of these calls would delete, cancel or rename if they got through. The reads by
        // Alice at the end catch a change made in spite of a 404.
        const Reply foreign = route.call(bob, id);
        const Reply absent = route.call(bob, missing_id);
        EXPECT_EQ(foreign.status, 404) << route.what << ": " << foreign.body;
        // Equal status is not enough: a different wording would tell Bob that the id belongs to
        // somebody.
        EXPECT_EQ(foreign.body, absent.body) << route.what;
    }
    // A device of another account cannot be named either.
    EXPECT_EQ(bob.post("/api/v1/backup-sets", {{"name", "x"}, {"device_id", device_id}}).status, 422);

    // Nothing of Alice's changed.
    EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "complete");
    EXPECT_EQ(alice.get(SESSIONS + open).json["status"], "uploading");
    // The PATCH tried above would have made the name "x".
    EXPECT_EQ(alice.get("/api/v1/backup-sets").json[0]["name"], "Documents");
    EXPECT_EQ(alice.get("/api/v1/files/" + file_id + "/chunks/" + a.id).body, a.body);
}

TEST(ServerIsolation, AnotherAccountsChunkIsMissingUntilThisAccountUploadsIt) {
    RunningServer server;
    Api alice = server.account("alice@example.com"), bob = server.account("bob@example.com");
    std::string alice_set;
    open_session(alice, &alice_set);
    const Chunk a = plain_chunk("held by alice");
    ASSERT_EQ(backup(alice, alice_set, {{"a", {a}}}).status, 200);

    const std::string session = open_session(bob);
    // The server does hold this body, but saying so would tell Bob that another account has the
    // same content. For him the chunk counts as missing until he sends it.
    EXPECT_EQ(bob.post(SESSIONS + session + "/plan", {{"content_ids", {a.id}}}).json["missing"],
              ordered_json::array({a.id}));
    // A catalogue that names the chunk without uploading it cannot reach Alice's data.
    const Reply sneaky =
        bob.post(SESSIONS + session + "/commit", send_catalogue(bob, session, catalogue({manifest("x", {a})})));
    // Knowing a chunk's id must not be enough to use it, else Bob could name it in a file of his
    // own and download Alice's bytes.
    EXPECT_EQ(sneaky.status, 409) << sneaky.body;
    // Bob's own upload of the same body is accepted and counted for Bob; then his catalogue may name it.
    const Reply stored = bob.put_chunk(session, a.id, a.body);
    EXPECT_EQ(stored.status, 200);
    // Reported as stored although the same body was there already, so the reply does not give away
    // Alice's copy either. Bob is charged its full size.
    EXPECT_EQ(stored.json["stored"], true);
    EXPECT_EQ(bob.get("/api/v1/account").json["used_bytes"], a.body.size());
    // The same catalogue as before now passes in the same session, so the earlier conflict did not
    // close it and only the upload made the difference.
    EXPECT_EQ(
        bob.post(SESSIONS + session + "/commit", send_catalogue(bob, session, catalogue({manifest("x", {a})}))).status,
        200);
}

TEST(ServerIsolation, AForgedBodyUnderAnotherAccountsContentIdNeverReplacesItsBody) {
    RunningServer server;
    Api alice = server.account("alice@example.com"), bob = server.account("bob@example.com");
    std::string alice_set;
    open_session(alice, &alice_set);
    const Chunk a = plain_chunk("held by alice");
    ASSERT_EQ(backup(alice, alice_set, {{"a", {a}}}).status, 200);
    const std::string session = open_session(bob);
    // The id is Alice's but the body is not. The upload is accepted for Bob, so what protects her
    // is keeping the bodies apart: the path of a chunk file depends on the body's hash as well as
    // on the id.
    const Reply forged = bob.put_chunk(session, a.id, "HLV1" + std::string(40, 'f'), true);
    EXPECT_EQ(forged.status, 200) << forged.body;
    const std::string alice_file = alice.get("/api/v1/files").json[0]["id"];
    // Read through Alice's own file, which must lead to the body that she uploaded even though a
    // later one exists under the same id.
    const Reply chunk = alice.get("/api/v1/files/" + alice_file + "/chunks/" + a.id);
    EXPECT_EQ(chunk.body, a.body);
    // The hash sent along has to match her body too, or her client would take the right bytes for
    // damaged ones.
    EXPECT_EQ(chunk.header("X-Cipher-SHA256"), sha256_hex(a.body));
}

}  // namespace
}  // namespace halvane::testing
