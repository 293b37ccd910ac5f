// The snapshot scope and its leases, driven by real /bin/sh helpers that speak the helper's line protocol and
// write what they saw (start, end of input, release) to a log file.
#include "core/engine/snapshots.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "core/engine/backup_engine.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using halvane::testing::read_file;
using halvane::testing::TempDir;
using halvane::testing::write_file;

// Checks how snapshots are taken, mapped to read paths and given back, from a single lease up to a
// full backup run. The fixture turns a few shell lines into a helper script plus SnapshotSettings,
// and a test hands these to a ShadowLease, to a SnapshotSources scope or to a BackupEngine.
// Outcomes are read from three places: the helper's log, the messages the scope's callbacks
// collect, and the exceptions thrown. That state lives in the fixture for one whole test, so a
// test that loops over cases clears or offsets whatever it compares again.
const std::string UNAVAILABLE = "Windows snapshot unavailable; check administrator rights, VSS and free disk space";
// Expected word for word both as a warning (mode "auto") and as an exception text (mode
// "required"), so a change to the engine's wording must be repeated here.
const std::string NO_ADMIN =
    "Windows snapshots unavailable: run Halvane as administrator for VSS. Using checked per-file capture; live "
    "databases are skipped.";

// GoogleTest builds a new fixture for every test, so the folder, log, script counter and messages
// start fresh in each test but are shared by the cases looped over inside one.
class Snapshots : public ::testing::Test {
protected:
    // Script lines. A helper gets the mount point as $1 and the folder to report as $2.
    std::string note(const std::string& what) const { return "echo \"" + what + " $1\" >> '" + _log.string() + "'\n"; }
    // The shell sees printf '{"path": "%s"}\n' "$2". The folder goes into the JSON unescaped, so a
    // path with a quote or a backslash would give a broken answer.
    static std::string answer() { return "printf '{\"path\": \"%s\"}\\n' \"$2\"\n"; }
    // The read blocks until a line arrives or the input ends, and the script goes on in both
    // cases. The log line is written before REMOVED, so whoever has seen that confirmation can
    // count on finding "release" in the log.
    std::string holds() const { return "read -r line\n" + note("release") + "echo REMOVED\n"; }

    // Settings that run the helper `body` for every volume, reporting `answer_for(mount)` as its snapshot.
    SnapshotSettings settings(const std::string& body,
                              std::function<std::filesystem::path(const std::filesystem::path&)> answer_for = {}) {
        // The counter gives every call its own file (helper-1.sh, helper-2.sh), so new settings
        // never overwrite a script that an earlier helper may still be running.
        const auto script = temp / ("helper-" + std::to_string(++_scripts) + ".sh");
        // The start is logged ahead of the body, so a helper that fails at once still counts as
        // started, and an empty log means that no such helper ran.
        write_file(script, note("start") + body);
        // The default captures the fixture, so the settings must not be used after the test has
        // ended.
        if (!answer_for) answer_for = [this](const std::filesystem::path&) { return temp / "shadow"; };
        SnapshotSettings result;
        // Both captures are copies because the function is called long after settings() has
        // returned. The script path becomes $0 for the shell, which makes the mount point $1 and
        // the folder $2.
        result.helper = [script, answer_for](const std::filesystem::path& mount) {
            return platform::Command{"/bin/sh", {script.string(), mount.string(), answer_for(mount).string()}};
        };
        result.is_admin = [] { return true; };
        // Generous, so that a slow machine does not turn a normal release into a timeout; tests
        // about an expired wait shorten it.
        result.release_timeout = 10s;
        return result;
    }

    SnapshotSettings holding_helper() { return settings(answer() + holds()); }

