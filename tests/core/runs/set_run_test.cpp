// The run life cycle: a real local run keeps every book (outcome, retry state, storage name, history entry,
// summary) and tells its observer on its own thread; failures, a set removed during its run and books that
// cannot be saved are reported in the outcome; the summary sentence is pinned once.
#include "core/runs/set_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/runs/run_admission.h"
#include "core/scheduling/scheduler.h"
#include "core/shell/config.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Takes backup sets through run_set and close_unstarted_run against a real configuration in a
// temporary folder, then compares the returned RunOutcome with what was stored in the set and in
// the history. The usual path is a record from local_set, stored with config.sets().add, a run
// reserved by request_for, and then the run itself. The set has to be stored before the
// reservation, which finds it by id. No test here starts the scheduler, so the reservations are
// manual ones. The other tests call the summary, status and elevation functions directly.
class SetRunTest : public ::testing::Test {
protected:
    // The order of these members matters. They are built from top to bottom, so the folder exists
    // before APPDATA points into it, APPDATA is set before the configuration is built, and the
    // scheduler gets a set store that is already there. Destruction runs the other way round, so
    // the scheduler goes before the store it works on.
    TempDir temp;
    EnvGuard appdata{"APPDATA", (temp.path() / "appdata").string()};
    ClientConfig config;
    BackupScheduler scheduler{config.sets(), [](const std::string&) { return false; }};

    // The source folder carries the id, so sets with different ids do not share their files, while
    // the target folder is the same for all of them. The two files, one of them in a subfolder,
    // are what a complete run later counts as 2.
    ordered_json local_set(const std::string& id) {
        const fs::path source = temp.path() / ("source-" + id);
        testing::put_file(source / "a.txt", "alpha");
        testing::put_file(source / "sub" / "b.txt", "beta");
        return ordered_json{{"id", id},
                            {"name", "Local " + id},
                            {"destination", "local"},
                            {"kind", "files"},
                            {"sources", {source.string()}},
                            {"local_target", (temp.path() / "target").string()},
                            {"snapshot_mode", "off"},
                            {"encryption_mode", "none"},
                            {"schedule", "manual"}};
    }

    // The set must already be in the configuration. Each call leaves a run active in the
    // scheduler, which run_set or close_unstarted_run then has to end.
    RunRequest request_for(const std::string& id) {
        RunRequest request;
        request.set_id = id;
        request.run_id = reserve_manual_run(scheduler, id);
        request.started = utc_now();
        return request;
    }

    // Asks the configuration anew on each call, so entries added by a run that has just ended are
    // included.
    ordered_json history() const { return config.setting("history"); }
};

