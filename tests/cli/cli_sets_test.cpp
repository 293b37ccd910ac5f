// halvane-cli set create and list against a real config.json: the stored record, the editor's rules with their
// messages, ownership, and the session lock that keeps it from writing under a running client.
#include <gtest/gtest.h>

#include "cli/cli_harness.h"

namespace halvane::testing {
namespace {

// Creates sets through the command line and compares what is printed, listed and stored in
// config.json. Each test has its own sandbox, so its config starts absent or holds just what
// write_config put there beforehand. Refused commands are checked for their exit code and message,
// and the rule test also for an unchanged file. The last test keeps a scheduler running beside the
// other commands, so that two processes compete for one session lock.
TEST(CliSets, CreateStoresTheEditorsRecordAndListShowsIt) {
    CliSandbox box;
    const ordered_json record = box.create_set("Q3/Reports", {"--days", "Sunday,mon", "--time", " 02:30 ", "--retries",
                                                              "5", "--keep-days", "90", "--open-files", "off"});

    EXPECT_EQ(record["destination"], "local");
    EXPECT_EQ(record["kind"], "files");
    // "Sunday,mon" is reduced to short lower-case names in week order, and the blanks around the
    // time are dropped.
    EXPECT_EQ(record["schedule"], "days:mon,sun:02:30");
    EXPECT_EQ(record["sources"], ordered_json::array({box.source().string()}));
    EXPECT_EQ(record["local_target"], box.backups().string());
    EXPECT_EQ(record["encryption_mode"], "none");
    EXPECT_EQ(record["retry_max_attempts"], 5);
    EXPECT_EQ(record["retention_days"], 90);
    EXPECT_EQ(record["snapshot_mode"], "off");
    // The slash cannot stay in a folder name and becomes an underscore; the id is appended to the
    // result.
    EXPECT_EQ(record["local_storage_name"], "Q3_Reports-" + record["id"].get<std::string>());
    // Never signed in: the set stays unowned for the first account to adopt.
    EXPECT_FALSE(record.contains("owner_id"));

    const ordered_json stored = box.config()["jobs"];
    ASSERT_EQ(stored.size(), 1u);
    // The record printed by "set create" is the stored one, field for field, so a script can rely
    // on the output without reading the file.
    EXPECT_EQ(stored[0], record);

    const Outcome text = box.run({"list"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("Q3/Reports"), std::string::npos);
    EXPECT_NE(text.out.find("Mon, Sun at 02:30"), std::string::npos);
    EXPECT_NE(text.out.find("No successful backup recorded yet"), std::string::npos);

    // Here --json follows the subcommand, while create_set puts it in front; both places work.
    const ordered_json listed = json_of(box.run({"set", "list", "--json"}));
    ASSERT_EQ(listed["sets"].size(), 1u);
    const ordered_json& entry = listed["sets"][0];
    EXPECT_EQ(entry["id"], record["id"]);
    EXPECT_EQ(entry["folder"], box.set_folder(record).string());
    EXPECT_EQ(entry["protection"]["label"], "No successful backup recorded yet");
    // Only its type is checked, because the date depends on when the test runs.
    EXPECT_TRUE(entry["protection"]["next_run"].is_string());
}

TEST(CliSets, ManualAndPausedSetsHaveNoNextRun) {
    CliSandbox box;
    box.create_set("Manual");
    // These options replace create_set's default of --manual, so this set does have a schedule,
    // and it is the pause that leaves it without a next run.
    box.create_set("Paused", {"--paused"});
    const ordered_json listed = json_of(box.run({"--json", "list"}));
    ASSERT_EQ(listed["sets"].size(), 2u);
    EXPECT_EQ(listed["sets"][0]["schedule"], "manual");
    EXPECT_TRUE(listed["sets"][0]["protection"]["next_run"].is_null());
    EXPECT_EQ(listed["sets"][1]["protection"]["label"], "Automatic runs paused");
    EXPECT_TRUE(listed["sets"][1]["protection"]["next_run"].is_null());
}

TEST(CliSets, TheSavedAccountOwnsNewSetsAndOtherAccountsSetsStayHidden) {
    CliSandbox box;
    // Written before any command runs: a saved account, a set of another account and a deleted set
    // of the saved one.
    box.write_config({{"account_id", "acct-1"},
                      {"jobs",
                       {{{"id", "other"}, {"owner_id", "acct-2"}, {"name", "Theirs"}, {"destination", "local"}},
                        {{"id", "gone"}, {"owner_id", "acct-1"}, {"name", "Removed"}, {"deleted", true}}}}});
    const ordered_json record = box.create_set("Mine");
    EXPECT_EQ(record["owner_id"], "acct-1");

    const ordered_json listed = json_of(box.run({"--json", "list"}));
    // "Theirs" is left out for its owner and "Removed" for its deleted mark, even though that one
    // belongs to the saved account.
    ASSERT_EQ(listed["sets"].size(), 1u);
    EXPECT_EQ(listed["sets"][0]["name"], "Mine");
    // The file keeps the sets it does not show.
    EXPECT_EQ(box.config()["jobs"].size(), 3u);
}

// One command line that must be refused, with the reason it must give.
struct RuleCase {
    const char* label;
    std::vector<std::string> arguments;  // after "set create"
    // Looked for anywhere in standard error, so it may be the whole message or just a part of it.
    std::string message;
};

TEST(CliSets, EachRuleRefusesWithItsMessageAndStoresNothing) {
    CliSandbox box;
    const std::string src = box.source().string();
    const std::string dst = box.backups().string();
    // An older set without a "-id" storage name, whose folder a new set named "docs" would share.
    box.write_config({{"jobs",
                       {{{"id", "old"},
                         {"name", "Documents (old)"},
                         {"destination", "local"},
                         {"local_target", dst},
                         {"local_storage_name", "Docs"}}}}});
    // Each entry breaks one rule and is otherwise complete, so the message cannot come from
    // another rule. Numbers sit just past their limit where there is one: 181 characters for 180,
    // 11 retries for 10, 3651 days for 3650. The collision case differs from the stored "Docs"
    // only in its capital letter. The name "A" can be used again and again because a refused set
    // is never stored.
    const std::vector<RuleCase> cases{
        {"blank name", {"  ", "-s", src, "-t", dst}, "Backup set: Use a name from 1 to 180 characters."},
        {"long name", {std::string(181, 'x'), "-s", src, "-t", dst}, "Use a name from 1 to 180 characters."},
        {"no source", {"A", "-t", dst}, "Backup set: Add at least one file or folder."},
        {"no target", {"A", "-s", src}, "Local destination: Choose where the local backup should be stored."},
        {"too many retries",
         {"A", "-s", src, "-t", dst, "--retries", "11"},
         "Retry policy: Use 0\u201310 retry attempts"},
        {"cap below delay",
         {"A", "-s", src, "-t", dst, "--retry-delay", "5", "--retry-max-delay", "4"},
         "that is at least the first delay."},
        {"retention ceiling",
         {"A", "-s", src, "-t", dst, "--keep-days", "3651"},
         "Retention: Enter 1\u20133650 days and 0\u201310000 versions (0 means no count limit)."},
        {"versions not a number", {"A", "-s", src, "-t", dst, "--keep-versions", "many"}, "Retention: "},
        {"hour 24",
         {"A", "-s", src, "-t", dst, "--time", "24:00"},
         "Schedule: Select at least one day and enter a valid 24-hour time such as 02:30."},
        {"single-digit hour", {"A", "-s", src, "-t", dst, "--time", "2:30"}, "Schedule: "},
        {"no day", {"A", "-s", src, "-t", dst, "--days", ","}, "Schedule: "},
        {"unknown day", {"A", "-s", src, "-t", dst, "--days", "mon,funday"}, "\"funday\" is not a day"},
        {"storage collision",
         {"docs", "-s", src, "-t", dst},
         "Local backup name: Another backup set uses this name and destination."},
        {"same name again",
         {"Documents (old)", "-s", src, "-t", dst, "--manual"},
         "A backup set named \"Documents (old)\" already exists (id old)."},
    };
    // Taken after write_config, so the comparison after the loop covers the whole file byte for
    // byte, including the older set.
    const std::string before = read_file(box.config_file());
    for (const auto& rule : cases) {
        SCOPED_TRACE(rule.label);
        std::vector<std::string> arguments{"set", "create"};
        arguments.insert(arguments.end(), rule.arguments.begin(), rule.arguments.end());
        const Outcome outcome = box.run(arguments);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_NE(outcome.err.find(rule.message), std::string::npos) << outcome.err;
        // Errors go to standard error only, so a script reading standard output gets nothing it
        // could mistake for a record.
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
    EXPECT_EQ(read_file(box.config_file()), before);

    // The same name on another target, and a manual set whose time field would not pass, are accepted.
    const auto elsewhere = box.path("elsewhere");
    // A different target folder is enough to lift the collision for "docs".
    std::filesystem::create_directories(elsewhere);
    EXPECT_EQ(box.run({"set", "create", "docs", "-s", src, "-t", elsewhere.string()}).code, 0);
    EXPECT_EQ(box.run({"set", "create", "Later", "-s", src, "-t", dst, "--manual", "--time", "99:99"}).code, 0);
}

TEST(CliSets, CommandLineErrorsAreUsageErrors) {
    CliSandbox box;
    // The first entry spells out its type, since the element type of the braced list is deduced
    // from it. Being empty, it also stands for a call without any arguments.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                      {"set"},
                                                      {"set", "create"},
                                                      {"frobnicate"},
                                                      {"set", "create", "A", "--open-files", "maybe"},
                                                      {"run"},
                                                      {"scheduler", "--interval", "0"}}) {
        const Outcome outcome = box.run(arguments);
        EXPECT_EQ(outcome.code, 2) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
    const Outcome help = box.run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("130  cancelled"), std::string::npos) << help.out;
    // The help names the program and where this platform keeps the configuration.
    EXPECT_EQ(help.out.find("Usage: halvane-cli [OPTIONS] SUBCOMMAND"), help.out.find("Usage: ")) << help.out;
    EXPECT_NE(
        help.out.find("config.json, in\n  $APPDATA/Halvane (else $XDG_CONFIG_HOME/Halvane, else ~/.config/Halvane)."),
        std::string::npos)
        << help.out;
    EXPECT_NE(box.run({"--version"}).out.find("0.3.2"), std::string::npos);
}

TEST(CliSets, CreateRefusesWhileAnotherCopyHoldsTheSession) {
    CliSandbox box;
    // Keeps running in the background with the same private runtime folder as the commands below,
    // which is how they meet its lock.
    auto scheduler = box.start({"scheduler"});
    // Waits for the scheduler's own message; without this the create below could start first and
    // take the lock itself.
    ASSERT_TRUE(eventually([&] { return scheduler->err().find("Scheduler running") != std::string::npos; }))
        << scheduler->err();

    const Outcome outcome = box.run({"set", "create", "A", "-s", box.source().string(), "-t", box.backups().string()});
    // A held session has its own code, apart from the 2 of a refused rule or a usage error.
    EXPECT_EQ(outcome.code, 4);
    EXPECT_NE(outcome.err.find("already running in this session"), std::string::npos) << outcome.err;
    // Reading needs no lock.
    EXPECT_EQ(box.run({"list"}).code, 0);

    scheduler->send(SIGINT);
    // The scheduler handles the interrupt and ends normally with 0. A child killed by the signal
    // would give 128 + 2 = 130 here.
    EXPECT_EQ(scheduler->wait(), 0);
    // The refused create may have left no config file at all. The existence test comes first
    // because config() reads the file and uses the parsed result unchecked.
    EXPECT_FALSE(std::filesystem::exists(box.config_file()) && !box.config()["jobs"].empty());
}

}  // namespace
}  // namespace halvane::testing