    // Gives only lines that end in a newline, so a line still being written is left out. No log
    // file counts as an empty log, which is how tests show that no helper started.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(_log)) return lines;
        std::string line;
        for (const char c : read_file(_log)) {
            if (c != '\n') {
                line += c;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        return lines;
    }

    // Compares whole lines: "release /" does not count "release /run".
    std::size_t logged(const std::string& line) const {
        const auto lines = log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // A mount point other than the temporary folder's, for sources on a second volume.
    std::filesystem::path second_volume() const {
        // Volumes are compared, not folder names, since a candidate may lie on the same volume as
        // the temporary folder. The result is the volume path itself, because that is what helpers
        // log and tests compare.
        const auto first = volume_path(temp.path());
        for (const char* candidate : {"/dev/shm", "/proc", "/sys", "/run"}) {
            std::error_code error;
            // With an error code passed in, a candidate that cannot be looked up is skipped
            // instead of throwing.
            if (!std::filesystem::is_directory(candidate, error)) continue;
            const auto mount = volume_path(candidate);
            if (mount != first) return mount;
        }
        // ADD_FAILURE records the failure but does not stop the test, so callers must check for
        // the empty path before they use it.
        ADD_FAILURE() << "no second volume on this machine";
        return {};
    }

    // A scope whose messages land in `statuses` and `warnings`.
    std::unique_ptr<SnapshotSources> scope(const std::vector<std::filesystem::path>& sources, const std::string& mode,
                                           SnapshotSettings with) {
        // The callbacks write into the fixture, also while the scope is being left, so the scope
        // must end before the fixture does. A scope that is not stored is left again at the end of
        // its statement.
        return std::make_unique<SnapshotSources>(
            sources, mode, [this](const std::string& message) { statuses.push_back(message); },
            [this](const std::string& message) { warnings.push_back(message); }, std::move(with));
    }

    // Where a source should be read inside a snapshot: with mount "/", answer "/tmp/t/shadow" and
    // source "/tmp/t/a.txt" this gives "/tmp/t/shadow/tmp/t/a.txt". The source must be made
    // relative first, because appending an absolute path would replace the snapshot folder.
    static std::filesystem::path snapshot_of(const std::filesystem::path& answer, const std::filesystem::path& source,
                                             const std::filesystem::path& mount) {
        return std::filesystem::path(answer.string() + "/") / source.lexically_relative(mount);
    }

    // Runs `step` and expects it to fail with exactly `message`.
    template <class Step>
    static void expect_failure(Step step, const std::string& message) {
        // Only runtime_error and what derives from it is caught; another type escapes and
        // GoogleTest reports it as a failure. The full text is compared, so extra words, such as
        // the helper's own message, fail the test too.
        try {
            step();
            ADD_FAILURE() << "no failure; expected: " << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

    // The mapping expected when nothing is snapshotted: each source is read from its own path and
    // flagged false.
    static std::vector<SourceMapping> live(const std::vector<std::filesystem::path>& sources) {
        std::vector<SourceMapping> mapping;
        for (const auto& source : sources) mapping.push_back({source, source, false});
        return mapping;
    }

    // Whether the process `pid` has ended: gone, or a zombie that its new parent has not reaped yet.
    static bool gone(pid_t pid) {
        // Signal 0 sends nothing and only checks that the process exists. A zombie still passes
        // this check, hence the look at its state below.
        if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::string stat;
        try {
            stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            return true;  // it went between the two looks
        }
        // The state letter follows the name in parentheses: in "123 (sleep) Z 1" the match is at
        // index 10, and index 12 holds the Z.
        const auto state = stat.find(") ");
        return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
    }

    // Waits up to ten seconds for `condition` to hold.
    template <class Condition>
    static bool eventually(Condition condition) {
        // The steady clock is not moved by changes to the system time. The condition is tested
        // before the deadline on each pass, so it gets a last look even after the time is up.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Must stay the first member: _log is built from it, and members are destroyed in reverse
    // order, so the folder object outlives the others.
    TempDir temp;
    std::vector<std::string> statuses, warnings;
    // Takes over helpers that are still running when a lease gives up, until end() is called.
    // Tests pass it to the leases they build themselves.
    LateHelpers late;

private:
    std::filesystem::path _log = temp / "helper.log";
    int _scripts = 0;
};

TEST_F(Snapshots, SourcesOnOneVolumeShareALeaseAndEachLeaseIsReleasedOnce) {
    const auto second = second_volume();
    ASSERT_FALSE(second.empty());
    const auto first = volume_path(temp.path());
    // The third source returns to the first volume after the second one, so a scope that
    // remembered only its latest lease would start a third helper and fail here.
    const std::vector<std::filesystem::path> sources = {temp / "docs" / "a.txt", second / "halvane-source",
                                                        temp / "docs" / "b.txt"};
    // A different folder for each mount lets the mapping show which lease served which source. The
    // lambda refers to locals, so it may only be called during this test.
    const auto answer_for = [&](const std::filesystem::path& mount) {
        return temp / (mount == second ? "shadow-second" : "shadow-first");
    };
    auto snapshots = scope(sources, "auto", settings(answer() + holds(), answer_for));

    EXPECT_EQ(logged("start " + first.string()), 1u);
    EXPECT_EQ(logged("start " + second.string()), 1u);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Creating filesystem snapshot for " + first.string(),
                                                  "Creating filesystem snapshot for " + second.string()}));
    // The mapping follows the order of the sources, not a grouping by volume.
    EXPECT_EQ(snapshots->mapping(), (std::vector<SourceMapping>{
                                        {sources[0], snapshot_of(temp / "shadow-first", sources[0], first), true},
                                        {sources[1], snapshot_of(temp / "shadow-second", sources[1], second), true},
                                        {sources[2], snapshot_of(temp / "shadow-first", sources[2], first), true},
                                    }));
    // The lease must last as long as the scope, since files are read through it in between.
    EXPECT_EQ(logged("release " + first.string()), 0u);

    snapshots->leave();
    EXPECT_EQ(logged("release " + first.string()), 1u);
    EXPECT_EQ(logged("release " + second.string()), 1u);
    snapshots.reset();
    // Two starts and two releases make four lines; destroying the scope after leave() must not add
    // a fifth.
    EXPECT_EQ(log_lines().size(), 4u);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(Snapshots, ReadPathsLeadIntoTheReportedFolder) {
    write_file(temp / "data.txt", "live");
    std::filesystem::create_directories(temp / "folder");
    write_file(temp / "folder" / "inner.txt", "live");
    const auto mount = volume_path(temp.path());
    // Snapshots mirror the volume from its root: with mount "/" and temporary folder "/tmp/t" the
    // copy lies in "/tmp/t/shadow/tmp/t".
    const auto copy = temp / "shadow" / temp.path().lexically_relative(mount);
    std::filesystem::create_directories(copy / "folder");
    write_file(copy / "data.txt", "snapshot");
    write_file(copy / "folder" / "inner.txt", "snapshot inside");

    auto snapshots = scope({temp / "data.txt", temp / "folder"}, "required", holding_helper());
    const auto& mapping = snapshots->mapping();
    ASSERT_EQ(mapping.size(), 2u);
    EXPECT_TRUE(mapping[0].snapshot && mapping[1].snapshot);
    // Live and copied files share their names but not their contents, so the text read tells which
    // of the two the path led to.
    EXPECT_EQ(read_file(mapping[0].read_path), "snapshot");
    EXPECT_EQ(read_file(mapping[1].read_path / "inner.txt"), "snapshot inside");
}

TEST_F(Snapshots, LeasePathEndsWithASeparatorAndClosingTwiceReleasesOnce) {
    const auto mount = volume_path(temp.path());
    ShadowLease lease(mount, holding_helper(), late);
    // The helper reports the folder without the separator, so the lease must have added it.
    EXPECT_EQ(lease.path.string(), (temp / "shadow").string() + "/");
    lease.close();
    lease.close();
    EXPECT_EQ(logged("release " + mount.string()), 1u);
}

TEST_F(Snapshots, AHelperThatNeverAnswersFailsAndHasItsInputClosed) {
    // Prints no answer, and its read ends only when a line or the end of input comes; the log line
    // therefore shows that the failed lease let go of the helper's input.
    auto with = settings("read -r line\n" + note("end-of-input"));
    with.answer_timeout = 300ms;
    const auto source = temp / "file.txt";
    auto snapshots = scope({source}, "auto", with);

    EXPECT_EQ(warnings, std::vector<std::string>{"Snapshot unavailable for " + source.string() + ": " + UNAVAILABLE +
                                                 ". Using checked per-file capture."});
    // In "auto" a failed snapshot costs only a warning, and the source stays in the mapping with
    // its live path.
    EXPECT_EQ(snapshots->mapping(), live({source}));
    EXPECT_EQ(logged("end-of-input " + volume_path(source).string()), 1u);
}

TEST_F(Snapshots, HelpersThatOutliveTheReleaseWaitRunOnUntilTheRunEndsThemWithWhatTheyStarted) {
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    };
    const Case cases[] = {
        {"never answers", "", UNAVAILABLE},
        {"answers, then never ends", answer(), "VSS cleanup is still running; check Windows shadow-copy storage"},
    };
    const std::string pid_file = (temp / "helper.pid").string();
    const std::string child_file = (temp / "child.pid").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a helper that failed to write its id would be judged by the process ids of
        // the round before.
        std::filesystem::remove(pid_file);
        std::filesystem::remove(child_file);
        // The helper starts a process of its own, as PowerShell does, and then ignores the end of its input.
        auto with = settings("echo $$ > '" + pid_file + "'\nsleep 1000 < /dev/null > /dev/null 2>&1 &\necho $! > '" +
                             child_file + "'\n" + c.answer + "read -r line\n" + note("end-of-input") +
                             "while :; do sleep 0.1; done\n");
        with.answer_timeout = 500ms;
        with.release_timeout = 300ms;
        // The first case fails in the constructor, once the answer wait is over, and the second in
        // close(). An object whose constructor throws gets no destructor call, so the constructor
        // itself must pass the helper on to `late`.
        expect_failure(
            [&] {
                ShadowLease lease(volume_path(temp.path()), with, late);
                lease.close();
            },
            c.failure);
        ASSERT_TRUE(std::filesystem::exists(pid_file) && std::filesystem::exists(child_file));
        // The file ends in the newline from echo; stoi stops at it.
        const pid_t helper = std::stoi(read_file(pid_file));
        const pid_t child = std::stoi(read_file(child_file));
        // Not ended at the release: its input is closed, and it is still there to remove its snapshot.
        EXPECT_EQ(logged("end-of-input " + volume_path(temp.path()).string()), 1u);
        EXPECT_FALSE(gone(helper));
        EXPECT_FALSE(gone(child));
        EXPECT_EQ(late.size(), 1u);

        late.end();  // the run ends
        EXPECT_EQ(late.size(), 0u);
        // The helper is reaped (not even a zombie is left under its id); what it started is ended too.
        EXPECT_EQ(::kill(helper, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        // Polled, unlike the helper: what the helper started is not a child of this process, so
        // its end cannot be waited for here.
        EXPECT_TRUE(eventually([&] { return gone(child); }));
        // The next round expects exactly one "end-of-input" line again.
        std::filesystem::remove(temp / "helper.log");
    }
}

TEST_F(Snapshots, AHelperThatEndsAfterTheReleaseWaitStillRemovesItsSnapshot) {
    struct Case {
        const char* name;
        std::string before_answer;
        std::string failure;
    };
    // The helper holds on until the test opens the gate, which it does only after the lease has given up.
    const std::string gate = (temp / "gate").string();
    // Existence of the gate file is the signal, so it has to be removed before each round or the
    // helper would run straight through.
    const std::string wait_gate = "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n";
    const Case cases[] = {
        {"answers too late", wait_gate, UNAVAILABLE},
        {"removes its snapshot slowly", "", "VSS cleanup is still running; check Windows shadow-copy storage"},
    };
    const auto mount = volume_path(temp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(gate);
        std::filesystem::remove(temp / "helper.log");
        // The gate sits at one of two places: before the answer, so that the answer wait expires,
        // or between the end of the read and the release, so that the release wait expires.
        auto with =
            settings(c.before_answer + answer() + "read -r line\n" +
                     (c.before_answer.empty() ? wait_gate : std::string()) + note("release") + "echo REMOVED\n");
        with.answer_timeout = 300ms;
        with.release_timeout = 300ms;
        expect_failure(
            [&] {
                ShadowLease lease(mount, with, late);
                lease.close();
            },
            c.failure);
        // The lease has given up while the helper is still held at the gate, so nothing can have
        // been released yet.
        EXPECT_EQ(logged("release " + mount.string()), 0u);
        write_file(gate, "");
        // Has to come before late.end(), which also ends helpers that have not finished; called
        // first, it could cut this one off before its release.
        EXPECT_TRUE(eventually([&] { return logged("release " + mount.string()) == 1; }));
        late.end();
        EXPECT_EQ(logged("release " + mount.string()), 1u);
    }
}

TEST_F(Snapshots, ARunEndsAHelperThatOutlivedItsReleaseWaitAndReportsTheWarning) {
    const auto mount = volume_path(temp.path());
    const auto source = temp / "src";
    // The copy holds other text than the source under the same relative path, which shows below
    // where the backup read from.
    const auto copy = temp / "shadow" / source.lexically_relative(mount);
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(copy);
    write_file(source / "a.txt", "live");
    write_file(copy / "a.txt", "snapshot");
    const std::string pid_file = (temp / "helper.pid").string();
    // Answers properly but never finishes after the read, so the release wait expires and the run
    // itself has to end the helper.
    auto with = settings("echo $$ > '" + pid_file + "'\n" + answer() + "read -r line\nwhile :; do sleep 0.1; done\n");
    with.release_timeout = 300ms;
    ordered_json job{{"id", "job-1"},
                     {"owner_id", "account-1"},
                     {"name", "Docs"},
                     {"destination", "local"},
                     {"kind", "files"},
                     {"sources", {source.string()}},
                     {"local_target", (temp / "target").string()},
                     {"snapshot_mode", "required"}};
    EngineOptions options;
    options.snapshot_settings = with;
    BackupEngine engine(nullptr, {}, {}, options);
    const ordered_json result = engine.backup_set(BackupSet(job));

    // The files were copied, so a failed cleanup lowers the result to a warning rather than an
    // error.
    EXPECT_EQ(result["status"], "warning");
    EXPECT_EQ(result["warnings"],
              ordered_json::array({"VSS cleanup is still running; check Windows shadow-copy storage"}));
    EXPECT_EQ(read_file(temp / "target" / "Halvane Backups" / "Docs" / "current" / "a.txt"), "snapshot");
    // backup_set has returned: the run is over, and so is its helper.
    const pid_t helper = std::stoi(read_file(pid_file));
    // A failing signal 0 with ESRCH means that not even a zombie is left, so the engine has also
    // reaped the helper.
    EXPECT_EQ(::kill(helper, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Snapshots, AnAnswerWithoutASnapshotFailsWithoutTheHelpersMessage) {
    // Besides plain errors these cover a path that comes with an error, text that is not JSON, a
    // missing, empty or non-string path, an array in place of an object, and a blank line.
    const char* answers[] = {
        R"({"error": "Access is denied"})",
        R"({"path": "/somewhere", "error": "VSS creation returned code 5"})",
        "Access is denied",
        R"({"other": 1})",
        R"({"path": ""})",
        R"({"path": 7})",
        R"(["path"])",
        "",
    };
    const auto mount = volume_path(temp.path());
    for (const char* reply : answers) {
        SCOPED_TRACE(reply);
        // Printing the reply from a file spares it any shell quoting. The added newline completes
        // the answer line, so the empty reply is a blank line, unlike the helper below that prints
        // nothing.
        write_file(temp / "reply.txt", std::string(reply) + "\n");
        // The log keeps growing over the rounds, so each round is measured against the count
        // before it.
        const auto before = logged("end-of-input " + mount.string());
        const auto with = settings("cat '" + (temp / "reply.txt").string() + "'\nread -r line\n" +
                                   note("end-of-input") + "echo REMOVED\n");
        expect_failure([&] { ShadowLease lease(mount, with, late); }, UNAVAILABLE);
        EXPECT_EQ(logged("end-of-input " + mount.string()), before + 1);
    }
    // A helper that ends without a word fails the same way.
    const auto silent = settings("exit 0\n");
    expect_failure([&] { ShadowLease lease(mount, silent, late); }, UNAVAILABLE);
}

TEST_F(Snapshots, ReleaseProblemsAreWarningsAndLeavingNeverThrows) {
    struct Case {
        const char* name;
        std::string ending;
        std::string warning;
        std::chrono::milliseconds release_timeout = 10s;
    };
    const Case cases[] = {
        {"removal failed", "echo CLEANUP_FAILED\n",
         "Windows could not confirm removal of this run's snapshot; check shadow-copy storage"},
        {"ends without a word", "exit 0\n",
         "Windows could not confirm removal of this run's snapshot; check shadow-copy storage"},
        {"never ends", "while :; do sleep 0.1; done\n",
         "VSS cleanup is still running; check Windows shadow-copy storage", 300ms},
    };
    const std::vector<std::filesystem::path> sources = {temp / "a.txt", temp / "b.txt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        // The ending runs after the answer and the read, so the snapshot is made normally and only
        // its release goes wrong.
        auto with = settings(answer() + "read -r line\n" + c.ending);
        with.release_timeout = c.release_timeout;
        auto snapshots = scope(sources, "required", with);
        EXPECT_TRUE(snapshots->mapping().at(0).snapshot);
        // Resetting runs the destructor, which has no caller to throw to; the problem has to
        // arrive as a warning instead.
        EXPECT_NO_THROW(snapshots.reset());
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});  // one lease, one warning
    }

    // Not even a warning callback that fails makes leaving fail.
    EXPECT_NO_THROW({
        SnapshotSources snapshots(
            sources, "auto", {}, [](const std::string&) { throw std::runtime_error("full"); },
            settings(answer() + "read -r line\nexit 0\n"));
    });
}

TEST_F(Snapshots, AdministratorRightsAndModes) {
    struct Case {
        bool admin;
        std::string mode;
        std::optional<std::string> failure;
        std::vector<std::string> warnings;
    };
    // Rights matter only when a snapshot is wanted: "auto" falls back with one warning for both
    // sources, "required" fails, and "off" stays silent with or without them.
    const Case cases[] = {
        {false, "auto", std::nullopt, {NO_ADMIN}},
        {false, "required", NO_ADMIN, {}},
        {false, "off", std::nullopt, {}},
        {true, "off", std::nullopt, {}},
    };
    const std::vector<std::filesystem::path> sources = {temp / "a.txt", temp / "b.txt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.admin ? " as administrator" : ""));
        warnings.clear();
        statuses.clear();
        auto with = holding_helper();
        // Replaces the settings' fixed answer. The flag is copied into the lambda, so it does not
        // depend on the loop variable.
        with.is_admin = [admin = c.admin] { return admin; };
        if (c.failure) {
            expect_failure([&] { scope(sources, c.mode, with); }, *c.failure);
        } else {
            // The unnamed scope lives until the whole comparison is done, so its mapping can still
            // be read here.
            EXPECT_EQ(scope(sources, c.mode, with)->mapping(), live(sources));
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(statuses, std::vector<std::string>{});
        EXPECT_EQ(log_lines(), std::vector<std::string>{});  // no helper started
    }
}

TEST_F(Snapshots, AnUnknownModeIsRefused) {
    // Modes must match exactly: another case, an empty text and a trailing space are refused, not
    // corrected.
    for (const char* mode : {"Auto", "", "on", "required "}) {
        try {
            scope({temp / "a.txt"}, mode, holding_helper());
            ADD_FAILURE() << mode;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid snapshot mode");
        }
    }
    // The mode is checked before any volume is touched, so no helper has started.
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST_F(Snapshots, ARequiredSnapshotThatFailsReleasesTheLeasesMadeBeforeIt) {
    const auto second = second_volume();
    ASSERT_FALSE(second.empty());
    const auto first = volume_path(temp.path());
    // The helper refuses the second volume.
    auto with = settings("if [ \"$1\" = '" + second.string() + "' ]; then echo '{\"error\": \"no\"}'; exit 0; fi\n" +
                         answer() + holds());
    const std::vector<std::filesystem::path> sources = {temp / "a.txt", second / "halvane-source"};
    // The first volume already has its lease when the second is refused. The scope's constructor
    // throws, so the scope's own destructor never runs, and the lease must be released on the way
    // out.
    expect_failure([&] { scope(sources, "required", with); },
                   "Required snapshot unavailable for " + sources[1].string() + ": " + UNAVAILABLE);
    EXPECT_EQ(logged("release " + first.string()), 1u);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(Snapshots, AVolumeWhoseSnapshotFailedIsTriedAgainForItsNextSource) {
    const auto mount = volume_path(temp.path());
    // A marker file carries state between helper processes: the first one creates it and refuses,
    // and later ones find it and answer.
    const std::string tried = (temp / "tried").string();
    auto with = settings("if [ ! -e '" + tried + "' ]; then : > '" + tried +
                         "'; echo '{\"error\": \"busy\"}'; exit 0; fi\n" + answer() + holds());
    // Source a fails, b makes a second attempt on the same volume and gets a lease, and c shares
    // that lease: two starts for three sources.
    const std::vector<std::filesystem::path> sources = {temp / "a.txt", temp / "b.txt", temp / "c.txt"};
    auto snapshots = scope(sources, "auto", with);

    EXPECT_EQ(warnings, std::vector<std::string>{"Snapshot unavailable for " + sources[0].string() + ": " +
                                                 UNAVAILABLE + ". Using checked per-file capture."});
    // This vector form means two copies of the same message, one for each attempt.
    EXPECT_EQ(statuses, std::vector<std::string>(2, "Creating filesystem snapshot for " + mount.string()));
    EXPECT_EQ(logged("start " + mount.string()), 2u);
    const auto& mapping = snapshots->mapping();
    ASSERT_EQ(mapping.size(), 3u);
    EXPECT_EQ(mapping[0], (SourceMapping{sources[0], sources[0], false}));
    EXPECT_TRUE(mapping[1].snapshot && mapping[2].snapshot);
}

TEST_F(Snapshots, SourcesWithoutAPossibleSnapshot) {
    struct Case {
        const char* name;
        std::filesystem::path source;
        bool platform_helper;
        std::string reason;
    };
    const Case cases[] = {
        {"network share", "\\\\server\\share\\docs", false, "Network shares cannot be snapshotted by this client"},
        {"no helper program", temp / "a.txt", true, "Volume snapshots are unavailable on this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case uses the platform's own settings and expects them to offer no helper on
        // the machine that runs the tests.
        auto with = c.platform_helper ? default_snapshot_settings() : holding_helper();
        // Rights are granted in both cases; otherwise the administrator message could take the
        // place of the reason under test.
        with.is_admin = [] { return true; };

        warnings.clear();
        EXPECT_EQ(scope({c.source}, "auto", with)->mapping(), live({c.source}));
        EXPECT_EQ(warnings, std::vector<std::string>{"Snapshot unavailable for " + c.source.string() + ": " + c.reason +
                                                     ". Using checked per-file capture."});
        expect_failure([&] { scope({c.source}, "required", with); },
                       "Required snapshot unavailable for " + c.source.string() + ": " + c.reason);
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvane
