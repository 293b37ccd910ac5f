// The client's shell on the real Win32 services: secrets through ClientConfig in the Credential Manager, the
// Run value that configure_autostart writes and removes, the app-data folder from the known-folder call, and
// config.json saved and loaded under a user folder whose name no ANSI code page holds.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <wincred.h>
// clang-format on
#include <gtest/gtest.h>

#include "core/shell/config.h"
#include "util/ids.h"
#include "windows/windows_support.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value(const wchar_t* name) {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(size / sizeof(wchar_t) - 1);
    return value;
}

class WindowsShell : public ::testing::Test {
protected:
    TempDir dir;
    fs::path user = dir.path() / path_from_utf8(UNICODE_NAME);
    WideEnv appdata{L"APPDATA", (user / "AppData").native()};
};

TEST_F(WindowsShell, SecretsRoundTripThroughTheCredentialManager) {
    ClientConfig config;
    config.keyring_service = "HalvaneTest-" + uuid4();
    EXPECT_EQ(config.token(), std::nullopt);
    const std::string secret = "t\u00f6k\u20acn \u7528\u6237 \U0001F511";
    config.set_token(secret);
    EXPECT_EQ(config.token(), secret);
    config.set_encryption_password("set-1", "p\u00e4ss");
    EXPECT_EQ(config.encryption_password("set-1"), "p\u00e4ss");
    EXPECT_EQ(config.encryption_password("set-2"), std::nullopt);

    // A real generic credential that another program reads with CredReadW, not a file of ours.
    PCREDENTIALW found = nullptr;
    const std::wstring prefix = to_wide(config.keyring_service + ":");
    DWORD count = 0;
    PCREDENTIALW* all = nullptr;
    ASSERT_TRUE(::CredEnumerateW((prefix + L"*").c_str(), 0, &count, &all)) << ::GetLastError();
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(::CredReadW(all[0]->TargetName, CRED_TYPE_GENERIC, 0, &found));
    EXPECT_EQ(found->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    ::CredFree(found);
    ::CredFree(all);

    config.clear_token();
    EXPECT_EQ(config.token(), std::nullopt);
    // Only the password's entry is left; it is removed by its own target name.
    ASSERT_TRUE(::CredEnumerateW((prefix + L"*").c_str(), 0, &count, &all));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(::CredDeleteW(all[0]->TargetName, CRED_TYPE_GENERIC, 0));
    ::CredFree(all);
    EXPECT_EQ(config.encryption_password("set-1"), std::nullopt);
}

TEST_F(WindowsShell, AutostartWritesAndRemovesTheRunValue) {
    ClientConfig config;
    config.configure_autostart(true);
    const auto value = run_value(L"HalvaneBackup");
    ASSERT_TRUE(value);
    const std::wstring expected = L"\"" + platform::executable_path().native() + L"\" --background";
    EXPECT_EQ(*value, expected);
    EXPECT_EQ(platform::autostart_command("HalvaneBackup"), utf8_text(fs::path(expected)));
    EXPECT_EQ(config.setting("run_at_startup"), true);

    config.configure_autostart(false);
    EXPECT_EQ(run_value(L"HalvaneBackup"), std::nullopt);
    EXPECT_EQ(platform::autostart_command("HalvaneBackup"), std::nullopt);
    EXPECT_EQ(config.setting("run_at_startup"), false);
    // Removing what is not there is no error.
    config.configure_autostart(false);
}

TEST_F(WindowsShell, AppDataComesFromTheKnownFolderWithoutTheVariable) {
    EXPECT_EQ(platform::app_data_dir(), user / "AppData" / "Halvane");
    WideEnv unset(L"APPDATA", std::nullopt);
    wchar_t* folder = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)));
    const fs::path roaming(folder);
    ::CoTaskMemFree(folder);
    EXPECT_EQ(platform::app_data_dir(), roaming / "Halvane");
    EXPECT_TRUE(roaming.is_absolute());
}

TEST_F(WindowsShell, ConfigSavesAndLoadsUnderAUnicodeUserFolder) {
    {
        ClientConfig config;
        EXPECT_EQ(config.directory(), user / "AppData" / "Halvane");
        config.put("note", "caf\u00e9 \u65e5\u672c \U0001F600");
        config.save();
        config.put("note", "changed");
        config.save();
    }
    ClientConfig again;
    EXPECT_EQ(again.setting("note"), "changed");
    // Only config.json remains: the temporary file of each save is gone.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(again.directory()))
        names.push_back(utf8_text(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace halvane::testing
