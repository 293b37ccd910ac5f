// Retention on the server: the rule over a set's runs, its application after each commit and in the operator's
// "gc" (a child process, its clock moved through HALVANE_SERVER_TEST_CLOCK_OFFSET), the storage it frees, and the
// hold that keeps a run that a restore is reading.
#include "server/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/catalog/retention.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using server::RetainedRun;
using server::RetentionPolicy;

const std::string SESSIONS = "/api/v1/backups/sessions/";
constexpr std::int64_t DAY = 86400;

struct RuleCase {
    const char* name;
    RetentionPolicy policy;
    // Newest first: age in hours and whether the run is complete.
    std::vector<std::pair<int, bool>> runs;
    std::vector<std::string> removed;  // run names "r<position>"
};

const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> cases = {
        {"days 30, no count limit: older runs go",
         {30, 0},
         {{24, true}, {240, true}, {960, true}, {1200, true}},
         {"r2", "r3"}},
        {"days 365, versions 3: the fourth and older go although young",
         {365, 3},
         {{1, true}, {2, true}, {3, true}, {4, true}, {5, true}},
         {"r3", "r4"}},
        {"days 0 counts as 1", {0, 0}, {{12, true}, {48, true}, {72, true}}, {"r1", "r2"}},
        {"negative days count as 1", {-5, 0}, {{12, true}, {48, true}}, {"r1"}},
        {"negative versions mean no count limit", {30, -3}, {{1, true}, {2, true}, {3, true}}, {}},
        {"the only run stays however old", {30, 0}, {{24 * 400, true}}, {}},
        {"of old runs the newest complete stays", {30, 1}, {{24 * 400, true}, {24 * 500, true}}, {"r1"}},
        {"a newest incomplete run does not protect; the complete one below it does",
         {30, 0},
         {{1, false}, {24 * 40, true}, {24 * 50, true}},
         {"r2"}},
        {"an incomplete run within the count stays; the protected one stays beyond it",
         {30, 1},
         {{1, false}, {2, true}, {3, true}},
         {"r2"}},
        {"with no complete run every old one goes", {30, 0}, {{24 * 40, false}, {24 * 50, false}}, {"r0", "r1"}},
        {"a run of just under the days stays", {2, 0}, {{47, true}, {49, true}}, {"r1"}},
    };
    return cases;
}

TEST(ServerRetentionRule, RemovesWhatTheDaysAndVersionsNoLongerKeep) {
    const Instant now = utc_now();
    for (const RuleCase& test : rule_cases()) {
        std::vector<RetainedRun> runs;
        for (size_t i = 0; i < test.runs.size(); ++i)
            runs.push_back(
                {"r" + std::to_string(i), now - std::chrono::hours(test.runs[i].first), test.runs[i].second});
        EXPECT_EQ(server::runs_beyond_retention(runs, test.policy, now), test.removed) << test.name;
    }
}

// The same table through the client's retention of a local catalogue, with complete points for complete runs
// and partial ones (a skipped file) for the others: both remove the same versions.
TEST(ServerRetentionRule, AgreesWithTheClientsRetentionOfLocalPoints) {
    const std::string set_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const RuleCase& test : rule_cases()) {
        TempDir dir;
        const fs::path root = dir / "set";
        fs::create_directories(root / "snapshots");
        const Instant now = utc_now();
        std::map<std::string, std::string> run_of_point;
        for (size_t i = 0; i < test.runs.size(); ++i) {
            const auto& [hours, complete] = test.runs[i];
            const std::string name = stamp(now - std::chrono::hours(hours));
            run_of_point[name + ".json"] = "r" + std::to_string(i);
            const ordered_json point = {{"updated_at", "2026-01-01T00:00:00+00:00"},
                                        {"files", ordered_json::array()},
                                        {"directories", ordered_json::array()},
                                        {"warnings", ordered_json::array()},
                                        {"warning_count", complete ? 0 : 1},
                                        {"skipped_files", complete ? 0 : 1},
                                        {"retryable_skipped_files", 0},
                                        {"format", 2},
                                        {"job_id", set_id},
                                        {"point_id", name},
                                        {"status", complete ? "complete" : "partial"}};
            write_file(root / "snapshots" / (name + ".json"), point.dump());
        }
        prune_file_points(root, {{"id", set_id},
                                 {"retention_days", test.policy.days},
                                 {"retention_max_versions", test.policy.max_versions}});
        std::vector<std::string> removed;
        for (const auto& [file, run] : run_of_point)
            if (!fs::exists(root / "snapshots" / file)) removed.push_back(run);
        std::vector<std::string> expected = test.removed;
        std::sort(removed.begin(), removed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(removed, expected) << test.name;
    }
}

