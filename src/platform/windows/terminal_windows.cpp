// The terminal on Windows: a console handle, its echo mode, and UTF-8 text on it. _isatty is true for NUL as
// well, so the console mode query is the test. The C library writes narrow text to a console in the console's
// code page, which turns "Café" into "CafÃ©"; a console stream therefore gets a buffer that hands complete
// characters to WriteConsoleW, and a redirected stream keeps its UTF-8 bytes. Typed lines come the same way
// back, through ReadConsoleW.
#include <windows.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

HANDLE standard_handle(int stream) {
    return ::GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool console_mode(HANDLE handle, DWORD& mode) { return ::GetConsoleMode(handle, &mode) != FALSE; }

// The length of the text that ends on a whole UTF-8 sequence: a sequence cut by the end of a write waits for
// its last bytes, so that it is not shown as two replacement characters.
std::size_t complete_prefix(const std::string& text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

// A stream buffer that writes UTF-8 text to a console as wide characters. Text is held until a line ends, the
// stream is flushed or 4 KiB have gathered; bytes that are not UTF-8 show as U+FFFD. It keeps no put area, so
// every write comes through the members below, which take a lock: the engine's and the scheduler's threads
// write to std::cerr too, as the C library's own locked streams let them.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : _console(console) {}
    ~ConsoleBuffer() override { _write(_pending.size()); }
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

protected:
    int_type overflow(int_type c) override {
        std::lock_guard lock(_mutex);
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return _write(complete_prefix(_pending)) ? traits_type::not_eof(c) : traits_type::eof();
        _pending += traits_type::to_char_type(c);
        if ((c == '\n' || _pending.size() >= LIMIT) && !_write(complete_prefix(_pending))) return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard lock(_mutex);
        _pending.append(text, static_cast<std::size_t>(count));
        const bool line = std::char_traits<char>::find(text, static_cast<std::size_t>(count), '\n') != nullptr;
        if ((line || _pending.size() >= LIMIT) && !_write(complete_prefix(_pending))) return 0;
        return count;
    }

    int sync() override {
        std::lock_guard lock(_mutex);
        return _write(complete_prefix(_pending)) ? 0 : -1;
    }

private:
    static constexpr std::size_t LIMIT = 4096;

    // Writes the first `size` bytes of the pending text; false when the console refused them.
    bool _write(std::size_t size) {
        if (size == 0) return true;
        std::wstring wide(size, L'\0');
        const int length = ::MultiByteToWideChar(CP_UTF8, 0, _pending.data(), static_cast<int>(size), wide.data(),
                                                 static_cast<int>(wide.size()));
        _pending.erase(0, size);
        for (int done = 0; done < length;) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min(length - done, 8192));
            if (!::WriteConsoleW(_console, wide.data() + done, chunk, &written, nullptr) || written == 0) return false;
            done += static_cast<int>(written);
        }
        return true;
    }

    HANDLE _console;
    std::mutex _mutex;
    std::string _pending;
};

// One of the two output streams as TerminalText found it and what it changed.
struct ConsoleStream {
    std::ostream* stream = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    bool mode_changed = false;
    std::streambuf* previous = nullptr;
    std::unique_ptr<ConsoleBuffer> buffer;
};

}  // namespace

struct TerminalText::State {
    std::array<ConsoleStream, 2> streams;
};

TerminalText::TerminalText() : _state(std::make_unique<State>()) {
    std::ostream* streams[] = {&std::cout, &std::cerr};
    for (int i = 0; i < 2; ++i) {
        ConsoleStream& console = _state->streams[i];
        console.stream = streams[i];
        console.handle = standard_handle(i + 1);
        if (!console_mode(console.handle, console.mode)) continue;
        const DWORD wanted = console.mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
        // A console without virtual-terminal processing refuses the mode; terminal_escape_codes then says so.
        console.mode_changed = wanted != console.mode && ::SetConsoleMode(console.handle, wanted);
        console.stream->flush();
        console.buffer = std::make_unique<ConsoleBuffer>(console.handle);
        console.previous = console.stream->rdbuf(console.buffer.get());
    }
}

TerminalText::~TerminalText() {
    for (ConsoleStream& console : _state->streams) {
        if (!console.buffer) continue;
        console.stream->flush();
        console.stream->rdbuf(console.previous);
        console.buffer.reset();
        if (console.mode_changed) ::SetConsoleMode(console.handle, console.mode);
    }
}

bool is_terminal(int stream) {
    DWORD mode = 0;
    return console_mode(standard_handle(stream), mode);
}

bool terminal_escape_codes(int stream) {
    DWORD mode = 0;
    return console_mode(standard_handle(stream), mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<std::string> read_terminal_line() {
    const HANDLE input = standard_handle(0);
    DWORD mode = 0;
    if (!console_mode(input, mode)) return std::nullopt;
    std::wstring line;
    for (;;) {
        wchar_t buffer[256];
        DWORD read = 0;
        if (!::ReadConsoleW(input, buffer, 256, &read, nullptr) || read == 0) break;
        line.append(buffer, read);
        if (line.back() == L'\n') break;
    }
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    std::string text(line.size() * 3, '\0');
    text.resize(
        static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                                       text.data(), static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

bool set_input_echo(bool enabled) {
    const HANDLE input = standard_handle(0);
    DWORD mode = 0;
    if (!::GetConsoleMode(input, &mode)) return false;
    mode = enabled ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    return ::SetConsoleMode(input, mode) != FALSE;
}

}  // namespace halvane::platform
