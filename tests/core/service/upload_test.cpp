// Upload sessions against a scripted server: opening, planning batches, chunk uploads from a real capture
// cache, the catalogue in parts with its limits, the commit and its confirmation, the lease thread, failing
// and cancelling.
#include "core/service/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/capture/capture.h"
#include "support/service_fixture.h"
#include "util/hashing.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using testing::detail_body;
using testing::Reply;
using testing::Seen;

// The id s-1 has to agree with the id in the scripted opening answers, because the tests address
// the same session by this path afterwards.
const std::string SESSION = "/api/v1/backups/sessions/s-1";

// Adds the answers an upload needs to succeed to the client and server of the base fixture. A test
// that wants another outcome scripts the same path again and counts on the newer list taking over
// from the one set here.
class UploadTest : public testing::ServiceTest {
protected:
    // The base set-up has to run first: it creates the configuration with the server's address and
    // the client that the tests call.
    void SetUp() override {
        ServiceTest::SetUp();
        // Version 3 gets start_session past its protocol check; an answer with version 2, or with
        // none, is refused before a session is opened.
        server.script("GET", "/api/v1/account", {Reply{200, R"({"id":"acc","backup_protocol_version":3})"}});
        server.script("POST", SESSION + "/commit",
                      {Reply{200, R"({"id":"s-1","status":"complete","files":1,"uploaded_bytes":5})"}});
        // Parts are numbered below this prefix, so one handler answers for catalogues of any
        // length, from 3 parts to 256.
        server.handle("PUT", SESSION + "/manifest/", [](const Seen&) { return Reply{200}; });
    }

    // Manifests whose encoded catalogue (with an empty report) is exactly `size` bytes.
    static std::vector<ordered_json> files_of_size(std::size_t size, std::size_t count) {
        // The files first get short names, the bare catalogue is measured, and the missing bytes
        // are spread over the names as padding. Each 'p' encodes to one byte, so the size can be
        // hit exactly. The caller must pass a count above zero and a size no smaller than the bare
        // catalogue.
        std::vector<ordered_json> files;
        for (std::size_t i = 0; i < count; ++i)
            files.push_back({{"relative_path", "f" + std::to_string(i)}, {"size_bytes", 1}});
        const std::size_t base = encoded(files).size();
        EXPECT_LE(base, size);
        const std::size_t pad = size - base;
        // The division's remainder goes to the first files, one byte each. With pad 10 and count
        // 4, the names grow by 3, 3, 2 and 2 bytes, which adds up to 10 again.
        for (std::size_t i = 0; i < count; ++i)
            files[i]["relative_path"] = files[i]["relative_path"].get<std::string>() +
                                        std::string(pad / count + (i < pad % count ? 1 : 0), 'p');
        // Checking the result costs another full encoding, so catalogues of 10,000,000 bytes and
        // more, such as those at the 128 MiB limit, skip it.
        if (size < 10000000) {
            EXPECT_EQ(encoded(files).size(), size);
        }
        return files;
    }

    // Joins the pieces that encode_catalogue hands to its sink into one string. The default total
    // and report equal what the test of sending in parts passes to finalize, so the result can be
    // compared with the bytes received.
    static std::string encoded(const std::vector<ordered_json>& files, long long total = 0,
                               const ordered_json& report = ordered_json::object()) {
        std::string out;
        encode_catalogue(files, total, report, [&](std::string_view piece) { out.append(piece); });
        return out;
    }

    // Lease refreshes recorded so far. The lease thread adds to this number while a test is
    // running, so two calls may give different results.
    std::size_t heartbeats() { return server.count("POST", SESSION + "/heartbeat"); }
};

