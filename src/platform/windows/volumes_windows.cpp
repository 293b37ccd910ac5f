// Volumes on Windows: the volume-path-name query, and the shadow-copy helper, a Windows PowerShell script that
// owns one snapshot for as long as its standard input stays open.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on

#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"
#include "util/hashing.h"

namespace halvane::platform {
namespace {

// Longest path the system's wide-character calls accept.
constexpr DWORD PATH_BUFFER = 32768;

constexpr std::string_view VOLUME_PLACEHOLDER = "@VOLUME_BASE64@";

// The helper's line protocol: one JSON line with "path" (or "error"), then the snapshot is held until the input
// ends, then "REMOVED" or "CLEANUP_FAILED" once this script's own snapshot is deleted. Output goes to the raw
// standard output stream as UTF-8 without a byte-order mark, whatever the console's code page. The volume
// comes in as Base64, so no quoting of the path is needed.
constexpr std::string_view HELPER_SCRIPT = R"ps1($ErrorActionPreference = 'Stop'
$output = [Console]::OpenStandardOutput()
function Send-Line([string]$text) {
    $bytes = [System.Text.Encoding]::UTF8.GetBytes($text + "`n")
    $output.Write($bytes, 0, $bytes.Length)
    $output.Flush()
}
$shadowId = $null
try {
    $volume = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('@VOLUME_BASE64@'))
    $result = ([WMICLASS]'root\cimv2:Win32_ShadowCopy').Create($volume, 'ClientAccessible')
    if ($result.ReturnValue -ne 0) { throw ('VSS creation returned code ' + $result.ReturnValue) }
    $shadowId = [string]$result.ShadowID
    $shadow = Get-WmiObject -Class Win32_ShadowCopy -Filter ("ID='" + $shadowId + "'")
    $device = $null
    if ($shadow) { $device = [string]$shadow.DeviceObject }
    if (-not $device) { throw 'VSS did not return a snapshot path' }
    Send-Line (ConvertTo-Json -Compress -InputObject @{ path = $device })
    [void][Console]::In.ReadLine()
} catch {
    Send-Line (ConvertTo-Json -Compress -InputObject @{ error = [string]$_.Exception.Message })
} finally {
    if ($shadowId) {
        try {
            $owned = Get-WmiObject -Class Win32_ShadowCopy -Filter ("ID='" + $shadowId + "'")
            if (-not $owned) { throw 'snapshot not found' }
            $owned.Delete()
            Send-Line 'REMOVED'
        } catch {
            Send-Line 'CLEANUP_FAILED'
        }
    }
}
)ps1";

std::filesystem::path windows_folder() {
    std::vector<wchar_t> buffer(PATH_BUFFER);
    const DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", buffer.data(), PATH_BUFFER);
    if (length == 0 || length >= PATH_BUFFER) return L"C:/Windows";
    return std::wstring(buffer.data(), length);
}

}  // namespace

std::filesystem::path volume_path(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = absolute_path(path, error);
    if (error) throw windows_error(static_cast<DWORD>(error.value()), path);
    std::vector<wchar_t> buffer(PATH_BUFFER);
    if (!::GetVolumePathNameW(absolute.c_str(), buffer.data(), PATH_BUFFER))
        throw windows_error(::GetLastError(), absolute);
    return std::filesystem::path(buffer.data());
}

std::optional<Command> snapshot_helper_command(const std::filesystem::path& mount_point) {
    const std::string volume = path_text(mount_point);
    std::string script(HELPER_SCRIPT);
    script.replace(script.find(VOLUME_PLACEHOLDER), VOLUME_PLACEHOLDER.size(),
                   base64_encode(volume.data(), volume.size()));
    // -EncodedCommand takes the script's UTF-16LE text, which is what a wide string holds on Windows.
    const std::wstring text = wide(script);
    Command command;
    command.program = windows_folder() / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    command.arguments = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                         base64_encode(text.data(), text.size() * sizeof(wchar_t))};
    return command;
}

}  // namespace halvane::platform
