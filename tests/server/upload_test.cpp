// Upload sessions end to end: open, plan, chunk PUT, catalogue parts, commit and its checks, fail, cancel,
// lease expiry, the grace period for chunks of interrupted runs, and the quota.
#include <gtest/gtest.h>

#include "server/catalog.h"
#include "server_fixture.h"

namespace halvane::testing {
namespace {

// Each test starts its own RunningServer, creates an account on it and drives the HTTP API through
// an Api client, checking status codes and JSON answers. The usual path is to open a session in a
// backup set, ask plan which content ids are missing, PUT those chunks, send the catalogue in
// parts, and commit with the part count, size and digest that send_catalogue returned. Later
// sessions of a test are opened in the set whose id open_session filled in. Tests about time move
// service->clock_offset_seconds instead of waiting, and run maintenance or garbage collection by
// hand.
const std::string SESSIONS = "/api/v1/backups/sessions/";

TEST(ServerUpload, WholeFlowFromOpenToCommit) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string session = open_session(alice, &set_id);
    const Reply opened = alice.get(SESSIONS + session);
    ASSERT_EQ(opened.status, 200);
    EXPECT_EQ(opened.json["status"], "uploading");
    EXPECT_EQ(opened.json["lease_seconds"], server::DEFAULT_LEASE_SECONDS);
    EXPECT_EQ(opened.json["backup_protocol_version"], 3);
    EXPECT_EQ(opened.json["max_chunk_bytes"], server::DEFAULT_MAX_CHUNK_BYTES);
    EXPECT_EQ(alice.post(SESSIONS + session + "/heartbeat").status, 200);

    const Chunk a = plain_chunk("alpha alpha alpha"), b = plain_chunk("beta");
    // The id of a is sent twice on purpose: the answer names each missing id once, in the order of
    // the request.
    Reply plan = alice.post(SESSIONS + session + "/plan", {{"content_ids", {a.id, b.id, a.id}}});
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(plan.json["missing"], ordered_json::array({a.id, b.id}));

    // A damaged body, a malformed id and a missing digest are refused; nothing is stored.
    EXPECT_EQ(alice.put_chunk(session, a.id, a.body, false, sha256_hex("other")).status, 400);
    // "ABC" has the wrong length, while the next id has the right 64 characters and fails only
    // because hex digits must be lower case.
    EXPECT_EQ(alice.put_chunk(session, "ABC", a.body).status, 422);
    EXPECT_EQ(alice.put_chunk(session, std::string(64, 'A'), a.body).status, 422);
    EXPECT_EQ(alice.put(SESSIONS + session + "/chunks/" + a.id, a.body, {}).status, 422);
    // An unencrypted chunk must be named by its digest; an encrypted one must have the chunk layout.
    EXPECT_EQ(alice.put_chunk(session, b.id, a.body).status, 422);
    // These 40 bytes do not start with "HLV1" as the accepted encrypted body in the next test
    // does, so the form check refuses them.
    EXPECT_EQ(alice.put_chunk(session, a.id, std::string(40, 'x'), true).status, 422);

    const Reply stored = alice.put_chunk(session, a.id, a.body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json["stored"], true);
    // The answer is still 200, so a client that lost the first answer can simply send the chunk
    // again; "stored" tells whether this request added the body.
    EXPECT_EQ(alice.put_chunk(session, a.id, a.body).json["stored"], false);  // a repeated PUT is harmless
    plan = alice.post(SESSIONS + session + "/plan", {{"content_ids", {a.id, b.id}}});
    EXPECT_EQ(plan.json["missing"], ordered_json::array({b.id}));
    ASSERT_EQ(alice.put_chunk(session, b.id, b.body).status, 200);

    // Chunk a occurs twice in one file and the second file has no chunks, so the totals below can
    // tell bytes of files from bytes of distinct chunks.
    const std::string text = catalogue({manifest("Docs/a.txt", {a, b, a}), manifest("Docs/empty.txt", {})});
    // With 100 as the last argument the catalogue goes out in several parts. The check below needs
    // at least two, so that the wrong part count tried later, one less than the real one, is still
    // a count of at least 1.
    const ordered_json commit = send_catalogue(alice, session, text, 100);
    ASSERT_GE(commit["part_count"].get<int>(), 2);

