// halvane-cli scheduler: one scheduler per session, a due set run with the scheduler's books, and a stop that
// cancels the running backup and still writes its outcome.
#include <gtest/gtest.h>

#include "cli/cli_harness.h"

namespace halvane::testing {
namespace {

// Tells whether a finished run has been written to the configuration. It is polled while the
// scheduler is working, so a missing file, text that does not parse and a missing history key all
// count as "not yet" rather than as an error. The tests use it to find the moment when a scheduler
// may be stopped, and they read the books only after the process has ended.
bool has_history(const CliSandbox& box) {
    std::error_code error;
    if (!std::filesystem::exists(box.config_file(), error)) return false;
    const auto config = parse_json(read_file(box.config_file()));
    return config && config->contains("history") && !(*config)["history"].empty();
}

TEST(CliScheduler, TheSecondSchedulerRefusesAndTheFirstStopsOnCtrlC) {
    CliSandbox box;
    auto first = box.start({"scheduler"});
    // The second process may start only after this message. Before it, either of the two could be
    // the first to take the lock.
    ASSERT_TRUE(eventually([&] { return first->err().find("Scheduler running") != std::string::npos; }))
        << first->err();

    const Outcome second = box.run({"scheduler"});
    EXPECT_EQ(second.code, 4);
    EXPECT_NE(second.err.find("Only one copy schedules backups at a time."), std::string::npos) << second.err;
    // wait() with a time limit returns false while the process is still alive, so being refused a
    // place must not disturb the holder.
    EXPECT_FALSE(first->wait(100ms)) << "the first scheduler must keep running";

    first->send(SIGINT);
    // Stopping is the normal end of a scheduler and gives 0, unlike a single run, which ends with
    // 130 on the same signal.
    ASSERT_EQ(first->wait(), 0) << first->err();
    EXPECT_NE(first->err().find("Scheduler stopped."), std::string::npos);

    // The lock went with the process.
    auto third = box.start({"scheduler"});
    ASSERT_TRUE(eventually([&] { return third->err().find("Scheduler running") != std::string::npos; }))
        << third->err();
    // SIGTERM leads to the same orderly end as Ctrl-C.
    third->send(SIGTERM);
    EXPECT_EQ(third->wait(), 0);
}

TEST(CliScheduler, ADueSetRunsWithTheSchedulersBooks) {
    CliSandbox box;
    write_small_tree(box.source());
    // Every day at midnight: today's slot is always due.
    const ordered_json record = box.create_set("Nightly", {"--time", "00:00"});
    // The short interval makes the scheduler look for due sets often, so the test does not wait
    // long. It also gives it several chances to run the slot twice, which the history check rules
    // out.
    auto scheduler = box.start({"--json", "scheduler", "--interval", "0.2"});
    ASSERT_TRUE(eventually([&] { return has_history(box); })) << scheduler->err();
    scheduler->send(SIGINT);
    ASSERT_EQ(scheduler->wait(), 0) << scheduler->err();

    const ordered_json config = box.config();
    ASSERT_EQ(config["history"].size(), 1u) << "the slot runs once";
    EXPECT_EQ(config["history"][0]["status"], "complete");
    const ordered_json& job = config["jobs"][0];
    EXPECT_EQ(job["retry_state"]["origin"], "scheduled");
    EXPECT_EQ(job["retry_state"]["status"], "complete");
    // The stored period marks the slot as used, next to the outcome of the run.
    EXPECT_TRUE(job["last_schedule_period"].is_string());
    EXPECT_TRUE(job["last_success_at"].is_string());

    // Standard output holds one JSON line per finished run: the history entry.
    const std::string out = scheduler->out();
    // Takes the text up to the first line break. Without one, find() gives npos and substr()
    // returns the whole output.
    const auto line = parse_json(out.substr(0, out.find('\n')));
    ASSERT_TRUE(line.has_value()) << out;
    EXPECT_EQ((*line)["id"], config["history"][0]["id"]);
    EXPECT_NE(scheduler->err().find("Backup complete: Nightly"), std::string::npos) << scheduler->err();
    EXPECT_FALSE(box.run({"points", "Nightly"}).out.empty());
    (void)record;
}

TEST(CliScheduler, StoppingCancelsTheRunningBackupAndRecordsIt) {
    CliSandbox box;
    // The tree is large so that the backup is still copying when the signal arrives.
    write_many_files(box.source(), 600, 8192);
    const ordered_json record = box.create_set("Big", {"--time", "00:00"});
    const auto mirror = box.set_folder(record) / "current";
    auto scheduler = box.start({"scheduler", "--interval", "0.2"});
    // The batch-0 folder in the mirror shows that copying has begun; stopping earlier might find
    // no backup to cancel.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return std::filesystem::exists(mirror / "batch-0", error);
    })) << scheduler->err();

    scheduler->send(SIGTERM);
    // The scheduler exits with 0 although its backup was cancelled. The configuration is read only
    // after this wait, when the outcome has been written.
    ASSERT_EQ(scheduler->wait(), 0) << scheduler->err();
    EXPECT_NE(scheduler->err().find("Backup cancelled: Big"), std::string::npos) << scheduler->err();
    const ordered_json config = box.config();
    ASSERT_EQ(config["history"].size(), 1u);
    EXPECT_EQ(config["history"][0]["status"], "cancelled");
    EXPECT_EQ(config["jobs"][0]["retry_state"]["status"], "cancelled");
}

}  // namespace
}  // namespace halvane::testing