TEST_F(UploadTest, CatalogueEncodingKeepsOrderAndUtf8) {
    const std::vector<ordered_json> files{
        {{"relative_path", "Fotos/Straße.jpg"}, {"size_bytes", 3}, {"chunks", ordered_json::array()}},
        {{"relative_path", "b"}, {"size_bytes", 2}}};
    // The keys stand in another order than the encoder writes them, and "other" is not part of the
    // catalogue. The expected text therefore shows a fixed order of fields and the extra key left
    // out.
    const ordered_json report{{"skipped_files", 1},
                              {"warnings", {"Skipped x"}},
                              {"retryable_skipped_files", 0},
                              {"warning_count", 1},
                              {"other", true}};
    EXPECT_EQ(encoded(files, 5, report),
              "{\"files\":[{\"relative_path\":\"Fotos/Stra\xc3\x9f"
              "e.jpg\",\"size_bytes\":3,\"chunks\":[]},"
              "{\"relative_path\":\"b\",\"size_bytes\":2}],\"total_bytes\":5,\"warnings\":[\"Skipped x\"],"
              "\"warning_count\":1,\"skipped_files\":1,\"retryable_skipped_files\":0}");
    // The byte 0xff cannot occur in UTF-8, so such a path makes the encoder throw instead of
    // writing a changed name into the catalogue.
    const std::vector<ordered_json> bad{{{"relative_path", std::string("\xff")}}};
    EXPECT_THROW(encoded(bad), ValueError);
}

TEST_F(UploadTest, StartRefusesAnOldServerBeforeOpening) {
    // A missing version counts as too old, just like version 2.
    for (const char* account : {R"({"id":"acc"})", R"({"id":"acc","backup_protocol_version":2})"}) {
        server.script("GET", "/api/v1/account", {Reply{200, account}});
        try {
            api->start_session("set-1");
            FAIL() << "no error";
        } catch (const ApiError& error) {
            EXPECT_EQ(std::string(error.what()), PROTOCOL_UPDATE_MESSAGE);
        }
    }
    // The account check precedes the opening request, so a refused server is not left with an open
    // session.
    EXPECT_EQ(server.count("POST", "/api/v1/backups/sessions"), 0u);
}

TEST_F(UploadTest, StartOpensTheSessionWithoutALeaseWhenNoneIsOffered) {
    // The opening request takes its device id from the configuration, which is why the body below
    // contains dev-1.
    config->put("device_id", "dev-1");
    server.script("POST", "/api/v1/backups/sessions", {Reply{200, R"({"id":"s-1","lease_seconds":0})"}});
    const ordered_json session = api->start_session("set-1");
    EXPECT_EQ(session["id"], "s-1");
    EXPECT_FALSE(api->lease_running());
    // Comparing the raw text, not parsed JSON, also pins the order of the keys.
    EXPECT_EQ(server.seen("POST", "/api/v1/backups/sessions").at(0).body,
              R"({"device_id":"dev-1","backup_set_id":"set-1","heartbeat_capable":true})");

    // Opening is sent once, even to a busy server.
    server.script("POST", "/api/v1/backups/sessions", {Reply{503}});
    EXPECT_THROW(api->start_session("set-1"), ApiError);
    // One request comes from the successful opening and one from the 503. A retry would have made
    // it three.
    EXPECT_EQ(server.count("POST", "/api/v1/backups/sessions"), 2u);
}