    struct Wrong {
        const char* key;
        ordered_json value;
    };
    // Each case spoils one field of a correct commit, so a 409 can be traced to that field alone.
    // The session must stay "uploading" after each refusal, because the correct commit further
    // down uses the same session and the same parts.
    for (const Wrong& wrong : std::vector<Wrong>{{"part_count", commit["part_count"].get<int>() + 1},
                                                 {"part_count", commit["part_count"].get<int>() - 1},
                                                 {"size_bytes", commit["size_bytes"].get<int>() - 1},
                                                 {"sha256", sha256_hex("not the catalogue")}}) {
        ordered_json body = commit;
        body[wrong.key] = wrong.value;
        const Reply refused = alice.post(SESSIONS + session + "/commit", body);
        EXPECT_EQ(refused.status, 409) << wrong.key << " " << refused.body;
        EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "uploading");
    }
    // A commit with fields left out is malformed and gets 422; the 409 above is for a complete
    // request that disagrees with the parts received.
    EXPECT_EQ(alice.post(SESSIONS + session + "/commit", {{"part_count", 1}}).status, 422);

    const Reply committed = alice.post(SESSIONS + session + "/commit", commit);
    ASSERT_EQ(committed.status, 200) << committed.body;
    EXPECT_EQ(committed.json["status"], "complete");
    EXPECT_EQ(committed.json["files"], 2);
    // Worked out: a is 17 bytes and b is 4, so the files hold 17 + 4 + 17 = 38 bytes, while only
    // 17 + 4 = 21 were uploaded, since a repeated chunk is sent once.
    EXPECT_EQ(committed.json["total_bytes"], a.body.size() * 2 + b.body.size());
    EXPECT_EQ(committed.json["uploaded_bytes"], a.body.size() + b.body.size());
    EXPECT_EQ(committed.json["warnings"], ordered_json::array());
    EXPECT_EQ(committed.json["skipped_files"], 0);

    // The commit answer may be lost: repeating it answers the same record; another catalogue is refused.
    EXPECT_EQ(alice.post(SESSIONS + session + "/commit", commit).json, committed.json);
    ordered_json other = commit;
    other["sha256"] = sha256_hex("x");
    EXPECT_EQ(alice.post(SESSIONS + session + "/commit", other).status, 409);
    EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "complete");
    EXPECT_EQ(alice.put_chunk(session, a.id, a.body).status, 409);  // closed sessions take nothing more

    const Reply runs =
        alice.get("/api/v1/backups/sessions", {{"limit", "100"}, {"offset", "0"}, {"restorable", "true"}});
    ASSERT_EQ(runs.json.size(), 1u);
    EXPECT_EQ(runs.json[0]["id"], session);
    EXPECT_EQ(runs.json[0]["backup_set_name"], "Documents");
    EXPECT_EQ(runs.json[0]["total_files"], 2);
    // The account is charged for distinct chunks, 21 bytes here, not for the 38 bytes the files
    // add up to.
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], a.body.size() + b.body.size());
}

// The encrypted flag picks the body's form check; without a known flag a body would be stored unchecked.
TEST(ServerUpload, ChunkWithoutAKnownEncryptionFlagIsRefused) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    const Chunk plain = plain_chunk("plain body");
    // The id of an encrypted chunk is not compared with the digest of its body: 64 times 'e' is
    // accepted below as long as the flag is true and the body has the right form.
    const Chunk sealed{"HLV1" + std::string(40, 's'), std::string(64, 'e')};
    struct Case {
        std::optional<std::string> flag;
        const Chunk* chunk;
        int status;
    };
    // Only the words true and false count, in upper or lower case; "1", "0" and "yes" are refused
    // rather than interpreted. The accepted cases come last, and the second of each pair repeats a
    // PUT of a chunk already held, which also answers 200.
    for (const Case& c : std::vector<Case>{{std::nullopt, &plain, 422},
                                           {"", &plain, 422},
                                           {"yes", &plain, 422},
                                           {"1", &plain, 422},
                                           {"0", &plain, 422},
                                           {"falsey", &plain, 422},
                                           {"true false", &sealed, 422},
                                           {std::nullopt, &sealed, 422},
                                           {"encrypted", &sealed, 422},
                                           {"false", &plain, 200},
                                           {"FALSE", &plain, 200},
                                           {"true", &sealed, 200},
                                           {"True", &sealed, 200}}) {
        httplib::Headers headers{{"X-Cipher-SHA256", sha256_hex(c.chunk->body)}};
        if (c.flag) headers.emplace("X-Vessa-Encrypted", *c.flag);
        const Reply reply = alice.put(SESSIONS + session + "/chunks/" + c.chunk->id, c.chunk->body, headers);
        EXPECT_EQ(reply.status, c.status) << "flag " << c.flag.value_or("(none)") << ": " << reply.body;
        if (c.status == 422) {
            // The location must name the flag's header. Otherwise a 422 from another check, such
            // as the one on the form of the body, would let the case pass for the wrong reason.
            EXPECT_EQ(reply.json["detail"][0]["loc"], ordered_json::parse(R"(["header","X-Vessa-Encrypted"])"))
                << reply.body;
        }
    }
    // Nothing that was refused is held: the plan still asks for the body that only refused requests sent.
    const Chunk refused_only = plain_chunk("only ever sent without the flag");
    // The id of an unencrypted chunk is the digest of its body, so it serves as the digest header
    // too, and the missing flag is the only thing wrong. The answer is not looked at here; the
    // plan that follows shows whether the body was kept.
    alice.put(SESSIONS + session + "/chunks/" + refused_only.id, refused_only.body,
              {{"X-Cipher-SHA256", refused_only.id}});
    EXPECT_EQ(alice.post(SESSIONS + session + "/plan", {{"content_ids", {refused_only.id}}}).json["missing"],
              ordered_json::array({refused_only.id}));
}

