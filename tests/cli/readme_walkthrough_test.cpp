// The README's two walk-throughs, in the order a reader follows them: first "Back up to a local drive", then
// "Self-hosted cloud", each step the command the README gives, run by the real halvane-cli against the real
// reference server. Signing in halfway must not cost the local set made before it anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "platform/platform.h"
#include "support/reference_server.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string EMAIL = "you@example.com";
const std::string SET_PASSWORD = "a long encryption password";

class ReadmeWalkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        if (ServerProcess::program().empty()) GTEST_SKIP() << "the reference server is not built";
        if (!secret_service_available()) {
            if (std::getenv("HALVANE_REQUIRE_SECRET_SERVICE")) FAIL() << "no Secret Service on this bus";
            GTEST_SKIP() << "no Secret Service on this session bus";
        }
        // ~/Documents of the walk-throughs.
        put_file(documents / "notes.txt", "notes\n");
        put_file(documents / "Projects" / "2024" / "plan.txt", "plan\n");
        put_file(documents / "Projects" / "2024" / "figures.bin", "figures \x01\x02\xff");
        put_file(documents / "Projects" / "old.txt", "old\n");
    }

    void TearDown() override {
        if (!fs::exists(sandbox.config_file())) return;
        try {
            platform::credential_delete(keyring, "access_token");
            for (const auto& set : sandbox.config().value("jobs", ordered_json::array()))
                platform::credential_delete(keyring, "encryption:" + set.value("id", ""));
        } catch (const std::exception&) {
        }
    }

    std::unique_ptr<CliProcess> start(std::vector<std::string> arguments, const std::string& input = "") {
        arguments.insert(arguments.end(), {"--keyring-service", keyring});
        const std::string stem = sandbox.path("cli-" + std::to_string(++_children)).string();
        write_file(stem + ".in", input);
        return std::make_unique<CliProcess>(arguments, sandbox.environment(), stem + ".out", stem + ".err",
                                            stem + ".in");
    }
    Outcome cli(const std::vector<std::string>& arguments, const std::string& input = "") {
        return start(arguments, input)->outcome(120s);
    }
    // A step that must end with exit code 0.
    Outcome step(const std::vector<std::string>& arguments, const std::string& input = "") {
        Outcome outcome = cli(arguments, input);
        EXPECT_EQ(outcome.code, 0) << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "") << "\n"
                                   << outcome.out << outcome.err;
        return outcome;
    }

    // "Back up to a local drive", steps 2 to 4 and 6 (step 5's scheduler in its own test).
    void local_walkthrough() {
        const Outcome made = step({"set", "create", "Documents", "--source", documents.string(), "--target",
                                   backup_drive.string(), "--days", "mon,wed,fri", "--time", "21:30"});
        EXPECT_NE(made.out.find((backup_drive / "Halvane Backups" / "Documents-").string()), std::string::npos)
            << made.out;
        // Without a snapshot helper on Linux, open-file protection "auto" reports a warning, not a failure.
        const Outcome ran = step({"run", "Documents"});
        EXPECT_NE(ran.out.find("Snapshot unavailable"), std::string::npos) << ran.out;
        EXPECT_NE(step({"list"}).out.find("Documents"), std::string::npos);
        local_reading_steps("Recovered");
    }

    // Step 6 of the local walk-through, restoring into ~/<restored> and ~/<restored>-2.
    void local_reading_steps(const std::string& restored) {
        const Outcome points = step({"points", "Documents"});
        EXPECT_NE(points.out.find("point:"), std::string::npos) << points.out;
        EXPECT_NE(step({"browse", "Documents", "latest"}).out.find("Projects/"), std::string::npos);
        EXPECT_NE(step({"browse", "Documents", "latest", "Projects/2024"}).out.find("plan.txt"), std::string::npos);
        step({"verify", "Documents", "latest"});
        step({"restore", "Documents", "latest", (home / restored).string()});
        EXPECT_EQ(tree_of(home / restored), tree_of(documents));
        step({"restore", "Documents", "latest", (home / (restored + "-2")).string(), "Projects/2024", "notes.txt"});
        auto expected = tree_of(documents);
        expected.erase("Projects/old.txt");
        EXPECT_EQ(tree_of(home / (restored + "-2")), expected);
    }

    CliSandbox sandbox;
    fs::path home = sandbox.path("home");
    fs::path documents = home / "Documents";
    fs::path backup_drive = sandbox.backups();
    std::string keyring = "Halvane Backup walkthrough test " + uuid4();

private:
    int _children = 0;
};

