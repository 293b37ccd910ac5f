// The command line and the start-up sequence, with recording hooks in place of the dialogs and the app.
#include "core/shell/startup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/shell/config.h"
#include "support/test_support.h"

namespace halvane {
namespace {

// Checks how arguments become options and what run_client then does with them. parse() builds an
// argv from a list and returns the parsed line together with the text written to both streams. For
// run_client, a Recorder supplies the hooks and keeps what they were given, while RunClientTest
// sets up separate folders for the lock and the configuration. A test usually holds or frees the
// lock, calls run_client, and then looks at the number of app runs, the errors shown and whether
// the lock is free again.
struct Parsed {
    CommandLine line;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> arguments) {
    // A real argv starts with the program name, so the list gets one in front of the options.
    arguments.insert(arguments.begin(), "halvane");
    std::vector<const char*> argv;
    // These pointers refer to the strings in arguments, which must not change until parsing is
    // done.
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out;
    std::ostringstream err;
    Parsed parsed{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
    // The streams are read only after the parser has written to them, which is why the struct
    // starts with empty texts.
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

TEST(ParseCommandLine, NoOptions) {
    const auto parsed = parse({});
    // Later lines dereference options, so the test has to stop here if parsing gave none.
    ASSERT_TRUE(parsed.line.options);
    EXPECT_FALSE(parsed.line.options->background);
    EXPECT_FALSE(parsed.line.options->wait_for_exit);
    EXPECT_FALSE(parsed.line.options->resume_job);
    EXPECT_FALSE(parsed.line.options->expected_config);
    EXPECT_EQ(parsed.out + parsed.err, "");
}

TEST(ParseCommandLine, EveryOption) {
    // "set 7" and the path with a space are single arguments and must come through whole.
    const auto parsed = parse(
        {"--background", "--resume-job", "set 7", "--wait-for-exit", "--expected-config", "/home/a b/config.json"});
    ASSERT_TRUE(parsed.line.options);
    EXPECT_TRUE(parsed.line.options->background);
    EXPECT_TRUE(parsed.line.options->wait_for_exit);
    EXPECT_EQ(parsed.line.options->resume_job, "set 7");
    EXPECT_EQ(parsed.line.options->expected_config, std::filesystem::path("/home/a b/config.json"));
}

TEST(ParseCommandLine, ValuesMayFollowAnEqualsSign) {
    const auto parsed = parse({"--resume-job=abc", "--expected-config=/x/config.json"});
    ASSERT_TRUE(parsed.line.options);
    EXPECT_EQ(parsed.line.options->resume_job, "abc");
    EXPECT_EQ(parsed.line.options->expected_config, std::filesystem::path("/x/config.json"));
}

TEST(ParseCommandLine, HelpListsOnlyBackground) {
    const auto parsed = parse({"--help"});
    // No options together with status 0 means that the program should end normally without
    // starting the client.
    EXPECT_FALSE(parsed.line.options);
    EXPECT_EQ(parsed.line.exit_status, 0);
    EXPECT_EQ(parsed.err, "");
    EXPECT_NE(parsed.out.find("Halvane managed backup client"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("--background"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("Run schedules without showing the main window"), std::string::npos) << parsed.out;
    // The parser accepts these three options, but the help text must not mention them.
    for (const char* hidden : {"--resume-job", "--wait-for-exit", "--expected-config"})
        EXPECT_EQ(parsed.out.find(hidden), std::string::npos) << hidden << " in\n" << parsed.out;
}

TEST(ParseCommandLine, UsageErrorsEndWithStatusTwo) {
    // The rows cover unknown options, a missing value, a stray word and a value given to a plain
    // switch, even a harmless one such as --background=yes. In the last row --resume-job comes at
    // the end and so has no value.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--resume-job"},
        {"--expected-config"},
        {"--background", "stray"},
        {"-b"},
        {"--background=yes"},
        {"--wait-for-exit=false"},
        {"--background=1"},
        {"--wait-for-exit", "--resume-job"},
    };
    testing::TempDir runtime;
    testing::EnvGuard runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    for (const auto& arguments : cases) {
        const auto parsed = parse(arguments);
        const std::string shown = arguments.back();
        EXPECT_FALSE(parsed.line.options) << shown;
        EXPECT_EQ(parsed.line.exit_status, 2) << shown;
        EXPECT_EQ(parsed.out, "") << shown;
        EXPECT_NE(parsed.err.find("Usage"), std::string::npos) << shown << ":\n" << parsed.err;
    }
    // The runtime folder started empty, so a lock file left there would show that a wrong command
    // line had got as far as the lock.
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

// Records what start-up did through its hooks.
struct Recorder {
    // Each entry is "title|message", so one comparison covers both texts.
    std::vector<std::string> errors;
    int runs = 0;
    bool background = false;
    bool was_primary = false;
    std::optional<std::string> resume_job;
    // Optional action performed inside the app hook, when run_client still holds the lock. Tests
    // use it to inspect the instance or to throw.
    std::function<void(SingleInstance&)> during_run;

    // The hooks capture this, so the Recorder must stay in place for as long as they are used.
    StartupHooks hooks() {
        StartupHooks hooks;
        hooks.show_error = [this](const std::string& title, const std::string& message) {
            errors.push_back(title + "|" + message);
        };
        hooks.run_app = [this](bool bg, SingleInstance& instance, const std::optional<std::string>& job) {
            ++runs;
            background = bg;
            // Copied during the run, because the lock is released once run_client is finished with
            // the app.
            was_primary = instance.primary;
            resume_job = job;
            if (during_run) during_run(instance);
        };
        return hooks;
    }
};

const std::string UNAVAILABLE = std::string(UNAVAILABLE_TITLE) + "|" + UNAVAILABLE_MESSAGE;
const std::string OTHER_ACCOUNT = std::string(OTHER_ACCOUNT_TITLE) + "|" + OTHER_ACCOUNT_MESSAGE;

class RunClientTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Both guards build their paths from dir, which therefore has to be declared before them. They
    // only set the variables; SetUp creates the folders.
    testing::EnvGuard runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
    testing::EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
    Recorder recorder;

    void SetUp() override {
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "appdata" / "Halvane");
    }

    // Tries to take the lock and gives it back when probe is destroyed on return. Passing false
    // matters: a refused probe would otherwise leave a show request with the holder and disturb
    // later checks.
    bool lock_is_free() {
        SingleInstance probe;
        return probe.acquire(false);
    }
};

TEST_F(RunClientTest, DialogTextsReadExactly) {
    EXPECT_STREQ(UNAVAILABLE_TITLE, "Halvane is already running or unavailable");
    EXPECT_STREQ(UNAVAILABLE_MESSAGE,
                 "Open Halvane from its cloud icon near the Windows clock. If it was started as administrator, use "
                 "that running copy. A second backup scheduler has not been started.");
    EXPECT_STREQ(OTHER_ACCOUNT_TITLE, "Different Windows account");
    EXPECT_STREQ(OTHER_ACCOUNT_MESSAGE,
                 "The administrator credentials belong to a different Windows account. Halvane did not read that "
                 "account's backup settings or start a job. Reopen Halvane normally and ask your administrator to "
                 "arrange backup permissions for your Windows account.");
}

TEST_F(RunClientTest, PrimaryRunsTheAppHoldingTheLockAndReleasesItAfterwards) {
    recorder.during_run = [&](SingleInstance& instance) {
        EXPECT_NE(instance.mutex, nullptr);
        // Called while the app hook is running, so the lock must be refused even to another object
        // in the same process.
        EXPECT_FALSE(lock_is_free());
    };
    StartupOptions options;
    options.background = true;
    options.resume_job = "set-9";
    EXPECT_EQ(run_client(options, recorder.hooks()), 0);
    EXPECT_EQ(recorder.runs, 1);
    EXPECT_TRUE(recorder.was_primary);
    EXPECT_TRUE(recorder.background);
    EXPECT_EQ(recorder.resume_job, "set-9");
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_TRUE(lock_is_free());
}

TEST_F(RunClientTest, AppFailureStillReleasesTheLock) {
    // The exception must reach the caller unchanged, and the lock must still be released on the
    // way out.
    recorder.during_run = [](SingleInstance&) { throw std::runtime_error("app failed"); };
    EXPECT_THROW(run_client({}, recorder.hooks()), std::runtime_error);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(RunClientTest, SecondLaunchEndsAtOnceAndAsksForTheWindowUnlessBackground) {
    SingleInstance holder;
    ASSERT_TRUE(holder.acquire());

    EXPECT_EQ(run_client({}, recorder.hooks()), 0);
    EXPECT_EQ(recorder.runs, 0);
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_TRUE(holder.consume_show_request());

    StartupOptions background;
    background.background = true;
    EXPECT_EQ(run_client(background, recorder.hooks()), 0);
    EXPECT_EQ(recorder.runs, 0);
    EXPECT_TRUE(recorder.errors.empty());
    // The request from the first launch was used up above, so false here shows that the background
    // launch sent none.
    EXPECT_FALSE(holder.consume_show_request());
}

TEST_F(RunClientTest, UnavailableLockShowsTheDialog) {
    // With no runtime folder acquire() throws an OsError, which run_client has to turn into the
    // dialog. The exit status is still 0.
    testing::EnvGuard missing("XDG_RUNTIME_DIR", (dir / "missing").string());
    EXPECT_EQ(run_client({}, recorder.hooks()), 0);
    EXPECT_EQ(recorder.runs, 0);
    EXPECT_EQ(recorder.errors, std::vector<std::string>{UNAVAILABLE});
}

TEST_F(RunClientTest, WaitForExitTakesOverOnceTheHolderGoes) {
    SingleInstance holder;
    ASSERT_TRUE(holder.acquire());
    std::thread release([&] {
        // The pause gives run_client time to find the lock taken and start waiting before the
        // holder lets go.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // A show request from the waiting copy would still be in the pipe that the holder keeps open.
        EXPECT_FALSE(holder.consume_show_request());
        holder.close();
    });
    StartupOptions options;
    options.wait_for_exit = true;
    options.resume_job = "set-1";
    const int status = run_client(options, recorder.hooks());
    // The thread refers to holder and must be joined before either is destroyed.
    release.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(recorder.runs, 1);
    EXPECT_TRUE(recorder.was_primary);
    EXPECT_EQ(recorder.resume_job, "set-1");
    EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunClientTest, WaitForExitGivesUpWhenTheHolderStays) {
    SingleInstance holder;
    ASSERT_TRUE(holder.acquire());
    StartupOptions options;
    options.wait_for_exit = true;
    // The third argument limits the wait to 600 ms. After that the launch ends with the dialog and
    // does not run the app.
    EXPECT_EQ(run_client(options, recorder.hooks(), std::chrono::milliseconds(600)), 0);
    EXPECT_EQ(recorder.runs, 0);
    EXPECT_EQ(recorder.errors, std::vector<std::string>{UNAVAILABLE});
    // A copy that waited and gave up must leave no show request, and the holder keeps its lock.
    EXPECT_FALSE(holder.consume_show_request());
    EXPECT_TRUE(holder.primary);
}

TEST_F(RunClientTest, ExpectedConfigMustBeThisAccountsFile) {
    const auto config = config_path();
    testing::write_file(config, "{}");
    std::filesystem::create_directories(dir / "other" / "Halvane");
    // Three links are made: one to the appdata folder, one to the config file and one to the other
    // account's folder. They let the cases reach both accounts by indirect paths.
    std::filesystem::create_directory_symlink(dir / "appdata", dir / "appdata-link");
    std::filesystem::create_symlink(config, dir / "config-link.json");
    std::filesystem::create_symlink(dir / "other" / "Halvane", dir / "other-link");

    struct Case {
        const char* what;
        std::filesystem::path expected;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the same path", config, true},
        {"through a linked folder", dir / "appdata-link" / "Halvane" / "config.json", true},
        {"through a link to the file", dir / "config-link.json", true},
        {"with dot-dot components", dir / "appdata" / "Halvane" / ".." / "Halvane" / "config.json", true},
        {"another account's file", dir / "other" / "Halvane" / "config.json", false},
        {"another account's file through a link", dir / "other-link" / "config.json", false},
        {"the folder instead of the file", dir / "appdata" / "Halvane", false},
        // Letter case counts on this platform: a differently cased name is another file here.
        {"different letter case", dir / "appdata" / "Halvane" / "CONFIG.json", false},
    };
    for (const auto& c : cases) {
        // A new Recorder for each row keeps the run count and errors of earlier rows out of this
        // one.
        Recorder one;
        StartupOptions options;
        options.expected_config = c.expected;
        EXPECT_EQ(run_client(options, one.hooks()), 0) << c.what;
        EXPECT_EQ(one.runs, c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(one.errors, c.accepted ? std::vector<std::string>{} : std::vector<std::string>{OTHER_ACCOUNT})
            << c.what;
        // The lock must be free after a refusal as well as after a run, or the next row would find
        // it taken.
        EXPECT_TRUE(lock_is_free()) << c.what;
    }
}

TEST_F(RunClientTest, RelativeExpectedConfigIsResolvedFromTheWorkingFolder) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir / "appdata");
    StartupOptions options;
    // From the appdata folder this resolves to appdata/Halvane/config.json. The test never writes
    // that file, so the check also has to work for a path that does not exist yet.
    options.expected_config = std::filesystem::path("Halvane") / "config.json";
    run_client(options, recorder.hooks());
    // The working folder belongs to the whole process, so it is put back before the checks to keep
    // later tests unaffected.
    std::filesystem::current_path(old);
    EXPECT_EQ(recorder.runs, 1);
    EXPECT_TRUE(recorder.errors.empty());
}

}  // namespace
}  // namespace halvane
