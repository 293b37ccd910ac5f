// History entries as the history page and the CLI read them back from config.json, the report text of local
// and cloud runs, and several runs finishing at once.
#include "core/shell/history.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane {
namespace {

using halvane::testing::EnvGuard;
using halvane::testing::read_file;
using halvane::testing::TempDir;

// The microseconds and the explicit +00:00 offset are there so that started_at can be compared as
// text: lost precision or a changed offset would show.
const Instant STARTED = *parse_iso("2026-03-01T08:05:09.123456+00:00");

class HistoryTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard appdata{"APPDATA", dir.path().string()};
    ClientConfig config;

    ordered_json job = {
        {"id", "6d2f7c1e-0b7a-4f43-9d1e-5a0c8f1b2e33"},
        {"owner_id", "account-1"},
        {"name", "Documents"},
        {"destination", "local"},
    };

    // Reads the file on disk and not the config in memory, so an entry that record_history added
    // but did not save would be missed here and fail the test.
    ordered_json stored_history() { return parse_json(read_file(config.file())).value()["history"]; }
};

// ordered_json keeps insertion order, so this list also pins the order in which the keys are
// written.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(HistoryTest, WritesEveryFieldInOrderAndSaves) {
    // Several fields here are decoys. logical_bytes (9000) differs from uploaded_bytes (4096),
    // which shows which one becomes transferred_bytes, and the result's destination path differs
    // from the set's "local", which is the one the entry keeps.
    const ordered_json result = {{"status", "warning"},   {"files", 12},        {"uploaded_bytes", 4096},
                                 {"logical_bytes", 9000}, {"local", true},      {"destination", "D:/x/current"},
                                 {"warnings", {"one"}},   {"warning_count", 1}, {"skipped_files", 0}};
    // Taken before the call, as the lower bound for completed_at, whose exact value cannot be
    // known.
    const Instant before = utc_now();
    const ordered_json entry = record_history(config, BackupSet(job), result, std::nullopt, STARTED);

    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"id", "owner_id", "job_id", "job_name", "destination", "operation", "status",
                                        "started_at", "completed_at", "files", "transferred_bytes", "detail"}));
    EXPECT_TRUE(is_canonical_uuid(entry["id"].get<std::string>()));
    EXPECT_EQ(entry["owner_id"], "account-1");
    EXPECT_EQ(entry["job_id"], job["id"]);
    EXPECT_EQ(entry["job_name"], "Documents");
    EXPECT_EQ(entry["destination"], "local");
    EXPECT_EQ(entry["operation"], "backup");
    EXPECT_EQ(entry["status"], "warning");
    EXPECT_EQ(entry["started_at"], "2026-03-01T08:05:09.123456+00:00");
    const std::string completed = entry["completed_at"].get<std::string>();
    EXPECT_TRUE(completed.ends_with("+00:00"));
    EXPECT_GE(parse_iso(completed).value(), before);
    EXPECT_EQ(entry["files"], 12);
    EXPECT_EQ(entry["transferred_bytes"], 4096);
    // The first line is built from files, skipped_files and warning_count, and the warnings follow
    // one to a line. The result also has a destination, so this shows that warnings take
    // precedence over the path.
    EXPECT_EQ(entry["detail"], "12 files captured; 0 skipped files/folders; 1 warnings.\none");

    const ordered_json stored = stored_history();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], entry);
}

