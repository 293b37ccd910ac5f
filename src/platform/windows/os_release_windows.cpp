// The Windows release name ("10" or "11") from the true version numbers, which RtlGetVersion reports without
// the compatibility shims of GetVersionEx.
#include <windows.h>

#include "platform/platform.h"

namespace halvane::platform {

std::string os_release() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return "";
    // Through void*: GetProcAddress gives a generic function pointer that the compiler would not cast directly.
    auto function =
        reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!function) return "";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (function(&info) != 0) return "";
    if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000) return "11";
    if (info.dwMajorVersion == 10) return "10";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) return "8.1";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) return "8";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) return "7";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

}  // namespace halvane::platform