// The run gets a thread of its own, so that the callbacks can be checked against a thread id that
// differs from the test's.
TEST_F(SetRunTest, ALocalRunKeepsEveryBookAndTellsTheObserverOnItsThread) {
    config.sets().add(BackupSet(local_set("docs")));
    RunRequest request = request_for("docs");
    const std::string run_id = request.run_id;
    // The reservation can be read from the stored set before the run begins, under the same id
    // that the request carries.
    EXPECT_EQ(reserved_run_id(config, "docs"), run_id);

    BackupEngine engine(nullptr);
    // These vectors have no lock. The callbacks fill them on the runner thread, and the test reads
    // them after the join.
    std::vector<std::string> statuses;
    std::vector<std::thread::id> threads;
    int finished = 0;
    RunObserver observer;
    observer.status = [&](const std::string& text) {
        statuses.push_back(text);
        threads.push_back(std::this_thread::get_id());
    };
    observer.progress = [&](double) { threads.push_back(std::this_thread::get_id()); };
    // Called while run_set is still at work, so these checks see the outcome as an observer gets
    // it, not as the caller gets it later.
    observer.finished = [&](const RunOutcome& outcome) {
        ++finished;
        threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(outcome.status, "complete");
        EXPECT_FALSE(outcome.history_entry.is_null()) << "finished comes after the books";
    };

    RunOutcome outcome;
    std::thread runner([&] { outcome = run_set(config, scheduler, engine, std::move(request), observer); });
    // The id has to be taken before the join, because a joined std::thread no longer stands for
    // any thread.
    const std::thread::id runner_id = runner.get_id();
    runner.join();

    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(statuses.empty());
    for (const auto& id : threads) EXPECT_EQ(id, runner_id);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.complete());
    EXPECT_TRUE(outcome.outcome_saved);
    EXPECT_EQ(outcome.run_id, run_id);
    EXPECT_EQ(outcome.result["files"], 2);
    // The transferred size stands between the two checked parts and is left open; only the file
    // count, the skipped count and the destination are fixed here.
    EXPECT_TRUE(outcome.summary.starts_with("2 files captured; ")) << outcome.summary;
    EXPECT_TRUE(outcome.summary.ends_with(" transferred. 0 skipped files/folders. Saved at " +
                                          outcome.result["destination"].get<std::string>() + "."))
        << outcome.summary;

    // Read back from the store and not from the outcome, so that the two records can be compared
    // as a whole further down.
    const ordered_json stored = config.sets().get("docs").value().to_json();
    EXPECT_EQ(stored["retry_state"]["status"], "complete");
    EXPECT_EQ(stored["retry_state"]["run_id"], run_id);
    EXPECT_EQ(stored["last_outcome"], "complete");
    EXPECT_TRUE(stored.contains("last_success_at"));
    EXPECT_TRUE(stored.contains("local_storage_name")) << "the run's storage name stays with the set";
    EXPECT_EQ(outcome.set.to_json(), stored);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0], outcome.history_entry);
    EXPECT_EQ(history()[0]["job_id"], "docs");
    EXPECT_EQ(history()[0]["status"], "complete");
    EXPECT_TRUE(scheduler.active_runs().empty());
}

// The first two cases throw from prepare. The third returns normally after removing the set, so
// there the failure comes from the run finding no set under its id. In all three, run_set returns
// instead of throwing, with the exception in error and its sentence in run_error.
TEST_F(SetRunTest, FailuresEndTheRunWithTheirSentenceAndStillKeepTheBooks) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> prepare;
        const char* status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"preparation fails", [](std::string&) { throw std::runtime_error("The service refused the set."); }, "failed",
         "The service refused the set."},
        {"cancelled", [](std::string&) { throw BackupCancelled("Backup cancelled."); }, "cancelled",
         "Backup cancelled."},
        {"set removed during the run", [this](std::string& id) { config.sets().remove(id); }, "failed",
         SET_GONE_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The history grows by one entry per case, which keeps the ids apart: set-failed0,
        // set-cancelled1, set-failed2. The status alone would give the first and third case the
        // same id.
        const std::string id = std::string("set-") + c.status + std::to_string(history().size());
        config.sets().add(BackupSet(local_set(id)));
        RunRequest request = request_for(id);
        request.prepare = c.prepare;
        BackupEngine engine(nullptr);
        const RunOutcome outcome = run_set(config, scheduler, engine, std::move(request));

        ASSERT_TRUE(outcome.error);
        ASSERT_TRUE(outcome.run_error);
        EXPECT_EQ(outcome.run_error->message, c.message);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(outcome.result.is_null());
        EXPECT_TRUE(outcome.summary.empty());
        EXPECT_EQ(outcome.history_entry["status"], c.status) << "the history gets the run even without its set";
        EXPECT_EQ(outcome.history_entry["job_id"], id);
        // Finds nothing in the case that removed its set; the history entry checked above is then
        // the record of the run that remains.
        if (const auto stored = config.sets().get(id)) {
            EXPECT_EQ(stored->last_outcome(), c.status);
        }
        EXPECT_TRUE(scheduler.active_runs().empty());
    }
}

