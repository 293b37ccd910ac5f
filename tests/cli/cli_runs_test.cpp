// halvane-cli run: a real backup of a real tree, its books in config.json (retry state, outcome, history), the
// exit codes of complete, partial, failed and cancelled runs, and a catalogue that stays usable after Ctrl-C.
#include <gtest/gtest.h>

#include "cli/cli_harness.h"

namespace halvane::testing {
namespace {

// Counts the regular files in a tree that another process may be changing at the same time. The
// error_code forms are used throughout, so a file that vanishes ends the count early instead of
// throwing. A root that does not exist yet counts as 0. The caller can therefore poll this while a
// backup is running and treat the result as a lower bound.
std::size_t files_below(const std::filesystem::path& root) {
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) return 0;
    std::size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error)) ++count;
    return count;
}

// Finds a set's stored record by its id in a freshly read configuration. If it is missing, the
// test is marked as failed and a null value comes back. ADD_FAILURE is used because the ASSERT
// macros cannot return from a function that has a result.
ordered_json job_of(const CliSandbox& box, const ordered_json& record) {
    // Held in a local variable because the loop refers to elements inside it; a temporary would be
    // gone before the first pass.
    const ordered_json config = box.config();
    for (const auto& job : config["jobs"])
        if (job["id"] == record["id"]) return job;
    ADD_FAILURE() << "set not stored";
    return {};
}

// Returns the ids of one kind in the order of the listing. The size of the result also tells how
// many points of that kind there are.
std::vector<std::string> point_ids(const ordered_json& listing, const std::string& kind) {
    std::vector<std::string> ids;
    for (const auto& point : listing["points"])
        if (point["kind"] == kind) ids.push_back(point["id"]);
    return ids;
}

