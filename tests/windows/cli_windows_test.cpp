// halvane-cli.exe as a Windows program: its configuration under a user folder whose name no ANSI code page
// holds, a local backup of a tree of such names, then verify and restore of the point, all on Wine's drive C:
// through the real command line; and the same backup onto a network share.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/json_io.h"
#include "windows/windows_support.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

fs::path cli() { return test_program(HALVANE_CLI_NAME); }

fs::path named(const fs::path& folder, const std::string& name) { return folder / path_from_utf8(name); }

ordered_json json_of(const Finished& run) {
    const auto value = parse_json(run.out);
    EXPECT_TRUE(value && value->is_object()) << "exit " << run.code << ", not JSON: " << run.out;
    return value ? *value : ordered_json();
}

// A tree whose names hold accents, CJK and emoji, with a binary file two folders down and an empty folder.
void write_unicode_tree(const fs::path& root) {
    put_file(named(root, "caf\u00e9 cr\u00e8me.txt"), "alpha\n");
    put_file(named(root, "\u65e5\u672c\u8a9e/\u30c6\u30b9\u30c8.md"), "# \u30c6\u30b9\u30c8\n");
    std::string binary;
    for (long long i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919) % 251);
    put_file(named(root, "emoji \U0001F600/\u0161\u0165\u017e \U0001F389/data.bin"), binary);
    fs::create_directories(named(root, "\u043f\u0443\u0441\u0442\u043e"));
}

class WindowsCli : public ::testing::Test {
protected:
    TempDir dir;
    fs::path user = named(dir.path(), UNICODE_NAME);
    fs::path source = named(user, "Qu\u00e9ll\u00e9 \u8cc7\u6599 \U0001F4C1");
    fs::path restores = named(user, "Wiederhergestellt \u2713");
    WideEnv appdata{L"APPDATA", (user / "AppData").native()};

    void SetUp() override {
        write_unicode_tree(source);
        fs::create_directories(restores);
    }

    Finished run(std::vector<std::string> arguments) { return run_program(cli(), arguments); }

    // Creates the set, runs it and returns its folder and its one restore point.
    std::pair<std::string, std::string> back_up(const fs::path& target) {
        const Finished created = run({"--json", "set", "create", "Docs \u00e9\u00e8", "--source", utf8_text(source),
                                      "--target", utf8_text(target), "--manual", "--open-files", "off"});
        EXPECT_EQ(created.code, 0) << created.out;
        const ordered_json record = json_of(created);
        const Finished ran = run({"-q", "run", "Docs \u00e9\u00e8"});
        EXPECT_EQ(ran.code, 0) << ran.out;
        const fs::path folder = target / "Halvane Backups" / path_from_utf8(record.value("local_storage_name", ""));
        EXPECT_TRUE(fs::is_directory(folder)) << utf8_text(folder);
        const ordered_json listing = json_of(run({"--json", "points", utf8_text(folder)}));
        std::string point;
        for (const auto& entry : listing.value("points", ordered_json::array()))
            if (entry.value("kind", "") == "snapshot") point = entry.value("id", "");
        EXPECT_FALSE(point.empty()) << listing.dump();
        return {utf8_text(folder), point};
    }

    void verify_and_restore(const std::string& folder, const std::string& point) {
        const Finished verified = run({"--json", "verify", folder, point});
        EXPECT_EQ(verified.code, 0) << verified.out;
        const fs::path destination = named(restores, "alles \u00fcberall \U0001F680");
        const Finished restored = run({"--json", "restore", folder, point, utf8_text(destination)});
        ASSERT_EQ(restored.code, 0) << restored.out;
        EXPECT_EQ(json_of(restored)["result"]["files"], 3) << restored.out;
        EXPECT_EQ(read_tree(destination), read_tree(source));
    }
};

