// Folders, identity, administrator test, file syncing and path comparison on Windows.
// windows.h first: the other Win32 headers build on its types.
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
// The APPDATA variable wins when it is set and not empty; the shell is asked only without it. If
// neither gives a folder the call throws, because an empty base would turn the result into the
// relative path "Halvane".
std::filesystem::path app_data_dir() {
    if (auto appdata = env(L"APPDATA")) return std::filesystem::path(*appdata) / L"Halvane";
    wchar_t* folder = nullptr;
    std::filesystem::path base;
    // The shell allocates `folder`, so its text is copied into `base` before the release below.
    // That release also runs after a failure, where CoTaskMemFree accepts null.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) base = folder;
    ::CoTaskMemFree(folder);
    if (base.empty()) throw windows_error(ERROR_PATH_NOT_FOUND, std::filesystem::path(L"%APPDATA%"));
    return base / L"Halvane";
}

std::string app_data_dir_rule() { return "%APPDATA%\\Halvane"; }

std::string computer_name() {
    if (auto name = env(L"COMPUTERNAME")) return narrow(*name);
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success `size` holds the length without the terminating null, which is the count narrow()
    // takes.
    if (::GetComputerNameW(buffer, &size) && size > 0) return narrow(buffer, size);
    return "Windows PC";
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw windows_error(::GetLastError());
        // A path that does not fit is cut off and reported with the full buffer size, so only a
        // smaller length proves it complete. Otherwise the buffer doubles, 260 to 520 to 1040, and
        // the query repeats.
        if (length < buffer.size()) {
            std::error_code error;
            std::filesystem::path path(std::wstring(buffer.data(), length));
            auto resolved = std::filesystem::weakly_canonical(path, error);
            return error ? path : resolved;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Splits the wide command line again, since argv may have lost characters that the process code
// page lacks; argv serves only when the split fails.
std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide_arguments) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide_arguments[i], std::wcslen(wide_arguments[i])));
    ::LocalFree(wide_arguments);
    return arguments;
}

bool is_admin() { return ::IsUserAnAdmin() != FALSE; }

void sync_file(std::FILE* file) {
    // The order matters: fflush hands the C runtime's buffer to the system, and only then can
    // _commit force those bytes to disk.
    if (std::fflush(file) != 0) throw_errno();
    if (::_commit(::_fileno(file)) != 0) throw_errno();
}

// Flushing a whole volume needs administrator rights on Windows; the file alone is synced.
bool sync_file_system(std::FILE* file) {
    sync_file(file);
    return false;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto& left = a.native();
    const auto& right = b.native();
    // The file system's own rule: ordinal, ignoring case by the upper-case table, not by the user's locale.
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace halvane::platform