TEST_F(HistoryTest, StatusAndDetailFollowTheOutcome) {
    struct Case {
        const char* name;
        ordered_json result;
        std::exception_ptr error;
        const char* status;
        const char* detail;
    };
    // Without an error the status comes from the result, or is "complete" if the result has none.
    // With one, BackupCancelled gives "cancelled" and the other exceptions give "failed". The
    // "partial" case has no warnings, message or destination, so its detail is just the
    // capitalised status; the two skipped files do not appear.
    const std::vector<Case> cases = {
        {"cancelled", nullptr, std::make_exception_ptr(BackupCancelled("Backup cancelled by the user.")), "cancelled",
         "Backup cancelled by the user."},
        {"failed", nullptr, std::make_exception_ptr(std::runtime_error("The backup disk is full.")), "failed",
         "The backup disk is full."},
        {"os error", nullptr, std::make_exception_ptr(OsError::from_errno(13, std::filesystem::path("/x"))), "failed",
         "[Errno 13] Permission denied: '/x'"},
        {"no result", nullptr, nullptr, "complete", "Backup completed successfully."},
        {"result without status", {{"files", 3}}, nullptr, "complete", "Backup completed successfully."},
        {"partial", {{"status", "partial"}, {"skipped_files", 2}}, nullptr, "partial", "Partial"},
    };
    for (const Case& c : cases) {
        const ordered_json entry = record_history(config, BackupSet(job), c.result, c.error, STARTED);
        EXPECT_EQ(entry["status"], c.status) << c.name;
        EXPECT_EQ(entry["detail"], c.detail) << c.name;
        // value() throws on JSON that is not an object, so the null results need the is_object()
        // check and count as 0 files.
        EXPECT_EQ(entry["files"], c.result.is_object() ? c.result.value("files", 0) : 0) << c.name;
        EXPECT_EQ(entry["transferred_bytes"], 0) << c.name;
    }
    // The cases share one config, so each pass adds an entry and none replaces an earlier one.
    EXPECT_EQ(stored_history().size(), cases.size());
}

TEST_F(HistoryTest, DefaultsForASparseSetAndOtherOperations) {
    // The set has nothing but an id, so owner, name and destination must come from defaults. The
    // last argument replaces the operation, which is "backup" when left out.
    const ordered_json entry =
        record_history(config, BackupSet(ordered_json{{"id", "set-2"}}), nullptr,
                       RunError("Scheduled backup waiting for its encryption password."), STARTED, "verify");
    EXPECT_EQ(entry["owner_id"], nullptr);
    EXPECT_EQ(entry["job_name"], "Backup set");
    EXPECT_EQ(entry["destination"], "cloud");
    EXPECT_EQ(entry["operation"], "verify");
    EXPECT_EQ(entry["status"], "failed");
}

TEST_F(HistoryTest, ErrorDetailIsCutTo6000Characters) {
    std::string message;
    for (int i = 0; i < 7000; ++i) message += "\u00e9";  // two bytes each: the cut counts characters
    const ordered_json entry = record_history(config, BackupSet(job), nullptr, RunError(message), STARTED);
    const std::string detail = entry["detail"].get<std::string>();
    EXPECT_EQ(code_points(detail), 6000u);
    // The message is 14000 bytes long. Its first 6000 characters take 12000 bytes; a cut at 6000
    // bytes would have left only 3000 characters.
    EXPECT_EQ(detail, message.substr(0, 12000));
}

TEST_F(HistoryTest, KeepsThe250NewestEntriesNewestFirst) {
    ordered_json old = ordered_json::array();
    // Exactly 250 entries, so the history is full and one more run must push one out. The new
    // entry takes index 0 and old-N moves to index N+1.
    for (int i = 0; i < 250; ++i) old.push_back({{"id", "old-" + std::to_string(i)}});
    config.put("history", old);
    const ordered_json entry = record_history(config, BackupSet(job), nullptr, std::nullopt, STARTED);

    const ordered_json stored = stored_history();
    ASSERT_EQ(stored.size(), 250u);
    EXPECT_EQ(stored[0]["id"], entry["id"]);
    EXPECT_EQ(stored[1]["id"], "old-0");
    EXPECT_EQ(stored[249]["id"], "old-248");  // the oldest, old-249, was dropped
}

TEST_F(HistoryTest, ReplacesAHistoryThatIsNotAList) {
    // A string where the list belongs must not make the run's record fail; the value gives way to
    // a new list with the one entry.
    config.put("history", "damaged");
    record_history(config, BackupSet(job), nullptr, std::nullopt, STARTED);
    EXPECT_EQ(stored_history().size(), 1u);
}