TEST(CliRun, BackupThenPointsVerifyAndRestoreGiveTheSourceBack) {
    CliSandbox box;
    write_small_tree(box.source());
    const ordered_json record = box.create_set("Docs");

    // The --json option is accepted after the command, as here, and in front of it, as in the
    // later calls.
    const Outcome run = box.run({"run", "Docs", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const ordered_json report = json_of(run);
    EXPECT_EQ(report["status"], "complete");
    EXPECT_EQ(report["job_id"], record["id"]);
    // The three files are a.txt, sub/b.txt and sub/deep/c.bin. The empty folder is backed up too
    // but does not count as a file.
    EXPECT_EQ(report["result"]["files"], 3);
    EXPECT_EQ(report["result"]["local"], true);
    EXPECT_TRUE(report["error"].is_null());
    EXPECT_EQ(report["retry_state"]["status"], "complete");
    // Not a terminal: progress comes as plain lines on standard error, standard output holds only the JSON.
    EXPECT_NE(run.err.find("Backing up Docs\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("100%  "), std::string::npos) << run.err;

    // The books of a manual run.
    const ordered_json config = box.config();
    const ordered_json job = job_of(box, record);
    EXPECT_EQ(job["retry_state"]["origin"], "manual");
    // The same run id in the report and in the stored retry state ties the printed result to the
    // books.
    EXPECT_EQ(job["retry_state"]["run_id"], report["run_id"]);
    EXPECT_EQ(job["last_outcome"], "complete");
    EXPECT_TRUE(job["last_success_at"].is_string());
    ASSERT_EQ(config["history"].size(), 1u);
    const ordered_json& entry = config["history"][0];
    EXPECT_EQ(entry["job_id"], record["id"]);
    EXPECT_EQ(entry["operation"], "backup");
    EXPECT_EQ(entry["status"], "complete");
    EXPECT_EQ(entry["files"], 3);
    EXPECT_EQ(json_of(box.run({"--json", "list"}))["sets"][0]["protection"]["label"],
              "Last backup protected successfully");

    // The set's folder by path, and by the set's name.
    const std::string folder = box.set_folder(record).string();
    const ordered_json listing = json_of(box.run({"--json", "points", folder}));
    EXPECT_EQ(listing["folder"], folder);
    EXPECT_EQ(listing["job_id"], record["id"]);
    // One run gives two entries: a snapshot point and the "current" mirror.
    const auto full = point_ids(listing, "snapshot");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(point_ids(listing, "current").size(), 1u);
    const Outcome text = box.run({"points", "Docs"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find(full[0]), std::string::npos) << text.out;

    // Verify names the folder and the exact point, while the restore below uses the set's name and
    // "latest". Both ways have to lead to the same backup.
    const Outcome verify = box.run({"--json", "verify", folder, full[0]});
    ASSERT_EQ(verify.code, 0) << verify.err;
    EXPECT_EQ(json_of(verify)["status"], "complete");
    EXPECT_EQ(json_of(verify)["result"]["files"], 3);
    EXPECT_EQ(json_of(verify)["result"]["verified"], true);

    const auto destination = box.restores() / "all";
    const Outcome restore = box.run({"restore", "Docs", "latest", destination.string()});
    ASSERT_EQ(restore.code, 0) << restore.err;
    EXPECT_NE(restore.out.find("3 files recovered to "), std::string::npos) << restore.out;
    // tree_of() maps file paths to contents, so an empty folder does not show up in it and needs
    // the separate check that follows.
    EXPECT_EQ(tree_of(destination), tree_of(box.source()));
    EXPECT_TRUE(std::filesystem::is_directory(destination / "empty"));
}

// Three sets are prepared so that one run only warns, one leaves a file out and one cannot write
// at all. Each is run twice, once for the text and once for the JSON report, and both must agree
// on the exit code.
TEST(CliRun, ExitCodesTellHealthyPartialAndFailedRunsApart) {
    CliSandbox box;
    write_small_tree(box.source());
    // With open-file protection on and no snapshot helper, the run warns but protects everything.
    box.create_set("Warned", {"--manual", "--open-files", "auto"});
    // This set has a source of its own, so the database file added below does not turn the
    // "Warned" set's run into a partial one.
    const auto partial_source = box.path("partial-source");
    write_small_tree(partial_source);
    // A database file is never copied live: the run goes on without it and is partial.
    put_file(partial_source / "books.fdb", "not a real database");
    ASSERT_EQ(box.run({"set", "create", "Partial", "-s", partial_source.string(), "-t", box.backups().string(),
                       "--manual", "--open-files", "off"})
                  .code,
              0);
    // A plain file stands where the backup folder should be. Creating the set is still accepted
    // with code 0, and the problem only appears when the set runs.
    const auto target_file = box.path("not-a-folder");
    put_file(target_file, "x");
    ASSERT_EQ(
        box.run({"set", "create", "Broken", "-s", box.source().string(), "-t", target_file.string(), "--manual"}).code,
        0);

    struct Case {
        const char* set;
        int code;
        const char* status;
        const char* in_output;  // on stdout for results, on stderr for failures
    };
    // The warning ends with 0 because everything was protected, the partial run with 3 because
    // books.fdb was left out, and the failure with 1.
    for (const Case& c : {Case{"Warned", 0, "warning", "Snapshot unavailable"},
                          Case{"Partial", 3, "partial", "books.fdb"}, Case{"Broken", 1, "failed", "Backup failed: "}}) {
        SCOPED_TRACE(c.set);
        const Outcome text = box.run({"run", c.set});
        EXPECT_EQ(text.code, c.code) << text.err;
        EXPECT_NE((c.code == 1 ? text.err : text.out).find(c.in_output), std::string::npos) << text.out << text.err;
        const Outcome json = box.run({"--json", "run", c.set});
        EXPECT_EQ(json.code, c.code);
        const ordered_json report = json_of(json);
        EXPECT_EQ(report["status"], c.status);
        // A failed run has an error text and no result; the other two have a result and no error
        // text.
        EXPECT_EQ(report["result"].is_null(), c.code == 1);
        EXPECT_EQ(report["error"].is_string(), c.code == 1);
        // History is kept newest first, so entry 0 belongs to the JSON run that has just ended.
        EXPECT_EQ(box.config()["history"][0]["status"], c.status);
        if (c.code == 1) {
            EXPECT_EQ(box.config()["history"][0]["detail"], report["error"]);
        }
    }

    const ordered_json config = box.config();
    // Three sets with two runs each make 6 entries; failed runs are recorded like the others.
    EXPECT_EQ(config["history"].size(), 6u);
    for (const auto& job : config["jobs"]) {
        SCOPED_TRACE(job["name"].dump());
        // A state left at "running" would mean that a run ended without closing its books.
        EXPECT_NE(job["retry_state"]["status"], "running");
        // Only the healthy run counts as protected.
        EXPECT_EQ(job.contains("last_success_at"), job["name"] == "Warned");
    }
}

TEST(CliRun, RunsThatCannotStartReserveNothing) {
    CliSandbox box;
    // The file is written by hand with a cloud set and no account, which gives the second case
    // below a set that exists but cannot start.
    box.write_config({{"jobs", {{{"id", "c1"}, {"name", "Cloud"}, {"destination", "cloud"}, {"sources", {"/x"}}}}}});
    const std::string before = read_file(box.config_file());

    const Outcome unknown = box.run({"run", "Nope"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("No backup set is named \"Nope\""), std::string::npos) << unknown.err;

    // Without a sign-in a cloud set fails before anything is reserved.
    const Outcome cloud = box.run({"run", "c1"});
    EXPECT_EQ(cloud.code, 1) << cloud.err;
    // Comparing the whole text shows that neither attempt added a retry state, an outcome or a
    // history entry.
    EXPECT_EQ(read_file(box.config_file()), before);
}

// A first complete run leaves a good point. A second, much larger one is interrupted once it is
// known to be copying, and the checks then cover the exit code, the books, the old point and a
// further run.
TEST(CliRun, CtrlCCancelsAtASafePointAndTheCatalogueStaysUsable) {
    CliSandbox box;
    write_small_tree(box.source());
    const ordered_json record = box.create_set("Docs");
    ASSERT_EQ(box.run({"run", "Docs"}).code, 0);
    const auto mirror = box.set_folder(record) / "current";
    // The mirror already holds files from the first run, so the wait below has to count from here
    // and not from zero. With 3 files present, it ends at the 24th.
    const std::size_t before = files_below(mirror);

    // Enough files that the run is still capturing when the signal arrives.
    write_many_files(box.source(), 600, 8192);
    // start() returns while the process is still working, unlike run(), which gives back a
    // finished outcome.
    auto run = box.start({"run", "Docs"});
    // More than 20 new files prove that copying is under way, and with 600 written there is still
    // work left for the signal to interrupt.
    ASSERT_TRUE(eventually([&] { return files_below(mirror) > before + 20; })) << run->err();

    // One run at a time in the session.
    const Outcome second = box.run({"run", "Docs"});
    // This attempt has to come before the signal, while the first process still holds the session.
    // Code 4 stands for a session that is already taken.
    EXPECT_EQ(second.code, 4);
    EXPECT_NE(second.err.find("already running in this session"), std::string::npos) << second.err;

    run->send(SIGINT);
    const Outcome cancelled = run->outcome();
    // 130 is the usual shell value for a process ended by Ctrl-C: 128 plus 2, the number of
    // SIGINT.
    ASSERT_EQ(cancelled.code, 130) << cancelled.err;
    EXPECT_NE(cancelled.err.find("Backup cancelled: "), std::string::npos) << cancelled.err;

    const ordered_json config = box.config();
    EXPECT_EQ(config["history"][0]["status"], "cancelled");
    EXPECT_EQ(job_of(box, record)["retry_state"]["status"], "cancelled");
    EXPECT_EQ(job_of(box, record)["last_outcome"], "cancelled");

    // The earlier point is intact, no half point appeared, and the next run completes.
    const ordered_json listing = json_of(box.run({"--json", "points", "Docs"}));
    EXPECT_EQ(point_ids(listing, "snapshot").size(), 1u);
    EXPECT_TRUE(listing["warnings"].empty());
    EXPECT_EQ(box.run({"verify", "Docs", "latest"}).code, 0);
    // Completing now shows that the cancelled run gave up the session and that the files it left
    // in the mirror do not disturb the next one.
    const Outcome again = box.run({"-q", "run", "Docs"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "") << "quiet means no progress";
    const auto destination = box.restores() / "after-cancel";
    ASSERT_EQ(box.run({"-q", "restore", "Docs", "latest", destination.string()}).code, 0);
    // The source now includes the 600 extra files, so this also shows that the repeated run caught
    // up on what the cancelled one missed.
    EXPECT_EQ(tree_of(destination), tree_of(box.source()));
}

}  // namespace
}  // namespace halvane::testing
