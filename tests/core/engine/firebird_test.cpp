// The Firebird export step against scripted stand-ins for gbak, started as real child processes
// (platform::ChildProcess): how the tool is found, what it is given (its arguments, and the credentials in its
// environment only), the checks on its result, the phase, and a cancel during a slow export. The real tool
// against a real server is tested end to end in tests/e2e.
#include "core/engine/firebird.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/engine/support/engine_access.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::testing::EnvGuard;
using halvane::testing::error_of;
using halvane::testing::put_file;
using halvane::testing::read_file;
using halvane::testing::TempDir;

// The tests compare these messages whole, so a change of wording in the export has to be made here
// too.
const std::string NOT_AT_PATH = "Firebird gbak.exe was not found at the configured path. Edit this backup set.";
const std::string NEEDS_PASSWORD =
    "Firebird export needs its database password. Edit the backup set and save it in Windows Credential Manager.";
const std::string BAD_HOST = "Enter a Firebird host such as localhost or server/3050 in the backup set.";
const std::string FAILED =
    "Firebird native export failed. Check the database user/password, backup privileges, host and matching gbak.exe. "
    "Other files can still be protected.";

// Each test gets its own folder, its own control with a known phase, and a list of the status
// texts in the order they came.
class Firebird : public ::testing::Test {
protected:
    TempDir temp;
    // Sends temporary folders into the test's own folder, where leftovers can be seen. It has to
    // follow temp, since members are initialised in the order they are declared.
    EnvGuard tmpdir{"TMPDIR", (temp / "tmp").string()};
    const fs::path log = temp / "gbak.log";
    const fs::path pid_file = temp / "gbak.pid";
    OperationControl control;
    std::vector<std::string> statuses;
    BackupEngine::Status status = [this](const std::string& text) { statuses.push_back(text); };

    void SetUp() override {
        // The folder has to exist before a test looks for leftovers: fs::is_empty throws on a
        // missing path.
        fs::create_directories(temp / "tmp");
        // Starts from a phase with both flags set. The export changes phase while it runs, so
        // expect_phase_restored can tell whether the old one came back.
        control.set_phase("Capturing files", true, true);
    }

