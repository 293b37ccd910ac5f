// Start with the session through a value under the current user's Run key.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::filesystem::path value_path(const std::string& name) {
    // Used for error messages; the registry calls take the root key and RUN_KEY separately.
    return std::filesystem::path(L"HKEY_CURRENT_USER\\") / RUN_KEY / wide(name);
}

}  // namespace

void set_autostart(const std::string& name, const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments, bool enabled) {
    const std::wstring value_name = wide(name);
    if (!enabled) {
        const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, value_name.c_str());
        // A value that is already gone counts as success, so disabling twice is harmless.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            throw windows_error(static_cast<DWORD>(status), value_path(name));
        return;
    }
    // The executable in double quotes, as the shell reads a Run value; the arguments are plain options.
    std::wstring data = L"\"" + executable.wstring() + L"\"";
    for (const std::string& argument : arguments) data += L" " + wide(argument);
    // The size is in bytes and includes the terminating NUL: 10 characters are stored as 22 bytes.
    const LSTATUS status = ::RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, value_name.c_str(), REG_SZ, data.c_str(),
                                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) throw windows_error(static_cast<DWORD>(status), value_path(name));
}

std::optional<std::string> autostart_command(const std::string& name) {
    const std::wstring value_name = wide(name);
    DWORD size = 0;
    // Called without a buffer, this only asks for the size in bytes; the flag refuses values that
    // are not REG_SZ.
    LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value_name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
    // Any failure, not just a missing value, is reported as no command.
    if (status != ERROR_SUCCESS) return std::nullopt;
    // One spare character on top of the reported size: 20 bytes give room for 11 characters.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value_name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &size);
    // The value may have grown or vanished since the size was asked for; that too gives no
    // command.
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The buffer is longer than the text, so cut at the first NUL; otherwise the padding would end
    // up in the result.
    data.resize(wcsnlen(data.c_str(), data.size()));
    return narrow(data);
}

}  // namespace halvane::platform
