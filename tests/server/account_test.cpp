// Sign-in, tokens, the account record, devices and backup sets, against the server on loopback.
#include <gtest/gtest.h>

#include "server/auth.h"
#include "server_fixture.h"
#include "util/errors.h"

namespace halvane::testing {
namespace {

// Sends HTTP requests to a server running inside the test process and checks status codes, JSON
// replies and, where a reply cannot show it, the database itself. Accounts come from add_user or
// the fixture's account helper, and an Api object carries the token for the requests made with it.
// The tests also pin down how errors are told apart: 401 for failed identity, 422 for malformed or
// refused fields, 404 for unknown ids and 409 for work on a deleted set.
TEST(ServerAuth, SignInGivesATokenThatOpensTheAccount) {
    RunningServer server;
    // The address is added in mixed case but used in lower case at sign-in, and the reply shows
    // the lower-case form, so case must not matter.
    server::add_user(*server.service, "Alice@Example.com", "correct horse", 5000, 365);
    Api anonymous(server.port);
    const Reply login = anonymous.post(
        "/api/v1/auth/login", {{"email", "alice@example.com"}, {"password", "correct horse"}, {"device_name", "PC"}});
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.json["user"]["email"], "alice@example.com");
    Api alice(server.port, login.json["access_token"].get<std::string>());
    const Reply account = alice.get("/api/v1/account");
    ASSERT_EQ(account.status, 200);
    EXPECT_EQ(account.json["id"], login.json["user"]["id"]);
    EXPECT_EQ(account.json["used_bytes"], 0);
    EXPECT_EQ(account.json["quota_bytes"], 5000);
    EXPECT_EQ(account.json["retention_days"], 365);
    EXPECT_EQ(account.json["backup_protocol_version"], 3);
}

TEST(ServerAuth, WrongCredentialsAndBadTokensAre401) {
    RunningServer server;
    server::add_user(*server.service, "alice@example.com", "correct horse", 5000, 365);
    Api anonymous(server.port);
    // One pair has a known address with a wrong password, the other an unknown address with a
    // password that is right for someone else. Both must end in the same status.
    for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
             {"alice@example.com", "wrong"}, {"nobody@example.com", "correct horse"}}) {
        const Reply reply = anonymous.post("/api/v1/auth/login", {{"email", email}, {"password", password}});
        EXPECT_EQ(reply.status, 401) << email;
        EXPECT_TRUE(reply.json["detail"].is_string());
    }
    // A missing member is a malformed request, not a failed sign-in, so it gets 422 and the
    // location of the absent field.
    const Reply missing = anonymous.post("/api/v1/auth/login", {{"email", "alice@example.com"}});
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.json["detail"][0]["loc"], ordered_json::array({"body", "password"}));

    EXPECT_EQ(anonymous.get("/api/v1/account").status, 401);
    EXPECT_EQ(Api(server.port, "not-a-token").get("/api/v1/account").status, 401);
    EXPECT_EQ(Api(server.port, "not-a-token").get("/api/v1/backups/sessions").status, 401);

    Api alice = server.account("bob@example.com");
    EXPECT_EQ(alice.post("/api/v1/auth/logout").status, 200);
    // The client object still holds its token, so the 401 shows that logout ended the token on the
    // server.
    EXPECT_EQ(alice.get("/api/v1/account").status, 401);
}

TEST(ServerAuth, SecretsAreStoredOnlyAsHashes) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    // The statements below read the tables directly beside the running server, so they run under
    // the database mutex. The account was created before the lock was taken, and no request is
    // sent while it is held.
    std::lock_guard guard(server.service->db.mutex());
    auto users = server.service->db.prepare("SELECT password_hash FROM users");
    ASSERT_TRUE(users.step());
    const std::string stored = users.text(0);
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(stored.rfind("scrypt$32768$8$1$", 0), 0u);
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_TRUE(server::verify_password("correct horse", stored));
    EXPECT_FALSE(server::verify_password("correct horsf", stored));
    auto tokens = server.service->db.prepare("SELECT token_hash FROM tokens");
    ASSERT_TRUE(tokens.step());
    EXPECT_NE(tokens.text(0), alice.token());
    // The table holds the SHA-256 of the token in hex, so a presented token has to be hashed
    // before it can be matched with a row.
    EXPECT_EQ(tokens.text(0), sha256_hex(alice.token()));
}

TEST(ServerAuth, AddUserRefusesBadInput) {
    // No HTTP server is needed here; the service works directly on this folder. The folder is
    // declared first so that it outlives the service.
    TempDir dir;
    ServerSettings settings;
    settings.data_dir = dir.path();
    Service service(settings);
    server::add_user(service, "alice@example.com", "pw", 1, 1);
    // Differs from the first address only in case, so it counts as a duplicate.
    EXPECT_THROW(server::add_user(service, "ALICE@example.com", "pw", 1, 1), ValueError);
    EXPECT_THROW(server::add_user(service, "not an address", "pw", 1, 1), ValueError);
    EXPECT_THROW(server::add_user(service, "b@example.com", "", 1, 1), ValueError);
}