// The warning and skipped counts written into the catalogue choose the final status: none gives
// "complete", warnings alone give "warning", and a skipped file gives "partial" even when there is
// a warning as well. Every case needs a new session, because a commit closes the one it ends.
TEST(ServerUpload, ReportDecidesTheStatus) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    // Called for the set id only. The session it opens stays open, which does not stop further
    // sessions in the same set from being opened and committed.
    open_session(alice, &set_id);
    const Chunk a = plain_chunk("content");
    struct Case {
        std::int64_t warnings, skipped;
        const char* status;
    };
    for (const Case& c : std::vector<Case>{{0, 0, "complete"}, {2, 0, "warning"}, {1, 1, "partial"}}) {
        const std::string session =
            alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
        alice.put_chunk(session, a.id, a.body);
        const ordered_json commit =
            send_catalogue(alice, session, catalogue({manifest("a.txt", {a})}, c.warnings, c.skipped));
        const Reply reply = alice.post(SESSIONS + session + "/commit", commit);
        EXPECT_EQ(reply.json["status"], c.status) << reply.body;
        EXPECT_EQ(reply.json["warning_count"], c.warnings);
        EXPECT_EQ(reply.json["warnings"].size(), static_cast<size_t>(c.warnings));
    }
}

// Catalogues that are wrong in themselves get 422, while a well-formed one that names a chunk the
// server does not hold gets 409, as that can be cured by uploading the chunk. Either way the
// session stays "uploading", so a client can send a corrected catalogue.
TEST(ServerUpload, CatalogueIsChecked) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    const Chunk a = plain_chunk("content"), never = plain_chunk("never uploaded");
    ordered_json bad_sizes = manifest("b.txt", {a});
    // The only chunk, "content", is 7 bytes long, so a declared size of 99 cannot match the sum of
    // the chunks.
    bad_sizes["size_bytes"] = 99;
    struct Case {
        std::string text;
        int status;
        const char* what;
    };
    for (const Case& c :
         std::vector<Case>{{catalogue({manifest("../escape.txt", {a})}), 422, "dot-dot path"},
                           {catalogue({manifest("/abs.txt", {a})}), 422, "absolute path"},
                           {catalogue({manifest("a\\b.txt", {a})}), 422, "backslash"},
                           {catalogue({manifest("x.txt", {a}), manifest("x.txt", {a})}), 422, "duplicate path"},
                           {catalogue({bad_sizes}), 422, "sizes do not add up"},
                           {catalogue({manifest("n.txt", {never})}), 409, "chunk never uploaded"},
                           {"{\"files\":[", 422, "not JSON"},
                           {"[]", 422, "not an object"}}) {
        const std::string session =
            alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
        // Chunk a is uploaded before each commit, so a refusal cannot come from a missing body
        // except in the case that names the chunk never sent.
        alice.put_chunk(session, a.id, a.body);
        const Reply reply = alice.post(SESSIONS + session + "/commit", send_catalogue(alice, session, c.text));
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "uploading") << c.what;
    }
    const std::string session =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    // The dot-dot part sits in the middle of the path this time, and the error has to point at the
    // exact entry: index 0 of "files", field "relative_path".
    const Reply bad_path =
        alice.post(SESSIONS + session + "/commit", send_catalogue(alice, session, catalogue({manifest("a/../b", {})})));
    EXPECT_EQ(bad_path.json["detail"][0]["loc"], ordered_json::parse(R"(["catalogue","files",0,"relative_path"])"));
}

