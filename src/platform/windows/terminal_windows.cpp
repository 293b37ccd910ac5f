// The terminal on Windows: a console handle and its echo mode. _isatty is true for NUL as well, so the
// console mode query is the test.
#include <windows.h>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

HANDLE standard_handle(int stream) {
    return ::GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool is_terminal(int stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(standard_handle(stream), &mode) != FALSE;
}

bool set_input_echo(bool enabled) {
    const HANDLE input = standard_handle(0);
    DWORD mode = 0;
    if (!::GetConsoleMode(input, &mode)) return false;
    mode = enabled ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    return ::SetConsoleMode(input, mode) != FALSE;
}

}  // namespace halvane::platform