TEST_F(WindowsCli, BacksUpVerifiesAndRestoresATreeOfUnicodeNames) {
    const fs::path target = named(user, "Sicherungen \u2713 \u5907\u4efd");
    fs::create_directories(target);
    const auto [folder, point] = back_up(target);
    // The configuration sits in the user's unicode folder and reads back.
    const fs::path config = user / "AppData" / "Halvane" / "config.json";
    ASSERT_TRUE(fs::exists(config));
    const auto stored = parse_json(read_text_file(config));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->dump().find("Qu\u00e9ll\u00e9 \u8cc7\u6599 \U0001F4C1"), std::string::npos);
    const ordered_json sets = json_of(run({"--json", "set", "list"}));
    EXPECT_NE(sets.dump().find("Docs \u00e9\u00e8"), std::string::npos) << sets.dump();
    verify_and_restore(folder, point);
}

TEST_F(WindowsCli, BacksUpToANetworkShare) {
    // Wine serves \\server\share from its prefix's dosdevices\unc\server\share folder.
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix) GTEST_SKIP() << "not under Wine: no scratch share to serve";
    const fs::path served = fs::path("Z:") / path_from_utf8(prefix) / "dosdevices" / "unc" / "halvane-host" /
                            path_from_utf8("partage \u00e9");
    fs::create_directories(served / "backups");
    const fs::path share = path_from_utf8("\\\\halvane-host\\partage \u00e9\\backups");
    ASSERT_TRUE(fs::is_directory(share)) << "no share at " << utf8_text(share);
    const auto [folder, point] = back_up(share);
    EXPECT_EQ(folder.rfind("\\\\halvane-host\\", 0), 0u) << folder;
    verify_and_restore(folder, point);
    fs::remove_all(served);
}

// Paths inside the backup typed with Windows separators select the same files as with "/", in browse, verify
// and restore; and text that goes to a pipe (or a file) stays UTF-8 bytes, with progress as plain lines.
TEST_F(WindowsCli, PathsInsideABackupTakeWindowsSeparatorsAndRedirectedTextStaysUtf8) {
    put_file(named(source, "\u00dcn\u00efc\u00f8d\u00e9/\u5b50\u4f9b/kind.txt"), "kind\n");
    const fs::path target = named(user, "Sicherungen");
    fs::create_directories(target);
    const auto [folder, point] = back_up(target);

    const Finished listed = run({"browse", folder, point, "\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b"});
    ASSERT_EQ(listed.code, 0) << listed.out;
    EXPECT_NE(listed.out.find("  kind.txt\n"), std::string::npos) << listed.out;
    const Finished top = run({"browse", folder, point});
    EXPECT_NE(top.out.find("  caf\u00e9 cr\u00e8me.txt\n"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("  emoji \U0001F600/\n"), std::string::npos) << top.out;

    const Finished verified =
        run({"--json", "verify", folder, point, "emoji \U0001F600\\\u0161\u0165\u017e \U0001F389\\"});
    ASSERT_EQ(verified.code, 0) << verified.out;
    EXPECT_EQ(json_of(verified)["result"]["files"], 1);

    const fs::path destination = named(restores, "Auswahl");
    const fs::path errors = dir.path() / "restore-errors.txt";
    platform::ChildProcess child(cli(),
                                 {"restore", folder, point, utf8_text(destination),
                                  "\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b\\kind.txt", "\u65e5\u672c\u8a9e"},
                                 std::nullopt, errors);
    child.close_input();
    const std::string out = child.read_rest();
    ASSERT_EQ(child.wait_for(120s), 0) << out;
    EXPECT_EQ(
        read_tree(destination).files,
        (std::map<std::string, std::string>{{"\u00dcn\u00efc\u00f8d\u00e9/\u5b50\u4f9b/kind.txt", "kind\n"},
                                            {"\u65e5\u672c\u8a9e/\u30c6\u30b9\u30c8.md", "# \u30c6\u30b9\u30c8\n"}}));
    EXPECT_NE(out.find("2 files recovered to " + utf8_text(destination)), std::string::npos) << out;
    // Standard error is a file: progress comes as lines, without an escape code, and names stay UTF-8.
    const std::string progress = read_text_file(errors);
    EXPECT_EQ(progress.find('\x1b'), std::string::npos) << progress;
    EXPECT_NE(progress.find("100%  "), std::string::npos) << progress;
}

}  // namespace
}  // namespace halvane::testing
