// Windows command-line quoting of the elevated restart, and the restart's failure where no prompt exists.
#include "core/shell/elevation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <stdexcept>

#include "support/test_support.h"
#include "util/text.h"

namespace halvane {
namespace {

// The reading side of the Windows rules (CommandLineToArgvW for arguments after the program name), so the
// quoting can be checked by a round trip as well as by its exact text.
std::vector<std::string> split_windows_command_line(const std::string& line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string argument;
        bool in_quotes = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\') {
                size_t backslashes = 0;
                while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
                if (i < line.size() && line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                in_quotes = !in_quotes;
                ++i;
                continue;
            }
            if (!in_quotes && (c == ' ' || c == '\t')) break;
            argument += c;
            ++i;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

struct QuotingCase {
    const char* what;
    std::vector<std::string> arguments;
    std::string expected;
};

void PrintTo(const QuotingCase& c, std::ostream* out) { *out << c.what; }

class WindowsCommandLine : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(WindowsCommandLine, QuotesByTheWindowsRules) {
    const auto& c = GetParam();
    EXPECT_EQ(windows_command_line(c.arguments), c.expected) << c.what;
}

TEST_P(WindowsCommandLine, ReadsBackAsTheSameArguments) {
    const auto& c = GetParam();
    EXPECT_EQ(split_windows_command_line(windows_command_line(c.arguments)), c.arguments) << c.what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCommandLine,
    ::testing::Values(
        QuotingCase{"plain", {"abc"}, "abc"},
        QuotingCase{"empty argument", {""}, "\"\""},
        QuotingCase{"blank", {"a b"}, "\"a b\""},
        QuotingCase{"tab", {"a\tb"}, "\"a\tb\""},
        QuotingCase{"embedded quote", {"a\"b"}, "a\\\"b"},
        QuotingCase{"only a quote", {"\""}, "\\\""},
        QuotingCase{"one backslash before a quote", {"a\\\"b"}, "a\\\\\\\"b"},
        QuotingCase{"two backslashes before a quote", {"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
        QuotingCase{"quotes in a quoted argument", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
        QuotingCase{"backslashes elsewhere stay", {"C:\\Users\\a b\\x"}, "\"C:\\Users\\a b\\x\""},
        QuotingCase{"trailing backslash, unquoted", {"C:\\dir\\"}, "C:\\dir\\"},
        QuotingCase{"trailing backslash, quoted", {"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        QuotingCase{"two trailing backslashes, quoted", {"C:\\my dir\\\\"}, "\"C:\\my dir\\\\\\\\\""},
        QuotingCase{"blank and a quote after backslashes", {"a \\\"b"}, "\"a \\\\\\\"b\""},
        QuotingCase{"several arguments", {"--resume-job", "job 1", "", "--wait-for-exit"},
                    "--resume-job \"job 1\" \"\" --wait-for-exit"},
        QuotingCase{"no arguments", {}, ""}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });
// clang-format on

TEST(RestartElevated, FailsWithTheUserFacingMessageWhereThereIsNoPrompt) {
    testing::TempDir dir;
    testing::EnvGuard appdata("APPDATA", dir.path().string());
    try {
        restart_elevated("set-1");
        FAIL() << "restart_elevated returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Administrator approval was cancelled or Windows could not restart Halvane. No backup was "
                     "started; the current app is still running.");
    }
}

TEST(ResolvedPath, MakesAbsoluteAndResolvesLinksOfTheExistingPart) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const auto base = std::filesystem::canonical(dir.path());
    EXPECT_EQ(resolved_path(dir / "link" / "config.json"), base / "real" / "config.json");
    EXPECT_EQ(resolved_path(dir / "real" / ".." / "link" / "missing" / "x"), base / "real" / "missing" / "x");
    EXPECT_TRUE(resolved_path("relative.json").is_absolute());
}

}  // namespace
}  // namespace halvane
