// File times and the local zone's name on Windows.
#include <windows.h>

#include <ctime>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

// Nanoseconds since 1970 to 100-nanosecond ticks since 1601.
FILETIME file_time(std::int64_t nanoseconds) {
    std::int64_t ticks = nanoseconds / 100;
    // Division rounds toward zero, so an earlier time with a remainder moves down one tick: -150
    // ns gives -1, then -2, the tick that contains it.
    if (nanoseconds % 100 < 0) --ticks;
    // Even the smallest 64-bit nanosecond count is about -92233720368547759 ticks, so the sum
    // stays positive and the cast to unsigned keeps its value.
    const auto value = static_cast<std::uint64_t>(ticks + 116444736000000000LL);
    FILETIME out{};
    out.dwLowDateTime = static_cast<DWORD>(value & 0xffffffffu);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return out;
}

}  // namespace

void set_file_times(const std::filesystem::path& path, std::int64_t accessed_ns, std::int64_t modified_ns) {
    // Backup semantics let the same call open folders.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), path);
    const FILETIME accessed = file_time(accessed_ns);
    const FILETIME modified = file_time(modified_ns);
    const BOOL done = ::SetFileTime(handle, nullptr, &accessed, &modified);
    // The error code is read before CloseHandle, which could overwrite it.
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(handle);
    if (!done) throw windows_error(error, path);
}

// The given second decides between the daylight and the standard name, but the names come from the
// zone settings in force now. Any failure yields an empty string.
std::string local_zone_name(std::int64_t utc_seconds) {
    const __time64_t when = utc_seconds;
    std::tm local{};
    if (::_localtime64_s(&local, &when) != 0) return {};
    TIME_ZONE_INFORMATION zone{};
    if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return {};
    return narrow(local.tm_isdst > 0 ? zone.DaylightName : zone.StandardName,
                  ::wcsnlen(local.tm_isdst > 0 ? zone.DaylightName : zone.StandardName, 32));
}

}  // namespace halvane::platform
