// The elevated restart through the shell's "runas" verb, which shows the administrator-approval prompt.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>

#include <shellapi.h>
// clang-format on

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {

bool shell_execute_elevated(const std::filesystem::path& file, const std::string& parameters,
                            const std::filesystem::path& directory) {
    const std::wstring wide_parameters = wide(parameters);
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, L"runas", file.c_str(), wide_parameters.c_str(), directory.c_str(), SW_SHOWNORMAL);
    // Values of 32 and below are error codes, by the function's old convention.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace halvane::platform