    // A stand-in gbak that logs its arguments and the credentials it was given, then runs `body` with the
    // export file as $3.
    fs::path tool(const std::string& body, const std::string& name = "gbak", bool executable = true) {
        const fs::path path = temp / "bin" / name;
        // The first echo truncates the log and the second appends to it, so the log holds the
        // latest start alone: one line of arguments, one of credentials.
        put_file(path, "#!/bin/sh\necho \"$@\" > '" + log.string() +
                           "'\necho \"user=$ISC_USER password=$ISC_PASSWORD\" >> '" + log.string() + "'\n" + body);
        // Without any execute bit the file exists but cannot be started, even by root.
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
    // The set carries the user but no password; export_database takes the password as an argument
    // of its own.
    ordered_json job(const fs::path& gbak, const std::string& host = "localhost") const {
        return {{"firebird_export", true},
                {"firebird_gbak", gbak.string()},
                {"firebird_host", host},
                {"firebird_user", "BACKUPER"},
                {"id", "set-1"}};
    }
    // Anything in TMPDIR counts, so a leftover empty folder is noticed as well as a partial
    // export.
    bool export_folders_left() const { return !fs::is_empty(temp / "tmp"); }
    void expect_phase_restored() const {
        const auto view = control.view();
        EXPECT_EQ(view.phase, "Capturing files");
        EXPECT_TRUE(view.can_pause);
        EXPECT_TRUE(view.can_cancel);
    }
};

TEST_F(Firebird, FindsTheConfiguredToolOrSearchesForIt) {
    const fs::path good = tool("");
    const fs::path plain = tool("", "gbak-plain", false);
    // The blanks around the path must be trimmed, as no file of that padded name exists.
    EXPECT_EQ(find_gbak(" " + good.string() + " "), good);
    EXPECT_EQ(error_of<SourceReadError>([&] { find_gbak(plain.string()); }), NOT_AT_PATH);
    // A folder usually has its execute bit set, so a check of permissions alone would accept it;
    // the path must be a regular file too.
    EXPECT_EQ(error_of<SourceReadError>([&] { find_gbak((temp / "bin").string()); }), NOT_AT_PATH);
    EXPECT_EQ(error_of<SourceReadError>([&] { find_gbak((temp / "missing").string()); }), NOT_AT_PATH);

    // Without a configured path: the first runnable "gbak" on the search path.
    put_file(temp / "first" / "gbak", "not runnable");
    // Replaces the search path instead of extending it, so a gbak installed on the computer cannot
    // be found. The file in "first" has the right name but must be passed over.
    EnvGuard path("PATH", (temp / "first").string() + ":" + (temp / "bin").string());
    EXPECT_EQ(find_gbak(""), good);
}

TEST_F(Firebird, GivesTheToolItsArgumentsAndTheCredentialsOnlyThroughItsEnvironment) {
    const fs::path gbak = tool("printf 'export' > \"$3\"\n");
    // Blanks around the host are dropped and a colon is added, so " localhost " becomes
    // "localhost:". A port after the slash stays as it is.
    const struct {
        std::string host, argument;
    } cases[] = {{" localhost ", "localhost:"}, {"server/3050", "server/3050:"}};
    for (const auto& c : cases) {
        // The list of statuses is compared whole below, so the texts of the previous case have to
        // go.
        statuses.clear();
        auto exported =
            export_database(temp / "data" / "SHOP.FDB", BackupSet(job(gbak, c.host)), "s3cret", control, status);
        EXPECT_EQ(exported.file.filename(), "database.fbk");
        // The export lies in a folder of its own directly below TMPDIR, so two steps up from the
        // file lead back there.
        EXPECT_EQ(exported.file.parent_path().parent_path(), temp / "tmp");
        EXPECT_EQ(exported.file.parent_path().filename().string().rfind("halvane-firebird-", 0), 0u);
        EXPECT_EQ(read_file(exported.file), "export");
        EXPECT_EQ(read_file(log), "-backup " + c.argument + (temp / "data" / "SHOP.FDB").string() + " " +
                                      exported.file.string() + "\nuser=BACKUPER password=s3cret\n");
        EXPECT_EQ(statuses, (std::vector<std::string>{
                                "Creating database-native Firebird export: SHOP.FDB…",
                                "Firebird export complete. A database restore test is still recommended."}));
        expect_phase_restored();
        // The export folder lives as long as this handle. The file has to be read before the
        // reset, and the reset must remove the folder with everything in it.
        exported.cleanup.reset();
        EXPECT_FALSE(export_folders_left());
    }
}

TEST_F(Firebird, RefusesBadSettingsBeforeTheToolStarts) {
    // This tool would succeed, so each refusal below must come from the settings.
    const fs::path gbak = tool("printf 'export' > \"$3\"\n");
    // Besides empty and blank hosts, these hold an inner blank, a leading "-" that could be read
    // as an option, a line break and a NUL. The explicit length 3 keeps the NUL and the "b";
    // without it the string would end at "a".
    for (const std::string& host :
         std::vector<std::string>{"", "  ", "my server", "-z", "server\n-z", std::string("a\0b", 3)})
        EXPECT_EQ(error_of<SourceReadError>(
                      [&] { export_database("/data/shop.fdb", BackupSet(job(gbak, host)), "pw", control, status); }),
                  BAD_HOST)
            << host;
    // The host is valid here, so the missing password is what stops the export.
    EXPECT_EQ(error_of<SourceReadError>(
                  [&] { export_database("/data/shop.fdb", BackupSet(job(gbak)), std::nullopt, control, status); }),
              NEEDS_PASSWORD);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(export_folders_left());
}

TEST_F(Firebird, AFailedOrEmptyExportSkipsTheDatabase) {
    // The four cases are a failure without a file, a failure after a partial file, a success with
    // an empty file and a success with no file. Exit code 0 is therefore not enough: the export
    // must also exist and hold something.
    for (const std::string body :
         {"exit 1\n", "printf 'partial' > \"$3\"; exit 2\n", ": > \"$3\"; exit 0\n", "exit 0\n"}) {
        const fs::path gbak = tool(body);
        const std::string message = error_of<SourceReadError>(
            [&] { export_database("/data/shop.fdb", BackupSet(job(gbak)), "pw", control, status); });
        EXPECT_EQ(message, FAILED) << body;
        // The phase has to come back when the export throws, not just when it returns.
        expect_phase_restored();
        EXPECT_FALSE(export_folders_left());
    }
}

TEST_F(Firebird, ACancelStopsASlowExportAndLeavesNoExport) {
    // The stand-in writes part of its export, then keeps working until it is stopped.
    const fs::path gbak = tool("printf 'part' > \"$3\"\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                               pid_file.string() + ".tmp' '" + pid_file.string() + "'\nwhile :; do sleep 0.1; done\n");
    std::string phase_during, command_line, environment;
    bool pause_refused = false;
    std::chrono::steady_clock::time_point cancelled_at;
    // The export blocks the test's own thread, so a second thread watches the tool and cancels.
    std::thread user([&] {
        while (!fs::exists(pid_file)) std::this_thread::sleep_for(10ms);
        const std::string pid = read_file(pid_file).substr(0, read_file(pid_file).find('\n'));
        // The entries in /proc vanish with the process, so both are read before the cancel.
        command_line = read_file("/proc/" + pid + "/cmdline");
        environment = read_file("/proc/" + pid + "/environ");
        phase_during = control.phase();
        // pause() returns false when the current phase does not allow it. It is tried before the
        // cancel, while the tool is still at work.
        pause_refused = !control.pause();
        cancelled_at = std::chrono::steady_clock::now();
        control.cancel();
    });
    const std::string message = error_of<BackupCancelled>(
        [&] { export_database("/data/shop.fdb", BackupSet(job(gbak)), "pw-in-env-only", control, status); });
    const auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
    // The strings and the flag checked below are written by the thread, so it has to finish first.
    user.join();
    EXPECT_EQ(message.rfind("<", 0), std::string::npos) << message;
    EXPECT_LT(stopped_after, 2s);
    EXPECT_EQ(phase_during, FIREBIRD_PHASE);
    EXPECT_TRUE(pause_refused);
    EXPECT_EQ(command_line.find("pw-in-env-only"), std::string::npos);
    // Entries in environ end with a NUL. Searching for it as well matches the whole value, not
    // just the start of a longer one.
    EXPECT_NE(environment.find(std::string("ISC_PASSWORD=pw-in-env-only") + '\0'), std::string::npos);
    EXPECT_NE(environment.find(std::string("ISC_USER=BACKUPER") + '\0'), std::string::npos);
    expect_phase_restored();
    EXPECT_FALSE(export_folders_left());
    const std::string pid = read_file(pid_file).substr(0, read_file(pid_file).find('\n'));
    // Signal 0 sends nothing and only tests whether the process exists. A child that ended but was
    // not waited for would still exist, so this also checks that it was reaped.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // the tool has gone
}

TEST_F(Firebird, TheEngineExportsDatabasesWithTheRealExportByDefault) {
    const fs::path gbak = tool("printf 'export' > \"$3\"\n");
    put_file(temp / "src" / "shop.fdb", "live database");
    put_file(temp / "src" / "notes.txt", "notes");
    BackupEngine engine;
    ordered_json set = job(gbak);
    // Holds `set` by reference, so the later change of firebird_export reaches the next listing.
    // The names are sorted to keep the result independent of the order in which the folder is
    // read.
    const auto relatives = [&] {
        std::vector<std::string> found;
        auto files = seam(engine)._mapped_files({{temp / "src", temp / "src", false}}, set);
        while (auto item = files()) found.push_back(item->relative);
        std::sort(found.begin(), found.end());
        return found;
    };
    // Without the saved password the database alone is skipped, with the export's own message.
    EXPECT_EQ(relatives(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(engine.report().warnings, std::vector<std::string>{"Skipped shop.fdb: " + NEEDS_PASSWORD});
    seam(engine)._database_password("pw");
    // An exported database takes its place in the listing with ".fbk" added to its full name; the
    // live file itself is not listed.
    EXPECT_EQ(relatives(), (std::vector<std::string>{"notes.txt", "shop.fdb.fbk"}));
    // With exports off the database rules are unchanged.
    set["firebird_export"] = false;
    // The warning about the password is still in the report and would make the count below 2.
    seam(engine)._reset_report();
    EXPECT_EQ(relatives(), std::vector<std::string>{"notes.txt"});
    ASSERT_EQ(engine.report().warnings.size(), 1u);
    EXPECT_EQ(engine.report().warnings[0].rfind("Skipped shop.fdb: possible live database. Enable Firebird", 0), 0u);
}

}  // namespace
}  // namespace halvane