TEST_F(ReadmeWalkthrough, TheLocalThenTheCloudWalkthroughWorkStepByStep) {
    local_walkthrough();

    // "Self-hosted cloud". Step 2: the server with a data folder; step 3: a user.
    ServerProcess server(home / "halvane-data");
    server.add_user(EMAIL, ACCOUNT_PASSWORD);
    // Step 4: sign in, and the account.
    step({"login", "--server", server.origin, EMAIL}, ACCOUNT_PASSWORD + "\n");
    EXPECT_NE(step({"account"}).out.find(EMAIL), std::string::npos);
    // Step 5: a cloud set, encrypted by default.
    step({"cloud", "set", "create", "Offsite", "--source", documents.string(), "--days", "mon,wed,fri", "--time",
          "21:30"},
         SET_PASSWORD + "\n");
    // Step 6: back it up; a second run over unchanged files uploads nothing.
    step({"run", "Offsite"});
    const Outcome again = step({"--json", "run", "Offsite"});
    EXPECT_EQ(json_of(again)["result"].value("uploaded_bytes", -1), 0) << again.out;
    // Step 7: the restore points and a look inside.
    const Outcome runs = step({"--json", "cloud", "runs"});
    const ordered_json listed = json_of(runs).value("runs", ordered_json::array());
    ASSERT_EQ(listed.size(), 2u) << runs.out;
    const Outcome restorable = step({"--json", "cloud", "runs", "--restorable", "--set", "Offsite"});
    EXPECT_EQ(json_of(restorable).value("runs", ordered_json::array()).size(), 2u);
    EXPECT_NE(step({"cloud", "browse", "latest", "--set", "Offsite"}).out.find("Projects/"), std::string::npos);
    EXPECT_NE(step({"cloud", "browse", "latest", "Projects/2024", "--set", "Offsite"}).out.find("plan.txt"),
              std::string::npos);
    // Step 8: restore everything, then some of it, each into a new folder.
    step({"cloud", "restore", "latest", (home / "Recovered-offsite").string(), "--set", "Offsite"},
         SET_PASSWORD + "\n");
    EXPECT_EQ(tree_of(home / "Recovered-offsite"), tree_of(documents));
    step({"cloud", "restore", "latest", (home / "Recovered-offsite-2").string(), "Projects/2024", "notes.txt", "--set",
          "Offsite"},
         SET_PASSWORD + "\n");
    auto some = tree_of(documents);
    some.erase("Projects/old.txt");
    EXPECT_EQ(tree_of(home / "Recovered-offsite-2"), some);
    // Step 9: delete a restore point; the other stays.
    step({"cloud", "delete", listed.back().value("id", ""), "--yes"});
    const Outcome left = step({"--json", "cloud", "runs", "--restorable", "--set", "Offsite"});
    EXPECT_EQ(json_of(left).value("runs", ordered_json::array()).size(), 1u);

    // The local set of the first walk-through, now owned by the signed-in account, still backs up and restores.
    put_file(documents / "notes.txt", "notes, edited after signing in\n");
    step({"run", "Documents"});
    local_reading_steps("Recovered-after-sign-in");
}

// The fault that the walk-throughs in this order ran into: a local set made before "login" has no owner, its
// backup folder's marker says so, and signing in gives the set an owner; its runs must go on.
TEST_F(ReadmeWalkthrough, ALocalSetMadeBeforeSigningInRunsAfterIt) {
    step({"set", "create", "Documents", "--source", documents.string(), "--target", backup_drive.string(), "--manual",
          "--open-files", "off"});
    step({"run", "Documents"});
    ServerProcess server(home / "halvane-data");
    server.add_user(EMAIL, ACCOUNT_PASSWORD);
    step({"login", "--server", server.origin, EMAIL}, ACCOUNT_PASSWORD + "\n");
    const ordered_json set = sandbox.config()["jobs"][0];
    EXPECT_EQ(set["owner_id"], sandbox.config()["account_id"]);

    put_file(documents / "added.txt", "added after signing in\n");
    const Outcome after = cli({"--json", "run", "Documents"});
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(json_of(after).value("status", ""), "complete");
    const fs::path marker = sandbox.set_folder(set) / "halvane-set.json";
    EXPECT_EQ(*parse_json(read_file(marker)),
              ordered_json({{"job_id", set["id"]}, {"owner_id", sandbox.config()["account_id"]}}));
    const Outcome points = step({"--json", "points", "Documents"});
    const ordered_json listing = json_of(points);
    int full = 0;
    for (const auto& point : listing["points"]) full += point["kind"] == "snapshot" ? 1 : 0;
    EXPECT_EQ(full, 2) << points.out;
    step({"verify", "Documents", "latest"});
    step({"restore", "Documents", "latest", (home / "Recovered").string()});
    EXPECT_EQ(tree_of(home / "Recovered"), tree_of(documents));
}

// Step 5 of the local walk-through: the scheduler keeps the configuration, so a run beside it is refused with
// exit code 4, and Ctrl-C stops it.
TEST_F(ReadmeWalkthrough, TheSchedulerHoldsTheConfigurationUntilCtrlC) {
    step({"set", "create", "Documents", "--source", documents.string(), "--target", backup_drive.string(), "--days",
          "mon,wed,fri", "--time", "21:30"});
    auto scheduler = start({"scheduler"});
    ASSERT_TRUE(eventually([&] { return scheduler->err().find("Scheduler running") != std::string::npos; }))
        << scheduler->err();
    EXPECT_EQ(cli({"run", "Documents"}).code, 4);
    EXPECT_EQ(cli({"list"}).code, 0);
    scheduler->send(SIGINT);
    EXPECT_EQ(scheduler->wait(), 0) << scheduler->err();
    EXPECT_NE(cli({"run", "Documents"}).code, 4);
}

}  // namespace
}  // namespace halvane::testing