TEST(ServerDevices, RegisterListAndHeartbeat) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const Reply created =
        alice.post("/api/v1/devices", {{"name", "Office PC"}, {"platform", "Windows 11"}, {"agent_version", "0.3.2"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json["id"].get<std::string>();
    const Reply listed = alice.get("/api/v1/devices");
    ASSERT_EQ(listed.json.size(), 1u);
    EXPECT_EQ(listed.json[0]["id"], id);
    EXPECT_EQ(listed.json[0]["name"], "Office PC");
    EXPECT_EQ(alice.post("/api/v1/devices/" + id + "/heartbeat").status, 200);
    // A well-formed id that names no device gives 404, while text that is not an id at all gives
    // 422 on the next line.
    EXPECT_EQ(alice.post("/api/v1/devices/00000000-0000-4000-8000-000000000000/heartbeat").status, 404);
    EXPECT_EQ(alice.post("/api/v1/devices/not-an-id/heartbeat").status, 422);
    EXPECT_EQ(alice.post("/api/v1/devices", {{"platform", "x"}}).status, 422);
}

TEST(ServerBackupSets, CreateChangeListAndDelete) {
    RunningServer server;
    // The last argument is the account's retention ceiling of 90 days. The set below asks for
    // exactly 90 and is accepted; 91 is refused further down.
    Api alice = server.account("alice@example.com", 1 << 20, 90);
    // The name is sent with spaces around it and must come back trimmed.
    const Reply created = alice.post("/api/v1/backup-sets", {{"name", "  Documents "},
                                                             {"kind", "files"},
                                                             {"source_summary", "C:\\Docs"},
                                                             {"schedule", "days:mon,fri:09:30"},
                                                             {"encryption_mode", "client"},
                                                             {"retention_days", 90},
                                                             {"retention_max_versions", 5}});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json["name"], "Documents");
    EXPECT_EQ(created.json["status"], "active");
    const std::string id = created.json["id"].get<std::string>();

    const Reply changed = alice.patch("/api/v1/backup-sets/" + id, {{"name", "Papers"}, {"retention_days", 10}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json["name"], "Papers");
    EXPECT_EQ(changed.json["retention_days"], 10);
    EXPECT_EQ(changed.json["schedule"], "days:mon,fri:09:30");  // untouched members stay

    // Field checks: the account's retention ceiling, the kinds, the summary length.
    struct Case {
        ordered_json body;
        const char* field;
    };
    // Each body has a single fault, so the reported location can only be that field. An unknown
    // device id is also a field error here, unlike the 404 it gives when it stands in the URL.
    for (const Case& bad :
         std::vector<Case>{{{{"name", "x"}, {"retention_days", 91}}, "retention_days"},
                           {{{"name", "x"}, {"retention_days", 0}}, "retention_days"},
                           {{{"name", "x"}, {"kind", "tape"}}, "kind"},
                           {{{"name", "x"}, {"encryption_mode", "rot13"}}, "encryption_mode"},
                           {{{"name", "x"}, {"source_summary", std::string(4001, 'a')}}, "source_summary"},
                           {{{"name", "x"}, {"retention_max_versions", 10001}}, "retention_max_versions"},
                           {{{"kind", "files"}}, "name"},
                           {{{"name", "x"}, {"device_id", "00000000-0000-4000-8000-000000000000"}}, "device_id"}}) {
        const Reply reply = alice.post("/api/v1/backup-sets", bad.body);
        EXPECT_EQ(reply.status, 422) << bad.field;
        EXPECT_EQ(reply.json["detail"][0]["loc"], ordered_json::array({"body", bad.field})) << reply.body;
    }

    const Reply deleted = alice.del("/api/v1/backup-sets/" + id);
    ASSERT_EQ(deleted.status, 200);
    // Deleting marks the record and keeps it: the plain list leaves it out, include_deleted brings
    // it back, and the id stays known. That is why later changes get 409 and not 404.
    EXPECT_EQ(deleted.json["status"], "deleted");
    EXPECT_EQ(alice.del("/api/v1/backup-sets/" + id).status, 200);  // retry-safe
    EXPECT_TRUE(alice.get("/api/v1/backup-sets").json.empty());
    const Reply all = alice.get("/api/v1/backup-sets", {{"include_deleted", "true"}});
    ASSERT_EQ(all.json.size(), 1u);
    EXPECT_EQ(all.json[0]["status"], "deleted");
    EXPECT_EQ(alice.patch("/api/v1/backup-sets/" + id, {{"name", "again"}}).status, 409);
    // A deleted set cannot take a new run either.
    EXPECT_EQ(alice.post("/api/v1/backups/sessions", {{"backup_set_id", id}}).status, 409);
}

TEST(ServerPages, RegisterAndForgotPasswordExplainUserAdd) {
    RunningServer server;
    Api anonymous(server.port);
    // Both pages are fetched without a token, since someone who needs them cannot sign in yet.
    for (const char* page : {"/register", "/forgot-password"}) {
        const Reply reply = anonymous.get(page);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.header("Content-Type").find("text/html"), std::string::npos);
        EXPECT_NE(reply.body.find("halvane-server user add"), std::string::npos);
    }
    // An unknown path under the API still answers with a JSON detail, so a client can read the
    // error the same way as others.
    const Reply unknown = anonymous.get("/api/v1/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.json["detail"].is_string());
}

}  // namespace
}  // namespace halvane::testing
