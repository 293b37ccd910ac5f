// The terminal on POSIX: isatty and the termios echo flag. A terminal takes UTF-8 bytes as they are, so the
// program's text needs no change on the way.
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

// The mode before echo went off, restored as it was (a signal handler may do it).
termios saved_mode{};
volatile bool echo_is_off = false;

}  // namespace

struct TerminalText::State {};

TerminalText::TerminalText() = default;

TerminalText::~TerminalText() = default;

bool is_terminal(int stream) { return ::isatty(stream) == 1; }

bool terminal_escape_codes(int stream) { return is_terminal(stream); }

std::optional<std::string> read_terminal_line() { return std::nullopt; }

bool set_input_echo(bool enabled) {
    if (enabled) {
        if (!echo_is_off) return true;
        echo_is_off = false;
        return ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode) == 0;
    }
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
    saved_mode = mode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Off before any prompt appears, so that nothing typed after it is echoed or flushed.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) != 0) return false;
    echo_is_off = true;
    return true;
}

}  // namespace halvane::platform
