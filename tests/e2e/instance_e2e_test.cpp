// Two and more real client processes (the instance probe) meeting through the instance lock and the show
// request, each test in its own runtime folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "support/test_support.h"

// Starts copies of a probe program and judges them by their output lines, their exit status and
// what they leave in the runtime folder. Child owns one process and the read end of its pipe;
// InstanceE2E points the copies of a test at the same folders through their environment, which is
// how they meet. Tests with two copies first read "primary" from the one that holds the lock, and
// only then launch the next. The hold time and the gate file keep the first copy alive meanwhile.
extern char** environ;

namespace halvane {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output on a pipe; killed and reaped if the test leaves it running.
class Child {
public:
    // arguments[0] must be a path, because posix_spawn does not search PATH.
    Child(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides,
          const std::optional<std::filesystem::path>& error_file = std::nullopt) {
        int pipe_fds[2];
        // Close-on-exec keeps these descriptors out of other children; a stray copy of the write
        // end would hold back the end of output.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        _out = pipe_fds[0];
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            // Drops inherited entries that have an override, so each overridden name occurs once:
            // "APPDATA=/x" is looked up as "APPDATA".
            if (!overrides.count(text.substr(0, text.find('=')))) environment.push_back(text);
        }
        for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // The pointers refer into environment, so it must be complete before they are taken and
        // stay unchanged until the spawn.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it survives into
        // the program.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        if (error_file)
            posix_spawn_file_actions_addopen(&actions, 2, error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int result = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // posix_spawn returns its error number instead of setting errno.
        if (result != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }

    ~Child() {
        // Once a status is stored the process has been reaped and its id may belong to another
        // one, so no signal is sent.
        if (!_status) {
            ::kill(_pid, SIGKILL);
            int status;
            ::waitpid(_pid, &status, 0);
        }
        ::close(_out);
    }

    // A copy would kill, reap and close the same process and pipe a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, or nullopt at the end of output or when none came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 15s) {
        // One deadline covers the whole call, however many reads a line takes.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Looks in the buffer first, as one read may bring several lines: from "primary\nshows
            // 0\n" this call returns "primary" and leaves "shows 0\n" for the next.
            const auto newline = _buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = _buffer.substr(0, newline);
                _buffer.erase(0, newline + 1);
                return line;
            }
            // Text without a newline stays in the buffer, where read_rest() can still return it.
            if (_eof || !fill(deadline)) return std::nullopt;
        }
    }

    // All output up to its end.
    std::string read_rest(std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!_eof && fill(deadline)) {
        }
        // Hands over whatever arrived, even after a timeout, and leaves the buffer empty.
        return std::exchange(_buffer, "");
    }

    // The exit status (128 + signal for a killed process), or nullopt when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // A process can be reaped only once, so later calls return the stored status.
        while (!_status) {
            int status = 0;
            // WNOHANG returns at once, which lets the loop keep its deadline; a blocking wait
            // could not.
            const pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                // A copy ended by SIGKILL, signal 9, gives 137.
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return _status;
    }

    // Does not reap; wait() or the destructor still has to.
    void kill_hard() { ::kill(_pid, SIGKILL); }

private:
    // False means no new data, through timeout, error or end of output; only _eof tells the
    // callers that trying again is pointless.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without limit.
        if (left.count() <= 0) return false;
        pollfd fd{_out, POLLIN, 0};
        // poll also wakes when the write end closes, and the read below then returns 0.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::read(_out, chunk, sizeof chunk);
        if (got <= 0) {
            _eof = true;
            return false;
        }
        _buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }

    pid_t _pid = -1;
    int _out = -1;
    std::string _buffer;
    bool _eof = false;
    // Empty until the process is reaped; the destructor relies on this.
    std::optional<int> _status;
};

class InstanceE2E : public ::testing::Test {
protected:
    // Must stay the first member, since the paths below are built from it.
    testing::TempDir dir;
    std::filesystem::path runtime = dir / "run";
    std::filesystem::path appdata = dir / "appdata";
    std::filesystem::path gate = dir / "gate";

    void SetUp() override {
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(appdata / "Halvane");
    }

    // The probe holding for `hold_ms` after `gate` (or "-"), with client options after it.
    std::unique_ptr<Child> launch(int hold_ms, const std::string& gate_path, std::vector<std::string> options = {},
                                  const std::optional<std::filesystem::path>& error_file = std::nullopt) {
        // The hold time and gate are positional and come before the client options.
        std::vector<std::string> arguments = {testing::test_program("instance_probe").string(), std::to_string(hold_ms),
                                              gate_path};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return std::make_unique<Child>(
            arguments,
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()}, {"APPDATA", appdata.string()}},
            error_file);
    }

    // A launch that must end by itself at once (its hold would keep a wrongly primary copy alive for a minute)
    // and print nothing.
    void expect_ends_silently(std::vector<std::string> options = {}) {
        // The 60 s hold outlasts the 15 s of wait(), so a copy that wrongly became primary yields
        // nullopt instead of 0, and its destructor kills it.
        auto second = launch(60000, "-", std::move(options));
        EXPECT_EQ(second->wait(), 0);
        EXPECT_EQ(second->read_rest(), "");
    }

    void open_gate() { testing::write_file(gate, ""); }
};