TEST_F(UploadTest, PlanningGoesInBatchesOfAThousand) {
    std::vector<std::string> ids;
    // Hashes give ids of the real form with varied first characters, so the handler below can pick
    // out a subset by the leading '0'.
    for (int i = 0; i < 2500; ++i) ids.push_back(sha256_hex(std::to_string(i)));
    // The answer depends on the ids in each request, so a fixed list of replies would not do:
    // every batch gets its own share of missing ids back.
    server.handle("POST", SESSION + "/plan", [](const Seen& seen) {
        const ordered_json batch = parse_json(seen.body).value().at("content_ids");
        // Every id of the batch whose first character is '0' is missing.
        ordered_json missing = ordered_json::array();
        for (const auto& id : batch)
            if (id.get<std::string>()[0] == '0') missing.push_back(id);
        return Reply{200, ordered_json{{"missing", missing}}.dump()};
    });
    const auto missing = api->plan_chunks("s-1", ids);
    const auto plans = server.seen("POST", SESSION + "/plan");
    // This has to be fatal if it fails, since the comparisons below are meaningless for any other
    // number of requests.
    ASSERT_EQ(plans.size(), 3u);
    std::vector<std::string> sent;
    std::vector<std::size_t> sizes;
    for (const auto& plan : plans) {
        const auto batch = parse_json(plan.body).value().at("content_ids").get<std::vector<std::string>>();
        sizes.push_back(batch.size());
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    // 2500 ids make two full batches and a remainder of 500.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(sent, ids) << "in the given order";
    std::size_t expected = 0;
    for (const auto& id : ids)
        if (id[0] == '0') {
            ++expected;
            EXPECT_TRUE(missing.contains(id));
        }
    // The result joins the missing ids of all three answers. Each expected id was looked up above,
    // so equal sizes also rule out extra ones.
    EXPECT_EQ(missing.size(), expected);

    EXPECT_TRUE(api->plan_chunks("s-1", {}).empty());
    EXPECT_EQ(server.count("POST", SESSION + "/plan"), 3u) << "nothing to plan, nothing sent";
}

TEST_F(UploadTest, ChunksGoStraightFromTheCaptureCache) {
    const auto source = dir / "source.bin";
    std::string content;
    // The bytes repeat after 256 positions, and 1000 is no multiple of that. Chunk 1 starts with
    // 7000 mod 256 = 88 where chunk 0 starts with 0, so sending the wrong chunk would show in the
    // body.
    for (int i = 0; i < 2500; ++i) content.push_back(static_cast<char>(i * 7));
    testing::write_file(source, content);
    std::array<unsigned char, CHUNK_KEY_BYTES> bytes{};
    bytes.fill(9);
    // Both passes use the same source; key and salt are given together or not at all.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        const std::optional<ChunkKey> key = encrypted ? std::optional<ChunkKey>(ChunkKey(bytes)) : std::nullopt;
        const std::optional<std::string> salt = encrypted ? std::optional<std::string>("salt") : std::nullopt;
        FileCapture capture = capture_file(source, "source.bin",
                                           {.key = key, .salt = salt, .chunk_size = 1000, .cache_folder = dir.path()});
        // The content id names the chunk in the upload path, so the reply can be scripted only
        // after the capture has produced it.
        const std::string id = capture.manifest()["chunks"][1]["content_id"];
        server.script("PUT", SESSION + "/chunks/" + id, {Reply{200, R"({"stored":true})"}});
        const ordered_json answer = api->upload_cached_chunk("s-1", capture, 1, encrypted);
        EXPECT_EQ(answer["stored"], true);

        // The expected body is read back from the capture cache at the recorded offset, so the
        // test compares with the bytes as stored, encrypted or not, and does not have to encrypt
        // anything itself.
        const auto [offset, length] = capture.offsets()[1];
        std::string expected(length, '\0');
        ASSERT_EQ(capture.cache().read_at(offset, expected.data(), length), length);
        // This takes the first upload on the path, so the encrypted pass relies on having a
        // content id different from the plain pass.
        const Seen put = server.seen("PUT", SESSION + "/chunks/" + id).at(0);
        EXPECT_EQ(put.body, expected);
        // An encrypted chunk is 32 bytes longer than its 1000 bytes of content.
        EXPECT_EQ(put.body.size(), encrypted ? 1032u : 1000u);
        // The checksum covers the bytes as sent, after encryption, not the original content.
        EXPECT_EQ(put.header("X-Cipher-SHA256"), sha256_hex(expected));
        EXPECT_EQ(put.header("X-Vessa-Encrypted"), encrypted ? "true" : "false");
        EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    }
}

// The capture promises more than its cache holds, so the upload must stop before it sends a
// truncated chunk.
TEST_F(UploadTest, ShortCacheStopsTheUpload) {
    auto cache = std::make_unique<platform::AnonymousFile>(dir.path(), "halvane-capture-");
    cache->write("abc", 3);
    // The manifest and the offset entry both claim 10 bytes, while only 3 were written to the
    // cache.
    ordered_json manifest{{"chunks", {{{"content_id", std::string(64, 'a')}, {"index", 0}, {"size", 10}}}}};
    FileCapture capture(manifest, std::move(cache), {{0, 10}});
    try {
        api->upload_cached_chunk("s-1", capture, 0, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), CAPTURE_INCOMPLETE_MESSAGE);
    }
    // The cache is read and its length checked before any request goes out.
    EXPECT_TRUE(server.seen().empty());
}

// A catalogue larger than one part is cut at fixed byte positions, regardless of where a file
// entry ends. Each part carries its own checksum, and the commit describes the whole.
TEST_F(UploadTest, CatalogueIsSentInParts) {
    const auto files = files_of_size(1300000, 40);
    const std::string catalogue = encoded(files);
    OperationControl control;
    auto bound = api->with_control(control);
    const ordered_json answer = bound->finalize("s-1", files, 0, ordered_json::object());
    EXPECT_EQ(answer["status"], "complete");
    EXPECT_EQ(control.phase(), PHASE_FINALIZING);

    std::vector<std::size_t> sizes;
    std::string joined;
    // Looking for a fourth part as well makes one part too many show up in the sizes below.
    for (int n = 0; n < 4; ++n) {
        const auto parts = server.seen("PUT", SESSION + "/manifest/" + std::to_string(n));
        if (parts.empty()) break;
        ASSERT_EQ(parts.size(), 1u);
        sizes.push_back(parts[0].body.size());
        EXPECT_EQ(parts[0].header("X-Manifest-SHA256"), sha256_hex(parts[0].body));
        EXPECT_EQ(parts[0].header("Content-Type"), "application/octet-stream");
        joined += parts[0].body;
    }
    // Two parts of 524288 bytes make 1048576, which leaves 251424 of the 1300000 bytes for the
    // last one.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{524288, 524288, 251424}));
    EXPECT_EQ(joined, catalogue);
    const ordered_json commit = parse_json(server.seen("POST", SESSION + "/commit").at(0).body).value();
    // The size and checksum here belong to the joined catalogue, so they can reveal a missing or
    // exchanged part that is intact in itself.
    EXPECT_EQ(commit, (ordered_json{{"part_count", 3}, {"size_bytes", 1300000}, {"sha256", sha256_hex(catalogue)}}));
    EXPECT_EQ(commit.begin().key(), "part_count");
}

TEST_F(UploadTest, CatalogueLimits) {
    // Exactly 128 MiB is accepted, one byte more is refused before anything is sent.
    server.keep_bodies(false);
    // 128 MiB are 256 parts of 524288 bytes, numbered 0 to 255. That is why part 255 must exist
    // below and part 256 must not. With 64 files, each path is close to 2 MiB long.
    const auto at_limit = files_of_size(MAX_CATALOGUE_BYTES, 64);
    EXPECT_EQ(api->finalize("s-1", at_limit, 0, {})["status"], "complete");
    EXPECT_EQ(server.count("PUT", SESSION + "/manifest/255"), 1u);
    EXPECT_EQ(server.count("PUT", SESSION + "/manifest/256"), 0u);

    const auto over = files_of_size(MAX_CATALOGUE_BYTES + 1, 64);
    // The server still holds the requests of the accepted catalogue, so a refusal is shown by an
    // unchanged total, not by an empty list.
    const auto before = server.seen().size();
    try {
        api->finalize("s-1", over, 0, {});
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), CATALOGUE_TOO_LARGE_MESSAGE);
    }
    EXPECT_EQ(server.seen().size(), before);

    // The number of files has a limit of its own with its own message, separate from the size in
    // bytes.
    std::vector<ordered_json> many(MAX_CATALOGUE_FILES + 1, ordered_json{{"relative_path", "a"}});
    try {
        api->finalize("s-1", many, 0, {});
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), TOO_MANY_FILES_MESSAGE);
    }
    EXPECT_EQ(server.seen().size(), before);
}

