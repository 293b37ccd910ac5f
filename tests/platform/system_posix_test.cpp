// Folders and identity as the rest of the client finds them through the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "support/test_support.h"

namespace halvane::platform {
namespace {

using halvane::testing::EnvGuard;

// Exercises the platform functions against the real system and checks them by independent means:
// environment variables set for each case, POSIX calls, and the files written. The functions have
// to read the environment when called, since one process calls them repeatedly under different
// values. The autostart tests point XDG_CONFIG_HOME at a temporary folder, write an entry there,
// and read it back both through autostart_command and as a raw file.
TEST(AppDataDir, PrefersAppDataThenXdgConfigThenHome) {
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/a/roaming", "/x/config", "/h", "/a/roaming/Halvane"},
        {std::nullopt, "/x/config", "/h", "/x/config/Halvane"},
        {"", "/x/config", "/h", "/x/config/Halvane"},  // an empty value counts as unset
        {std::nullopt, std::nullopt, "/h", "/h/.config/Halvane"},
    };
    for (const auto& c : cases) {
        EnvGuard appdata("APPDATA", c.appdata), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(app_data_dir(), std::filesystem::path(c.expected));
    }
}

TEST(ComputerName, UsesComputerNameThenHostName) {
    {
        // This guard sits in a block of its own so that it ends before the next guard takes over
        // the same variable.
        EnvGuard name("COMPUTERNAME", "OFFICE-PC");
        EXPECT_EQ(computer_name(), "OFFICE-PC");
    }
    EnvGuard name("COMPUTERNAME", std::nullopt);
    // The last byte is kept out of the call and stays zero, because gethostname need not terminate
    // a name it has to cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computer_name(), host[0] ? std::string(host) : std::string("Windows PC"));
}

TEST(ExecutablePath, IsTheRunningProgram) {
    const auto path = executable_path();
    EXPECT_TRUE(path.is_absolute());
    // equivalent follows links and compares the files themselves; the canonical check after it
    // also demands a path without links or dot parts.
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(path, std::filesystem::canonical(path));
}

TEST(IsAdmin, FollowsTheEffectiveUser) { EXPECT_EQ(is_admin(), ::geteuid() == 0); }

TEST(Autostart, WritesAndRemovesTheSessionEntry) {
    halvane::testing::TempDir dir;
    EnvGuard xdg("XDG_CONFIG_HOME", dir.path().string());

    set_autostart("HalvaneBackup", "/opt/halvane/halvane", {"--background"}, true);
    const auto file = dir / "autostart/HalvaneBackup.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(autostart_command("HalvaneBackup"), "\"/opt/halvane/halvane\" --background");
    EXPECT_EQ(halvane::testing::read_file(file).rfind("[Desktop Entry]\n", 0), 0u);

    set_autostart("HalvaneBackup", "/opt/halvane/halvane", {"--background"}, false);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(autostart_command("HalvaneBackup"), std::nullopt);
    // Removal goes by the name alone, so an empty program path is accepted here.
    EXPECT_NO_THROW(set_autostart("HalvaneBackup", "", {}, false));  // already gone
    // No temporary files are left beside the entry.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "autostart"));
}

TEST(Autostart, EscapesEveryCharacterThatCouldChangeTheCommand) {
    // What the desktop reads back must be the one program with its one option: no field codes, no second
    // line, no shell expansion.
    struct Case {
        std::string executable;
        std::string exec;
    };
    // Two layers of escaping add up. Quoting puts a backslash before a dollar sign, backtick,
    // quote or backslash, and the entry's string format then doubles each backslash: a dollar sign
    // gets two in front, and one backslash becomes four.
    const Case cases[] = {
        {"/opt/Halvane Backup/halvane", "\"/opt/Halvane Backup/halvane\" --background"},
        {"/opt/100%/halvane", "\"/opt/100%%/halvane\" --background"},
        {"/opt/$HOME/`id`/halvane", "\"/opt/\\\\$HOME/\\\\`id\\\\`/halvane\" --background"},
        {"/opt/a\"b/halvane", "\"/opt/a\\\\\"b/halvane\" --background"},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\" --background"},
        {"/opt/two\nlines", "\"/opt/two\\nlines\" --background"},
    };
    halvane::testing::TempDir dir;
    EnvGuard xdg("XDG_CONFIG_HOME", dir.path().string());
    for (const auto& c : cases) {
        set_autostart("HalvaneBackup", c.executable, {"--background"}, true);
        EXPECT_EQ(autostart_command("HalvaneBackup"), c.exec) << c.executable;
        const std::string entry = halvane::testing::read_file(dir / "autostart/HalvaneBackup.desktop");
        // A raw line feed from the path would make this seven; the escaped one is a backslash and
        // the letter n.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6) << "no extra key line for " << c.executable;
    }
}

}  // namespace
}  // namespace halvane::platform