TEST_F(HistoryTest, ConcurrentRunsLoseNoEntry) {
    // 8 threads with 25 runs each make 200 entries. The total must stay at or below the limit of
    // 250, or entries would be dropped by design and the count below would fail.
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before the locals go.
        workers.emplace_back([&, t] {
            // Each thread renames its own copy, so job is only read by the workers and the entries
            // can later be counted by name.
            ordered_json own = job;
            own["name"] = "Set " + std::to_string(t);
            for (int i = 0; i < per_thread; ++i)
                record_history(config, BackupSet(own), {{"files", i}}, nullptr, STARTED);
        });
    }
    // Meanwhile another thread adds and removes sets and saves, as the scheduler and the set editor do.
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            config.sets().add(BackupSet(ordered_json{{"id", std::to_string(i)}}));
            // Each pass removes the set that the pass before it added, so the list of sets keeps
            // changing while entries are written.
            if (i > 0) config.sets().remove(std::to_string(i - 1));
            config.save();
        }
    });
    for (auto& worker : workers) worker.join();
    other.join();

    const ordered_json stored = stored_history();
    ASSERT_EQ(stored.size(), static_cast<size_t>(threads * per_thread));
    std::set<std::string> ids;
    std::map<std::string, int> per_set;
    for (const auto& entry : stored) {
        ids.insert(entry["id"].get<std::string>());
        ++per_set[entry["job_name"].get<std::string>()];
    }
    // Equal sizes mean that no id occurs twice.
    EXPECT_EQ(ids.size(), stored.size());
    // operator[] yields 0 for a missing name, so a thread whose entries were all lost fails here
    // as well.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(per_set["Set " + std::to_string(t)], per_thread);
}

TEST(ReportDetail, TextsOfLocalResultsAndCloudRunRecords) {
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back("w" + std::to_string(i));
    struct Case {
        const char* name;
        ordered_json result;
        std::string expected;
    };
    // Together the cases fix the precedence: a non-empty warnings list, then an error message,
    // then the destination, then the status. warning_count wins over the length of the list (1,000
    // with one warning listed), and without it the list is counted, as in the first case.
    const std::vector<Case> cases = {
        {"local with warnings",
         {{"status", "partial"}, {"files", 5}, {"warnings", {"a.txt: locked", "b.txt: gone"}}, {"skipped_files", 2}},
         "5 files captured; 2 skipped files/folders; 2 warnings.\na.txt: locked\nb.txt: gone"},
        {"more warnings than kept",
         {{"files", 1}, {"warnings", hundred}, {"warning_count", 140}},
         "1 files captured; 0 skipped files/folders; 140 warnings.\n" + join(hundred, "\n") +
             "\nOnly the first 100 warnings are shown."},
        {"cloud record counts total_files",
         {{"id", "s1"}, {"status", "warning"}, {"total_files", 7}, {"warnings", {"x"}}, {"warning_count", 1}},
         "7 files captured; 0 skipped files/folders; 1 warnings.\nx"},
        {"counts grouped in threes",
         {{"files", 12388}, {"skipped_files", 1024}, {"warnings", {"y"}}, {"warning_count", 1000}},
         "12,388 files captured; 1,024 skipped files/folders; 1,000 warnings.\ny\nOnly the first 100 warnings are "
         "shown."},
        {"error message",
         {{"status", "failed"}, {"error_message", "Upload session expired."}},
         "Upload session expired."},
        {"local destination",
         {{"status", "complete"}, {"destination", "/backups/Docs/current"}},
         "/backups/Docs/current"},
        {"empty warnings fall through",
         {{"warnings", ordered_json::array()}, {"status", "complete"}},
         "Backup completed successfully."},
        {"cloud complete",
         {{"id", "s2"}, {"status", "complete"}, {"total_files", 3}},
         "Backup completed successfully."},
        {"status capitalised", {{"status", "cANCELLED"}}, "Cancelled"},
        {"empty status", {{"status", ""}}, "Unknown"},
        {"no record", nullptr, "Backup completed successfully."},
    };
    for (const Case& c : cases) EXPECT_EQ(report_detail(c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace halvane