TEST_F(UploadTest, CancelledRunSendsNoCatalogue) {
    OperationControl control;
    // The bound client is made before the cancel; it still notices, because it works with the same
    // control object.
    auto bound = api->with_control(control);
    control.cancel();
    EXPECT_THROW(bound->finalize("s-1", {{{"relative_path", "a"}}}, 0, {}), BackupCancelled);
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(UploadTest, LostCommitAnswerIsConfirmedByPolling) {
    // Each case is a commit whose outcome the client cannot take from the answer. It then asks for
    // the session's state and returns that instead of the commit's answer.
    struct Case {
        const char* name;
        Reply commit;
        std::vector<double> waits;  // retries of the commit itself, then the polls' waits
    };
    // A dropped connection and a 423 are retried after 1 and 2 seconds before polling starts. A
    // 500 goes straight to polling, so no wait is recorded for it.
    const std::vector<Case> cases{
        {"answer dropped on the way", Reply{200, "{}", "application/json", {}, true}, {1, 2}},
        {"server error", Reply{500, detail_body("db timeout")}, {}},
        {"locked", Reply{423}, {1, 2}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The fixture lives through all cases, so waits left over from the previous one would be
        // counted again.
        waits.clear();
        server.script("POST", SESSION + "/commit", {item.commit});
        server.script("GET", SESSION, {Reply{200, R"({"id":"s-1","status":"complete","files":1,"uploaded_bytes":5})"}});
        const ordered_json answer = api->finalize("s-1", {}, 0, {});
        EXPECT_EQ(answer["status"], "complete");
        EXPECT_EQ(answer["uploaded_bytes"], 5);
        EXPECT_EQ(recorded_waits(), item.waits) << "the first poll follows at once";
    }
}

TEST_F(UploadTest, PollingWaitsWhileUploadingAndGivesUpOtherwise) {
    // A 500 on the commit is not retried, so the waits recorded in this test all come from
    // polling.
    server.script("POST", SESSION + "/commit", {Reply{500}});
    server.script("GET", SESSION,
                  {Reply{200, R"({"status":"uploading"})"}, Reply{200, R"({"status":"uploading"})"},
                   Reply{200, R"({"status":"partial","files":2})"}});
    EXPECT_EQ(api->finalize("s-1", {}, 0, {})["status"], "partial");
    // Three polls have two waits of 3 seconds between them. The status "partial" ends the polling
    // just as "complete" does.
    EXPECT_EQ(recorded_waits(), (std::vector<double>{3, 3}));

    struct Case {
        const char* name;
        std::vector<Reply> polls;
        std::size_t expected_polls;
    };
    // Polling gives up on a failed session, on an error of the poll itself, or after 20 polls
    // without a final status.
    const std::vector<Case> cases{
        {"failed", {Reply{200, R"({"status":"failed"})"}}, 1},
        {"polling error", {Reply{200, R"({"status":"uploading"})"}, Reply{404}}, 2},
        {"never final", {Reply{200, R"({"status":"uploading"})"}}, 20},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        waits.clear();
        server.script("GET", SESSION, item.polls);
        // The server keeps counting across the cases, so each one measures its own difference.
        const std::size_t before = server.count("GET", SESSION);
        try {
            api->finalize("s-1", {}, 0, {});
            FAIL() << "no error";
        } catch (const ApiError& error) {
            // In the second case the last poll fails with 404, yet the caller gets the 500 that
            // started the polling.
            EXPECT_EQ(error.status_code, 500) << "the commit's own error";
        }
        EXPECT_EQ(server.count("GET", SESSION) - before, item.expected_polls);
        // The first poll is sent without waiting, so 20 polls have 19 waits.
        EXPECT_EQ(recorded_waits().size(), item.expected_polls - 1);
    }
}

// A 409 is a definite answer: the client neither repeats the commit nor asks whether it went
// through, and passes the server's reason on with a reference to the request.
TEST_F(UploadTest, CommitConflictIsNotPolled) {
    server.script("POST", SESSION + "/commit", {Reply{409, detail_body("Catalogue checksum mismatch")}});
    try {
        api->finalize("s-1", {}, 0, {});
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.status_code, 409);
        EXPECT_EQ(std::string(error.what()),
                  "Catalogue checksum mismatch\n\nReference: HTTP 409 · POST /api/v1/backups/sessions/s-1/commit");
    }
    EXPECT_EQ(server.count("GET", SESSION), 0u);
    EXPECT_EQ(server.count("POST", SESSION + "/commit"), 1u);
}

// A quarter of the lease is held between 5 and 60 seconds: 600 / 4 = 150 is lowered to 60, and 10
// / 4 = 2.5 is raised to 5.
TEST_F(UploadTest, LeaseIntervalIsAQuarterWithinBounds) {
    EXPECT_EQ(lease_interval(120), 30s);
    EXPECT_EQ(lease_interval(600), 60s);
    EXPECT_EQ(lease_interval(10), 5s);
    // 23.9 / 4 = 5.975 is cut to whole seconds, not rounded up to 6.
    EXPECT_EQ(lease_interval(23.9), 5s);
    EXPECT_EQ(lease_interval(100), 25s);
    EXPECT_EQ(lease_interval(0.5), 5s);
}

TEST_F(UploadTest, LeaseThreadRefreshesUntilStopped) {
    server.script("POST", "/api/v1/backups/sessions", {Reply{200, R"({"id":"s-1","lease_seconds":120})"}});
    server.script("POST", SESSION + "/heartbeat", {Reply{200, ""}});
    // Without the override, a lease of 120 seconds would be refreshed after 30 seconds, far too
    // slow for a test.
    api->lease_interval_override = 30ms;
    OperationControl control;
    auto bound = api->with_control(control);
    bound->start_session("set-1");
    EXPECT_TRUE(bound->lease_running());
    EXPECT_FALSE(api->lease_running()) << "the lease belongs to the copy that opened the session";

    // Its own thread, named for process lists.
    bool named = false;
    // The new thread may not have its name yet, so the search is repeated for about two seconds at
    // most.
    for (int i = 0; i < 200 && !named; ++i) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // Linux keeps at most 15 characters of a thread's name, so a longer constant has to be
            // cut before it can match.
            if (name == std::string(LEASE_THREAD_NAME).substr(0, 15)) named = true;
        }
        if (!named) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(named);

    // A cancelled run does not stop the lease: its requests ignore the control.
    control.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (heartbeats() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(heartbeats(), 3u);

    bound->cancel_session("s-1");
    EXPECT_FALSE(bound->lease_running());
    // A heartbeat already under way may still arrive after the stop. The pause lets it be recorded
    // before the count is taken; the 200 ms that follow would hold several more at an interval of
    // 30 ms.
    std::this_thread::sleep_for(100ms);
    const auto after_stop = heartbeats();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heartbeats(), after_stop);
}