// A set of the account with the given retention; returns its id.
std::string make_set(Api& api, std::int64_t days, std::int64_t versions) {
    const Reply device =
        api.post("/api/v1/devices", {{"name", "PC"}, {"platform", "Windows 11"}, {"agent_version", "0.3.2"}});
    const Reply set = api.post("/api/v1/backup-sets", {{"device_id", device.json["id"]},
                                                       {"name", "Documents"},
                                                       {"kind", "files"},
                                                       {"source_summary", "C:\\Users\\a\\Documents"},
                                                       {"schedule", "manual"},
                                                       {"encryption_mode", "none"},
                                                       {"retention_days", days},
                                                       {"retention_max_versions", versions}});
    EXPECT_EQ(set.status, 201) << set.body;
    return set.json["id"].get<std::string>();
}

std::vector<std::string> restorable_runs(Api& api) {
    std::vector<std::string> ids;
    for (const auto& run : api.get("/api/v1/backups/sessions", {{"restorable", "true"}}).json)
        ids.push_back(run["id"].get<std::string>());
    return ids;
}

std::int64_t used_bytes(Api& api) { return api.get("/api/v1/account").json["used_bytes"].get<std::int64_t>(); }

fs::path chunk_file(RunningServer& server, const Chunk& chunk) {
    return server.service->files.chunk_path(chunk.id, sha256_hex(chunk.body));
}

// The operator's "halvane-server gc" as a child process; its exit code.
int run_gc(const fs::path& data, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"gc", "--data", data.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    platform::ChildProcess gc(HALVANE_SERVER_EXE, arguments);
    gc.close_input();
    gc.read_rest();
    return gc.wait_for(std::chrono::minutes(2)).value_or(-1000);
}

TEST(ServerRetention, KeepVersionsTwoOfFiveRunsFreesTheStorageOfTheOthers) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string set_id = make_set(alice, 3650, 2);
    // An attempt of the same set left open all along: retention never touches a run still uploading.
    const std::string open =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    const Chunk pending = plain_chunk("uploaded by the open attempt");
    ASSERT_EQ(alice.put_chunk(open, pending.id, pending.body).status, 200);

    const Chunk shared = plain_chunk(std::string(1000, 's'));
    std::vector<Chunk> own;
    std::vector<std::string> runs;
    for (int run = 0; run < 5; ++run) {
        own.push_back(plain_chunk(std::string(5000 + run, static_cast<char>('a' + run))));
        const Reply committed = backup(alice, set_id, {{"shared.txt", {shared}}, {"own.txt", {own.back()}}});
        ASSERT_EQ(committed.status, 200) << committed.body;
        runs.push_back(committed.json["id"].get<std::string>());
        EXPECT_LE(restorable_runs(alice).size(), 2u);
    }
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{runs[4], runs[3]}));
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(alice.get(SESSIONS + runs[run]).json["status"], "deleted");
        EXPECT_EQ(alice.get("/api/v1/files", {{"session_id", runs[run]}}).json.size(), 0u);
    }
    EXPECT_EQ(alice.get(SESSIONS + open).json["status"], "uploading");
    // The pruned runs' own chunks are gone from the account and from the disk; what the kept runs and the open
    // attempt hold stays.
    EXPECT_EQ(used_bytes(alice), static_cast<std::int64_t>(shared.body.size() + own[3].body.size() +
                                                           own[4].body.size() + pending.body.size()));
    ASSERT_EQ(run_gc(server.service->settings.data_dir, {"--now"}), 0);
    for (int run = 0; run < 3; ++run) EXPECT_FALSE(fs::exists(chunk_file(server, own[run]))) << run;
    for (const Chunk* kept : std::vector<const Chunk*>{&shared, &own[3], &own[4], &pending})
        EXPECT_TRUE(fs::exists(chunk_file(server, *kept))) << kept->body.substr(0, 20);
    EXPECT_EQ(alice.get(SESSIONS + open).json["status"], "uploading");

    // The open attempt still commits, and the set keeps its two newest runs.
    const Reply last = alice.post(SESSIONS + open + "/commit",
                                  send_catalogue(alice, open, catalogue({manifest("pending.txt", {pending})})));
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(restorable_runs(alice).size(), 2u);
}