// A reserved run that no engine could take (the desktop client's scheduled run without one) still ends: its
// reservation closes with the failure, the retry chain follows it and the history tells it, and nothing of the
// run's preparation happens.
TEST_F(SetRunTest, ARunThatCouldNotStartClosesItsReservationWithTheFailure) {
    config.sets().add(BackupSet(local_set("docs")));
    RunRequest request = request_for("docs");
    bool prepared = false;
    // This flag has to stay false, which shows that closing the reservation does not go through
    // the request's preparation.
    request.prepare = [&](std::string&) { prepared = true; };
    int finished = 0;
    RunObserver observer;
    observer.finished = [&](const RunOutcome&) { ++finished; };
    const RunOutcome outcome = close_unstarted_run(
        config, scheduler, std::move(request),
        std::make_exception_ptr(std::runtime_error("The scheduled backup could not be started.")), observer);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(outcome.status, "failed");
    ASSERT_TRUE(outcome.run_error);
    EXPECT_EQ(outcome.run_error->message, "The scheduled backup could not be started.");
    const ordered_json stored = config.sets().get("docs").value().to_json();
    EXPECT_EQ(stored["last_outcome"], "failed");
    // Leaves open which state follows, since that depends on how the error is classified; what
    // matters here is that the run no longer counts as running.
    EXPECT_NE(stored["retry_state"]["status"], "running");
    EXPECT_EQ(stored["retry_state"]["last_error"], "The scheduled backup could not be started.");
    EXPECT_TRUE(scheduler.active_runs().empty());
    EXPECT_EQ(history()[0]["status"], "failed");
    EXPECT_EQ(history()[0]["job_id"], "docs");
    EXPECT_FALSE(fs::exists(temp.path() / "target")) << "no engine ran";
}

// Preparation does two things here: it renames the stored set and writes the new id back through
// its reference argument. Both are needed, because the run goes on with the id that prepare leaves
// behind and has to find a set under it.
TEST_F(SetRunTest, PreparationMayGiveTheSetANewIdAndTheBooksFollowIt) {
    config.sets().add(BackupSet(local_set("old-id")));
    RunRequest request = request_for("old-id");
    request.prepare = [this](std::string& id) {
        config.sets().update(id, [](BackupSet& set) { set.set_id("new-id"); });
        id = "new-id";
    };
    BackupEngine engine(nullptr);
    const RunOutcome outcome = run_set(config, scheduler, engine, std::move(request));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.set_id, "new-id");
    EXPECT_EQ(config.sets().get("new-id").value().to_json()["retry_state"]["status"], "complete");
    EXPECT_EQ(outcome.history_entry["job_id"], "new-id");
}

TEST_F(SetRunTest, BooksThatCannotBeSavedAreReportedAndTheResultStays) {
    config.sets().add(BackupSet(local_set("docs")));
    // Reserved while saving still works. After the next step it would fail, because a reservation
    // that cannot be saved is undone and throws.
    RunRequest request = request_for("docs");
    // A folder in the place of config.json: every later save fails.
    fs::remove(config.file());
    fs::create_directories(config.file() / "blocker");
    BackupEngine engine(nullptr);
    const RunOutcome outcome = run_set(config, scheduler, engine, std::move(request));
    // The backup itself succeeded, so error stays empty and the run counts as complete. The failed
    // saves have fields of their own, and history_entry is null because no entry was stored.
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.complete());
    EXPECT_FALSE(outcome.outcome_saved);
    ASSERT_TRUE(outcome.outcome_save_error);
    // This is the system's text for EISDIR, the error for writing to a path that is a folder.
    EXPECT_NE(outcome.outcome_save_error->find("Is a directory"), std::string::npos) << *outcome.outcome_save_error;
    ASSERT_TRUE(outcome.history_save_error);
    EXPECT_TRUE(outcome.history_entry.is_null());
}

TEST(RunSummary, TheSentenceOfEachKindOfResult) {
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {ordered_json{{"files", 1234}, {"uploaded_bytes", 1536}, {"skipped_files", 2}},
         "1,234 files captured; 1.5 KB transferred. 2 skipped files/folders."},
        {ordered_json{{"files", 3.9}, {"local", true}, {"destination", "E:\\Halvane Backups\\Docs"}},
         "3 files captured; 0 B transferred. 0 skipped files/folders. Saved at E:\\Halvane Backups\\Docs."},
        {ordered_json{{"local", false}, {"destination", "ignored"}},
         "0 files captured; 0 B transferred. 0 skipped files/folders."},
        {ordered_json(), "0 files captured; 0 B transferred. 0 skipped files/folders."},
    };
    for (const auto& [result, sentence] : cases) EXPECT_EQ(run_summary(result), sentence) << result.dump();
}