TEST_F(UploadTest, LeaseRefusedEndsTheThreadAndFailuresDoNot) {
    server.script("POST", "/api/v1/backups/sessions", {Reply{200, R"({"id":"s-1","lease_seconds":60})"}});
    api->lease_interval_override = 20ms;

    // The closing 200 would keep answering a thread that ignored the 410, so any further heartbeat
    // would raise the count above 4.
    server.script("POST", SESSION + "/heartbeat", {Reply{500}, Reply{500}, Reply{500}, Reply{410}, Reply{200}});
    api->start_session("set-1");
    // At 20 ms per heartbeat this leaves time for far more than four.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(heartbeats(), 4u) << "three failures are only logged; the 410 ends the lease";
    // Stopping is allowed after the thread has already ended on its own.
    api->stop_lease();
}

TEST_F(UploadTest, FinalizeStopsTheLeaseOnEveryWayOut) {
    server.script("POST", "/api/v1/backups/sessions", {Reply{200, R"({"id":"s-1","lease_seconds":60})"}});
    server.script("POST", SESSION + "/heartbeat", {Reply{200, ""}});
    // With an hour between heartbeats, the lease thread is still waiting when finalize has to stop
    // it.
    api->lease_interval_override = 1h;
    api->start_session("set-1");
    EXPECT_TRUE(api->lease_running());
    // The file limit makes finalize throw before it sends the catalogue, which is the early way
    // out. The second half of the test takes the successful one, on a lease started anew by the
    // same client.
    std::vector<ordered_json> many(MAX_CATALOGUE_FILES + 1, ordered_json::object());
    EXPECT_THROW(api->finalize("s-1", many, 0, {}), ApiError);
    EXPECT_FALSE(api->lease_running());

    api->start_session("set-1");
    api->finalize("s-1", {}, 0, {});
    EXPECT_FALSE(api->lease_running());
}