TEST_F(InstanceE2E, SecondLaunchesEndAtOnceAndThreeGiveOneShow) {
    auto first = launch(300, gate.string());
    ASSERT_EQ(first->read_line(), "primary");
    // Each copy has ended before the next starts and before the gate opens, so all three requests
    // reach a first copy that is still held.
    for (int i = 0; i < 3; ++i) expect_ends_silently();
    open_gate();
    EXPECT_EQ(first->read_line(), "shows 1");
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(InstanceE2E, BackgroundLaunchAsksForNoShow) {
    auto first = launch(300, gate.string());
    ASSERT_EQ(first->read_line(), "primary");
    expect_ends_silently({"--background"});
    open_gate();
    EXPECT_EQ(first->read_line(), "shows 0");
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(InstanceE2E, KilledFirstCopyReleasesTheLock) {
    auto first = launch(60000, "-");
    ASSERT_EQ(first->read_line(), "primary");
    first->kill_hard();
    // Reaping here makes sure the holder is gone before the next launch.
    ASSERT_EQ(first->wait(), 128 + SIGKILL);

    auto next = launch(0, "-", {"--background"});
    // The new copy becomes primary without any cleanup of what the killed one left behind.
    EXPECT_EQ(next->read_rest(), "primary background\nshows 0\n");
    EXPECT_EQ(next->wait(), 0);
}

TEST_F(InstanceE2E, WaitForExitTakesOverWhenTheHolderExitsAndNeverAsksForAShow) {
    // The waiter names its configuration through this link, so the check must accept another
    // spelling of the same folder.
    std::filesystem::create_directory_symlink(appdata, dir / "appdata-link");
    auto holder = launch(1000, "-");
    ASSERT_EQ(holder->read_line(), "primary");
    auto waiter = launch(0, "-",
                         {"--resume-job", "set 1", "--wait-for-exit", "--expected-config",
                          (dir / "appdata-link" / "Halvane" / "config.json").string()});
    // The job name keeps its space because arguments pass straight to the program, without a
    // shell.
    EXPECT_EQ(waiter->read_line(), "primary job=set 1");
    // The holder ended its run before the waiter could take over, and saw no request from it.
    EXPECT_EQ(holder->read_rest(), "shows 0\n");
    EXPECT_EQ(holder->wait(), 0);
    // The waiter's first line is already consumed, so only its count of requests remains.
    EXPECT_EQ(waiter->read_rest(), "shows 0\n");
    EXPECT_EQ(waiter->wait(), 0);
}

TEST_F(InstanceE2E, ExpectedConfigOfAnotherAccountIsRefused) {
    // The path lies under a folder other than the APPDATA given to the probe; the refusal appears
    // on standard output and the exit status is still 0.
    auto probe = launch(0, "-", {"--expected-config", (dir / "other" / "Halvane" / "config.json").string()});
    EXPECT_EQ(probe->read_rest(), "error: Different Windows account\n");
    EXPECT_EQ(probe->wait(), 0);
}

TEST_F(InstanceE2E, UsageErrorsEndWithStatusTwoBeforeTheLockIsTouched) {
    // One option is unknown, the other lacks its value.
    for (const auto& options : std::vector<std::vector<std::string>>{{"--bogus"}, {"--resume-job"}}) {
        // Lies outside the runtime folder, which must stay empty for the last check; every launch
        // truncates it.
        const auto errors = dir / "stderr.txt";
        auto probe = launch(0, "-", options, errors);
        EXPECT_EQ(probe->wait(), 2) << options[0];
        EXPECT_EQ(probe->read_rest(), "") << options[0];
        EXPECT_NE(testing::read_file(errors).find(options[0]), std::string::npos) << testing::read_file(errors);
        // An empty folder shows that the probe stopped before creating anything there.
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << options[0];
    }
}

TEST_F(InstanceE2E, HelpEndsWithStatusZeroBeforeTheLockIsTouched) {
    auto probe = launch(0, "-", {"--help"});
    // Reads to the end of output first, so a long help text cannot fill the pipe and block the
    // probe.
    const std::string help = probe->read_rest();
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_NE(help.find("--background"), std::string::npos) << help;
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

}  // namespace
}  // namespace halvane
