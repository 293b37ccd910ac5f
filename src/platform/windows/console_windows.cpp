// A window program's console on Windows: the GUI subsystem starts a program without a console, so the help
// and usage errors of halvane.exe would vanish when it is started from cmd or PowerShell; attaching to the
// parent's console brings them back.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

bool leads_somewhere(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool attach_parent_console() {
    if (leads_somewhere(STD_OUTPUT_HANDLE) && leads_somewhere(STD_ERROR_HANDLE)) return true;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    ::SetConsoleOutputCP(CP_UTF8);
    // Only the streams without a destination of their own go to the console.
    if (!leads_somewhere(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0) {
        if (!std::freopen("CONOUT$", "w", stdout)) return false;
    }
    if (!leads_somewhere(STD_ERROR_HANDLE) || _fileno(stderr) < 0) {
        if (!std::freopen("CONOUT$", "w", stderr)) return false;
    }
    std::cout.clear();
    std::cerr.clear();
    return true;
}

}  // namespace halvane::platform