TEST(ServerRetention, DaysKeepWhatTheyKeepAsTheClockMoves) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string set_id = make_set(alice, 7, 0);
    const auto run_at = [&](std::int64_t day, const std::string& text, std::int64_t skipped = 0) {
        server.service->clock_offset_seconds = day * DAY;
        const std::string session =
            alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
        const Chunk chunk = plain_chunk(text);
        alice.put_chunk(session, chunk.id, chunk.body);
        const Reply committed =
            alice.post(SESSIONS + session + "/commit",
                       send_catalogue(alice, session, catalogue({manifest(text + ".txt", {chunk})}, skipped, skipped)));
        EXPECT_EQ(committed.status, 200) << committed.body;
        return session;
    };
    const std::string day0 = run_at(0, "day 0");
    const std::string day4 = run_at(4, "day 4");
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{day4, day0}));
    // At day 10 the cutoff is day 3: the run of day 0 goes, that of day 4 stays.
    const std::string day10 = run_at(10, "day 10");
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{day10, day4}));
    // A partial run protects nothing: at day 12 the run of day 4 goes, the complete run of day 10 stays.
    const std::string day12 = run_at(12, "day 12", 1);
    EXPECT_EQ(alice.get(SESSIONS + day12).json["status"], "partial");
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{day12, day10}));
    EXPECT_EQ(used_bytes(alice), static_cast<std::int64_t>(std::string("day 12day 10").size()));

    // Without another run, the operator's gc at day 40 applies the days too (its clock moved the same way): the
    // partial run goes, the newest complete run stays however old.
    {
        EnvGuard clock("HALVANE_SERVER_TEST_CLOCK_OFFSET", std::to_string(40 * DAY));
        ASSERT_EQ(run_gc(server.service->settings.data_dir), 0);
    }
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{day10}));
    EXPECT_EQ(used_bytes(alice), static_cast<std::int64_t>(std::string("day 10").size()));
}

TEST(ServerRetention, ARunBeingRestoredIsHeldUntilItsReadsEnd) {
    RunningServer server;
    const std::int64_t hold = server.service->settings.restore_hold_seconds;
    Api alice = server.account("alice@example.com");
    const std::string set_id = make_set(alice, 3650, 1);
    std::vector<Chunk> chunks;
    for (int i = 0; i < 4; ++i) chunks.push_back(plain_chunk("part " + std::to_string(i) + std::string(3000, 'x')));
    const Reply first = backup(alice, set_id, {{"big.bin", chunks}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string restored = first.json["id"].get<std::string>();

    // The restore starts: the file's manifest and its first chunk are read.
    const std::string file_id = alice.get("/api/v1/files", {{"session_id", restored}}).json[0]["id"].get<std::string>();
    ASSERT_EQ(alice.get("/api/v1/files/" + file_id + "/manifest").status, 200);
    const auto download = [&](const Chunk& chunk) {
        return alice.get("/api/v1/files/" + file_id + "/chunks/" + chunk.id);
    };
    ASSERT_EQ(download(chunks[0]).body, chunks[0].body);

    // A new run puts the restored run beyond the count; it is held, and the restore reads on to the end,
    // moving the clock so that the restore outlasts one hold period.
    const Reply second = backup(alice, set_id, {{"new.txt", {plain_chunk("second run")}}});
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(restorable_runs(alice).size(), 2u);
    for (size_t i = 1; i < chunks.size(); ++i) {
        server.service->clock_offset_seconds += hold / 2;
        EXPECT_EQ(server::apply_all_retention(*server.service), 0);
        const Reply body = download(chunks[i]);
        ASSERT_EQ(body.status, 200) << body.body;
        EXPECT_EQ(body.body, chunks[i].body);
    }
    // The second run was never read: the third run's commit removes it at once, while the restored run stays held.
    const Reply third = backup(alice, set_id, {{"third.txt", {plain_chunk("third run")}}});
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{third.json["id"].get<std::string>(), restored}));

    // Once its reads have ended for a whole hold period, the next pass removes it and frees its chunks.
    server.service->clock_offset_seconds += hold + 1;
    EXPECT_EQ(server::apply_all_retention(*server.service), 1);
    EXPECT_EQ(restorable_runs(alice), (std::vector<std::string>{third.json["id"].get<std::string>()}));
    EXPECT_EQ(download(chunks[0]).status, 404);
    EXPECT_EQ(used_bytes(alice), static_cast<std::int64_t>(std::string("third run").size()));
    for (const Chunk& chunk : chunks) EXPECT_FALSE(fs::exists(chunk_file(server, chunk)));
}

}  // namespace
}  // namespace halvane::testing