// An error decides the status whatever the record says, and its second argument tells cancelled
// from failed. Without an error the record's own status is taken, and a record that has none
// counts as complete.
TEST(RunStatus, ErrorsThenTheResultsStatus) {
    EXPECT_EQ(run_status(nullptr, RunError("x")), "failed");
    EXPECT_EQ(run_status(nullptr, RunError("x", true)), "cancelled");
    EXPECT_EQ(run_status(ordered_json{{"status", "partial"}}, std::nullopt), "partial");
    EXPECT_EQ(run_status(ordered_json::object(), std::nullopt), "complete");
}

TEST_F(SetRunTest, TheDatabasePasswordIsLookedUpAfterPrepareAndReachesTheExport) {
    ordered_json record = local_set("db");
    record["firebird_export"] = true;
    // Has to be in the source folder before the run, so that the engine meets a database there and
    // calls the exporter.
    testing::put_file(fs::path(record["sources"][0].get<std::string>()) / "shop.fdb", "live database");
    config.sets().add(BackupSet(record));
    std::vector<std::string> order;
    std::optional<std::string> exported_with;
    EngineOptions options;
    options.firebird_exporter = [&](const fs::path&, const BackupSet&, const std::optional<std::string>& password,
                                    OperationControl&, const BackupEngine::Status&) -> BackupEngine::DatabaseExport {
        // Kept before the throw, since the test compares it after the run. The exception costs the
        // run this one file: its message comes back as a warning in the result.
        exported_with = password;
        throw SourceReadError("no export here", false);
    };
    BackupEngine engine(nullptr, {}, {}, options);
    RunRequest request = request_for("db");
    request.prepare = [&](std::string&) { order.push_back("prepare"); };
    // Both callbacks write to the same list, so its content proves their order and also that each
    // was called exactly once.
    request.database_password = [&](const std::string& id) {
        order.push_back("password for " + id);
        return std::optional<std::string>("pw");
    };
    const RunOutcome outcome = run_set(config, scheduler, engine, std::move(request));
    EXPECT_EQ(order, (std::vector<std::string>{"prepare", "password for db"}));
    EXPECT_EQ(exported_with, std::optional<std::string>("pw"));
    EXPECT_EQ(outcome.result["warnings"], ordered_json::array({"Skipped shop.fdb: no export here"}));
}

// The period is stored with the set when the notice is taken, so a second call for the same period
// gets false and the next day's gets true. The set is read again after the first call because the
// copy in first does not have the stored period.
TEST_F(SetRunTest, TheElevationNoticeIsTakenOncePerPeriod) {
    ordered_json record = local_set("image");
    record["snapshot_mode"] = "required";
    config.sets().add(BackupSet(record));
    const BackupSet first = *config.sets().get("image");
    EXPECT_TRUE(take_elevation_notice(config, first, "2027-01-04"));
    const BackupSet noticed = *config.sets().get("image");
    EXPECT_EQ(noticed.elevation_notice_period(), "2027-01-04");
    EXPECT_FALSE(take_elevation_notice(config, noticed, "2027-01-04"));
    EXPECT_TRUE(take_elevation_notice(config, noticed, "2027-01-05"));

    // A files set with open-file protection short of "required" never needs elevation.
    record["snapshot_mode"] = "auto";
    EXPECT_FALSE(needs_elevation(BackupSet(record)));
    // With "required" it needs it exactly when this process is not an administrator.
    record["snapshot_mode"] = "required";
    EXPECT_EQ(needs_elevation(BackupSet(record)), !platform::is_admin());
}

}  // namespace
}  // namespace halvane