TEST(ServerUpload, PlanAndPartLimits) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    // The 1001 ids are well formed and all the same. Repeats are allowed in a plan, so it is the
    // number of ids as sent that is over the limit, counted before duplicates are dropped.
    EXPECT_EQ(
        alice
            .post(SESSIONS + session + "/plan", {{"content_ids", std::vector<std::string>(1001, std::string(64, 'a'))}})
            .status,
        422);
    EXPECT_EQ(alice.post(SESSIONS + session + "/plan", {{"content_ids", {"xyz"}}}).status, 422);
    EXPECT_EQ(alice.post(SESSIONS + session + "/plan", {{"content_ids", "a"}}).status, 422);
    const std::string part = "{}";
    // A body that does not match its digest gets 400, as for chunks; a malformed part number gets
    // 422.
    EXPECT_EQ(alice.put(SESSIONS + session + "/manifest/0", part, {{"X-Manifest-SHA256", sha256_hex("x")}}).status,
              400);
    EXPECT_EQ(alice.put(SESSIONS + session + "/manifest/-1", part, {{"X-Manifest-SHA256", sha256_hex(part)}}).status,
              422);
    // A leading zero is refused, so a part number can be written in only one way.
    EXPECT_EQ(alice.put(SESSIONS + session + "/manifest/01", part, {{"X-Manifest-SHA256", sha256_hex(part)}}).status,
              422);
    // One byte over the limit and sent with its correct digest, which leaves the size as the only
    // reason for the 413.
    const std::string big(server::MAX_PART_BYTES + 1, 'x');
    EXPECT_EQ(alice.put(SESSIONS + session + "/manifest/0", big, {{"X-Manifest-SHA256", sha256_hex(big)}}).status, 413);
}

TEST(ServerUpload, TooLargeChunkIsNotAQuotaError) {
    ServerSettings settings;
    settings.max_chunk_bytes = 2048;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    EXPECT_EQ(alice.get(SESSIONS + session).json["max_chunk_bytes"], 2048);
    // The limit is inclusive: 2049 bytes is refused and 2048 is accepted at the end. The second
    // size, 1048586 bytes, is far beyond the limit and must get the same kind of answer.
    for (const size_t size : {size_t{2049}, size_t{1 << 20} + 10}) {
        const Chunk big = plain_chunk(std::string(size, 'z'));
        const Reply reply = alice.put_chunk(session, big.id, big.body);
        EXPECT_EQ(reply.status, 413) << size;
        // A full quota answers 413 as well, so the word "quota" in the text is what tells the two
        // apart; it must not appear here.
        EXPECT_EQ(reply.body.find("quota"), std::string::npos) << reply.body;
        EXPECT_TRUE(reply.json["detail"].is_string()) << reply.body;
    }
    const Chunk fits = plain_chunk(std::string(2048, 'z'));
    EXPECT_EQ(alice.put_chunk(session, fits.id, fits.body).status, 200);
}

TEST(ServerUpload, QuotaFullIs413NamingTheQuota) {
    RunningServer server;
    Api alice = server.account("alice@example.com", 100);
    const std::string session = open_session(alice);
    // With a quota of 100 bytes the first chunk leaves 20 free, and the second would bring the
    // total to 160.
    const Chunk first = plain_chunk(std::string(80, 'a')), second = plain_chunk(std::string(80, 'b'));
    EXPECT_EQ(alice.put_chunk(session, first.id, first.body).status, 200);
    EXPECT_EQ(alice.put_chunk(session, first.id, first.body).status, 200);  // held already: no new bytes
    const Reply full = alice.put_chunk(session, second.id, second.body);
    EXPECT_EQ(full.status, 413);
    EXPECT_NE(full.json["detail"].get<std::string>().find("quota"), std::string::npos);
    // The refused chunk must leave no trace: it is not charged to the account, and the plan below
    // still asks for it.
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], 80);
    EXPECT_EQ(alice.post(SESSIONS + session + "/plan", {{"content_ids", {second.id}}}).json["missing"].size(), 1u);
}

