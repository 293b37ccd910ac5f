// Child processes started for real through /bin/sh scripts: arguments, pipes, line ends, exit codes,
// time-outs, forced ends and writes to a child that is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

using namespace std::chrono_literals;

// Runs a shell script as the program's argument, followed by `arguments` as its $1, $2 ...
ChildProcess shell(const std::string& script, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"-c", script, "sh"});
    return ChildProcess("/bin/sh", arguments);
}

std::vector<std::string> all_lines(ChildProcess& child) {
    std::vector<std::string> lines;
    while (auto line = child.read_line()) lines.push_back(*line);
    return lines;
}

// Reads the next line on another thread, so that a read that would block for good fails the test instead.
std::optional<std::string> read_line_within(ChildProcess& child, std::chrono::seconds limit) {
    auto pending = std::async(std::launch::async, [&child] { return child.read_line(); });
    if (pending.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the child's output did not close";
        child.kill();
    }
    return pending.get();
}

TEST(ChildProcess, PassesArgumentsUnchangedWithoutAShell) {
    const std::vector<std::string> arguments = {"two words",
                                                "with \"quotes\" and 'single'",
                                                "semi;colon && echo injected",
                                                "$HOME",
                                                "",
                                                "Zürich",
                                                "back\\slash",
                                                "*"};
    auto child = shell(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)", arguments);
    std::vector<std::string> expected;
    for (const auto& argument : arguments) expected.push_back("[" + argument + "]");
    EXPECT_EQ(all_lines(child), expected);
    EXPECT_EQ(child.wait_for(10s), 0);
}

TEST(ChildProcess, EchoesInputUntilItsEndAndReportsTheExitCode) {
    auto child = shell(R"(while read -r line; do echo "got:$line"; done; exit 3)");
    child.write_input("one\ntwo words\n");
    EXPECT_EQ(child.read_line(), "got:one");
    EXPECT_EQ(child.read_line(), "got:two words");
    child.close_input();
    child.close_input();  // harmless twice
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait_for(10s), 3);
    EXPECT_EQ(child.wait_for(0ms), 3);  // an ended child keeps its code
}

TEST(ChildProcess, AcceptsCrLfAndReplacesUndecodableBytes) {
    auto child = shell(R"(printf 'a\r\nb\377\376c\n\nlast\r')");
    EXPECT_EQ(all_lines(child), (std::vector<std::string>{"a", "b\uFFFD\uFFFDc", "", "last"}));
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait_for(10s), 0);
}

TEST(ChildProcess, ReadRestGivesWhatFollowsTheLinesAlreadyRead) {
    auto child = shell(R"(printf 'first\r\nREMOVED\r\nbad \377\n'; printf 'tail')");
    EXPECT_EQ(child.read_line(), "first");
    EXPECT_EQ(child.read_rest(), "REMOVED\nbad \uFFFD\ntail");
    EXPECT_EQ(child.read_rest(), "");
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait_for(10s), 0);
}

TEST(ChildProcess, WaitTimesOutWhileTheChildRuns) {
    auto child = shell("read -r line; exit 7");
    EXPECT_EQ(child.wait_for(50ms), std::nullopt);
    child.close_input();
    EXPECT_EQ(child.wait_for(10s), 7);
}

TEST(ChildProcess, KillEndsTheChildAndWhatItStarted) {
    // The background sleep holds the output open; only ending it too closes the output.
    auto child = shell("sleep 60 & echo started; wait");
    EXPECT_EQ(child.read_line(), "started");
    child.kill();
    EXPECT_EQ(child.wait_for(10s), -SIGKILL);
    EXPECT_EQ(read_line_within(child, 20s), std::nullopt);
    child.kill();  // an ended child is left alone
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutSigpipe) {
    auto child = shell("exit 0");
    ASSERT_EQ(child.wait_for(10s), 0);
    try {
        child.write_input(std::string(1 << 20, 'x'));
        FAIL() << "the write succeeded";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, EPIPE);
    }
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
    child.close_input();
    EXPECT_THROW(child.write_input("late\n"), OsError);
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
    try {
        ChildProcess child("/nonexistent/halvane-program", {});
        FAIL() << "the program started";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, ENOENT);
    }
}

TEST(ChildProcess, OtherChildrenDoNotInheritThePipes) {
    auto first = shell("read -r line; echo saw-end");
    // Were first's input inherited here, closing it below would not end first's read.
    auto second = shell("read -r line; echo $?");
    first.close_input();
    EXPECT_EQ(read_line_within(first, 20s), "saw-end");
    EXPECT_EQ(first.wait_for(10s), 0);
    second.close_input();
    EXPECT_EQ(second.read_line(), "1");  // read's status at the end of input
    EXPECT_EQ(second.wait_for(10s), 0);
}

TEST(ChildProcess, DestroyingItReapsAChildThatHasEnded) {
    pid_t pid = 0;
    {
        auto child = shell("echo $$");
        pid = std::stoi(child.read_line().value());
        // Wait, without reaping, until the child is a zombie.
        const auto state = [pid] {
            const auto stat = halvane::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
            return stat.substr(stat.rfind(')') + 2, 1);
        };
        for (int i = 0; i < 1000 && state() != "Z"; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(state(), "Z");
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, ErrorOutputIsDiscarded) {
    auto child = shell("echo to-error >&2; readlink /proc/$$/fd/2");
    EXPECT_EQ(all_lines(child), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(child.wait_for(10s), 0);
}

}  // namespace
}  // namespace halvane::platform