TEST_F(UploadTest, FailReportsTheCutTextAndNeverRaises) {
    server.script("POST", SESSION + "/fail", {Reply{500}});
    OperationControl control;
    auto bound = api->with_control(control);
    control.cancel();
    // The text has 6010 characters and is cut to 6000, so all of the x and just 10 of the 20 y
    // remain.
    EXPECT_NO_THROW(bound->fail("s-1", std::string(5990, 'x') + std::string(20, 'y')));
    const auto fails = server.seen("POST", SESSION + "/fail");
    ASSERT_EQ(fails.size(), 1u) << "sent once, despite the cancel and the server error";
    EXPECT_EQ(parse_json(fails[0].body).value(),
              (ordered_json{{"error_message", std::string(5990, 'x') + std::string(10, 'y')}}));

    // The changed address applies to the client's next request, and a connection that cannot be
    // made must not throw either.
    config->put("server_url", "http://127.0.0.1:1");
    EXPECT_NO_THROW(bound->fail("s-1", "boom"));
}

TEST_F(UploadTest, CancelOfAMissingSessionIsReportedAsFailed) {
    // A 404 on the cancel makes the client report the attempt through the fail route, with the
    // user's cancellation as its message.
    server.script("POST", SESSION + "/cancel", {Reply{404, detail_body("Not found")}});
    server.script("POST", SESSION + "/fail", {Reply{200}});
    api->cancel_session("s-1");
    EXPECT_EQ(parse_json(server.seen("POST", SESSION + "/fail").at(0).body).value()["error_message"],
              CANCELLED_BY_USER);

    server.script("POST", SESSION + "/cancel", {Reply{409}});
    EXPECT_NO_THROW(api->cancel_session("s-1"));
    // The 409 is swallowed without a report, so the count stays at the one from the 404 before.
    EXPECT_EQ(server.count("POST", SESSION + "/fail"), 1u);
}

// Unlike cancel_session, which swallows such errors, this call hands the server's answer back and
// lets a refusal reach the caller.
TEST_F(UploadTest, CancelServerAttemptReturnsTheAnswerAndRaises) {
    server.script("POST", SESSION + "/cancel", {Reply{200, R"({"id":"s-1","status":"cancelled"})"}});
    EXPECT_EQ(api->cancel_server_attempt("s-1")["status"], "cancelled");
    server.script("POST", SESSION + "/cancel", {Reply{403, detail_body("Not yours")}});
    EXPECT_THROW(api->cancel_server_attempt("s-1"), ApiError);
}

}  // namespace
}  // namespace halvane