TEST(ServerUpload, FailAndCancelCloseTheAttempt) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string failed = open_session(alice, &set_id);
    // An overlong message does not make the request fail; it is cut from 7000 to 6000 characters,
    // so a client can still report its failure.
    const Reply fail = alice.post(SESSIONS + failed + "/fail", {{"error_message", std::string(7000, 'e')}});
    ASSERT_EQ(fail.status, 200);
    EXPECT_EQ(fail.json["status"], "failed");
    EXPECT_EQ(fail.json["error_message"].get<std::string>().size(), 6000u);
    EXPECT_EQ(alice.post(SESSIONS + failed + "/heartbeat").status, 409);

    const std::string cancelled =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    EXPECT_EQ(alice.post(SESSIONS + cancelled + "/cancel").json["status"], "cancelled");
    // Cancelling a finished attempt answers its real status, so the caller can tell it had already ended.
    EXPECT_EQ(alice.post(SESSIONS + failed + "/cancel").json["status"], "failed");
    // The id is well formed but belongs to no session, hence 404 and not 422.
    EXPECT_EQ(alice.post(SESSIONS + "00000000-0000-4000-8000-000000000000/cancel").status, 404);

    const Reply all = alice.get("/api/v1/backups/sessions");
    EXPECT_EQ(all.json.size(), 2u);
    // Neither attempt was committed, so neither can be restored, although both appear in the
    // unfiltered list.
    EXPECT_TRUE(alice.get("/api/v1/backups/sessions", {{"restorable", "true"}}).json.empty());
    EXPECT_EQ(alice.get("/api/v1/backups/sessions", {{"limit", "1"}}).json.size(), 1u);
    // The list runs from the newest to the oldest, so skipping one entry gives the attempt that
    // was opened first.
    EXPECT_EQ(alice.get("/api/v1/backups/sessions", {{"limit", "1"}, {"offset", "1"}}).json[0]["id"], failed);
    EXPECT_EQ(alice.get("/api/v1/backups/sessions", {{"limit", "0"}}).status, 422);
}

// The lease is 60 seconds. The heartbeat at 50 moves its end from 60 to 110, so the session is
// alive at 100, past the first end, and gone at 111. The GET at 100 must not renew the lease, or
// it would last until 160 and the late upload would be accepted.
TEST(ServerUpload, LeaseExpiresWithoutActivity) {
    ServerSettings settings;
    settings.lease_seconds = 60;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    server.service->clock_offset_seconds = 50;
    ASSERT_EQ(alice.post(SESSIONS + session + "/heartbeat").status, 200);  // renews for 60 s from now
    server.service->clock_offset_seconds = 100;
    EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "uploading");
    server.service->clock_offset_seconds = 111;
    const Chunk a = plain_chunk("late");
    // The late request is refused and the session then reads "failed", not "uploading", so the
    // client has to open a new one.
    EXPECT_EQ(alice.put_chunk(session, a.id, a.body).status, 409);
    EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "failed");
    EXPECT_EQ(alice.post(SESSIONS + session + "/heartbeat").status, 409);
}

TEST(ServerUpload, ChunksOfAnInterruptedRunServeTheRetryUntilTheGracePeriodEnds) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string first = open_session(alice, &set_id);
    const Chunk a = plain_chunk("uploaded before the failure"), b = plain_chunk("uploaded before the cancel");
    // Two chunks are left behind in two ways, a by a failed run and b by a cancelled one; both
    // have to survive for the retry.
    alice.put_chunk(first, a.id, a.body);
    alice.post(SESSIONS + first + "/fail", {{"error_message", "Network lost"}});
    const std::string second =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    alice.put_chunk(second, b.id, b.body);
    alice.post(SESSIONS + second + "/cancel");

    // Day 6 lies within the grace period and day 8 beyond it. Maintenance runs at both times, so
    // the first plan shows that it spares the chunks and the second that it collects them.
    server.service->clock_offset_seconds = 6 * 86400;
    server::run_maintenance(*server.service);
    const std::string retry =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    EXPECT_TRUE(alice.post(SESSIONS + retry + "/plan", {{"content_ids", {a.id, b.id}}}).json["missing"].empty());
    // The catalogue names only a. Chunk b was in the plan, but no restore point refers to it, and
    // the commit ends the session that had planned it.
    const Reply committed =
        alice.post(SESSIONS + retry + "/commit", send_catalogue(alice, retry, catalogue({manifest("a", {a})})));
    ASSERT_EQ(committed.status, 200) << committed.body;
    // Chunk a was uploaded by the first run, so this run is credited with no bytes of its own.
    EXPECT_EQ(committed.json["uploaded_bytes"], 0);

    // Past the grace period the unused chunk b is collected; a, now part of a restore point, stays.
    server.service->clock_offset_seconds = 8 * 86400;
    server::run_maintenance(*server.service);
    const std::string later =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    // The plan on day 6 did not start a new grace period for b, otherwise it would still be held
    // now.
    EXPECT_EQ(alice.post(SESSIONS + later + "/plan", {{"content_ids", {a.id, b.id}}}).json["missing"],
              ordered_json::array({b.id}));
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], a.body.size());
}

// A plan that reports a chunk as held is a promise, because the client will not send it again. The
// chunk must therefore outlive the grace period for as long as the session that planned it is
// open.
TEST(ServerUpload, OpenSessionKeepsPlannedChunksPastTheGracePeriod) {
    ServerSettings settings;
    // The lease must outlast the 30 days skipped below; a session that expired on the way would no
    // longer protect the chunk, and its commit would be refused.
    settings.lease_seconds = 40 * 86400;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string first = open_session(alice, &set_id);
    const Chunk a = plain_chunk("kept for the open run");
    alice.put_chunk(first, a.id, a.body);
    alice.post(SESSIONS + first + "/fail");
    const std::string retry =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    ASSERT_TRUE(alice.post(SESSIONS + retry + "/plan", {{"content_ids", {a.id}}}).json["missing"].empty());
    server.service->clock_offset_seconds = 30 * 86400;
    // Had the chunk been collected here, the commit below would name a body the server no longer
    // holds and get 409.
    server::collect_garbage(*server.service);
    const Reply committed =
        alice.post(SESSIONS + retry + "/commit", send_catalogue(alice, retry, catalogue({manifest("a", {a})})));
    EXPECT_EQ(committed.status, 200) << committed.body;
}

// Chunk bodies reach the disk only with the commit's sync; a power cut before it can leave a recorded body
// empty, short or gone. Such a body counts as missing, so no catalogue can refer to it until it is sent again.
TEST(ServerUpload, BodyCutShortOnTheDiskIsPlannedAgain) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string first = open_session(alice, &set_id);
    const Chunk cut = plain_chunk("a body the power cut left short"), gone = plain_chunk("a body never written");
    const Chunk kept = plain_chunk("a body that reached the disk");
    for (const Chunk* chunk : {&cut, &gone, &kept})
        ASSERT_EQ(alice.put_chunk(first, chunk->id, chunk->body).status, 200);
    alice.post(SESSIONS + first + "/fail", {{"error_message", "Power cut"}});
    // Only the files are touched, while the server's records still list all three chunks. The plan
    // can find the damage only by looking at the files themselves: one is now 5 bytes long, the
    // other is gone.
    std::filesystem::resize_file(server.service->files.chunk_path(cut.id, cut.id), 5);
    std::filesystem::remove(server.service->files.chunk_path(gone.id, gone.id));

    const std::string retry =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    EXPECT_EQ(alice.post(SESSIONS + retry + "/plan", {{"content_ids", {cut.id, gone.id, kept.id}}}).json["missing"],
              ordered_json::array({cut.id, gone.id}));
    const std::string text = catalogue({manifest("a.txt", {cut, gone, kept})});
    // The commit checks the bodies too, so a client that ignores the plan cannot create a restore
    // point with unreadable files.
    EXPECT_EQ(alice.post(SESSIONS + retry + "/commit", send_catalogue(alice, retry, text)).status, 409);
    // A repeated PUT normally answers false for "stored". Here it has to be true: the chunk is on
    // record, but its body must be written again.
    for (const Chunk* chunk : {&cut, &gone})
        EXPECT_EQ(alice.put_chunk(retry, chunk->id, chunk->body).json["stored"], true);
    // The refused commit left the session open, so the same catalogue can be sent once more and
    // now succeeds.
    const Reply committed = alice.post(SESSIONS + retry + "/commit", send_catalogue(alice, retry, text));
    ASSERT_EQ(committed.status, 200) << committed.body;

    const Reply files = alice.get("/api/v1/files", {{"q", ""}, {"session_id", retry}});
    ASSERT_EQ(files.json.size(), 1u) << files.body;
    const std::string file_id = files.json[0]["id"].get<std::string>();
    // Reading every body back shows that the files were really rewritten in full, which the status
    // of the commit alone would not prove.
    for (const Chunk* chunk : {&cut, &gone, &kept}) {
        const Reply body = alice.get("/api/v1/files/" + file_id + "/chunks/" + chunk->id);
        EXPECT_EQ(body.status, 200);
        EXPECT_EQ(body.body, chunk->body);
    }
}

}  // namespace
}  // namespace halvane::testing
