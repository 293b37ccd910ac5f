// Text on a Windows console and paths typed the Windows way. A console is made in this process and its screen
// read back character by character, so what a user would see is what the test checks: the text of
// TerminalText, and halvane-cli.exe started on the console. Wine draws a console only when it has a display
// (the ctest test "windows.console" gives it a private X server); without one these cases are skipped, and
// the rest run anywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "util/json_io.h"
#include "windows/windows_support.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// ---- Paths typed the Windows way ----------------------------------------------------------------------------

TEST(WindowsBackupPaths, BackslashesSeparateNamesAsSlashesDo) {
    const struct {
        std::string typed, path;
    } cases[] = {
        {"Docs/2024", "Docs/2024"},
        {"\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b", "\u00dcn\u00efc\u00f8d\u00e9/\u5b50\u4f9b"},
        {"a\\b/c\\d.txt", "a/b/c/d.txt"},
        {"Docs\\", "Docs/"},
        // Forms no backup holds stay recognisable for the path checks to refuse.
        {"\\Docs", "/Docs"},
        {"C:\\Docs", "C:/Docs"},
        {"\\\\server\\share", "//server/share"},
        {"con\\a.", "con/a."},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::backup_path_from_user(c.typed), c.path) << c.typed;
}

TEST(WindowsHelp, NamesTheProgramAndTheAppDataFolderOnly) {
    const Finished help = run_program(test_program(HALVANE_CLI_NAME), {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: halvane-cli [OPTIONS] SUBCOMMAND"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("config.json, in\n  %APPDATA%\\Halvane.\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("XDG"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("~/.config"), std::string::npos) << help.out;
}

// ---- Standard streams that are no console ------------------------------------------------------------------

// Under ctest both streams are pipes: they keep their buffers and bytes, and no escape code is wanted there.
TEST(WindowsTerminalText, LeavesStreamsThatAreNoConsoleAsTheyAre) {
    ASSERT_FALSE(platform::is_terminal(1));
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    {
        platform::TerminalText terminal;
        EXPECT_EQ(std::cout.rdbuf(), out);
        EXPECT_EQ(std::cerr.rdbuf(), err);
        EXPECT_FALSE(platform::terminal_escape_codes(1));
        EXPECT_FALSE(platform::terminal_escape_codes(2));
    }
    EXPECT_EQ(std::cout.rdbuf(), out);
}

// ---- A console -----------------------------------------------------------------------------------------------

// A new console of this process, with the standard handles on it while it lives; the previous ones come back
// at the end.
class NewConsole {
public:
    NewConsole() {
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
            _saved.push_back(::GetStdHandle(which));
        ::FreeConsole();
        if (!::AllocConsole()) return;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        _screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
        _input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        // Wine without a display makes a console that refuses every call.
        _usable = _screen != INVALID_HANDLE_VALUE && ::GetConsoleMode(_screen, &mode);
        ::SetStdHandle(STD_INPUT_HANDLE, _input);
        ::SetStdHandle(STD_OUTPUT_HANDLE, _screen);
        ::SetStdHandle(STD_ERROR_HANDLE, _screen);
    }
    ~NewConsole() {
        if (_screen != INVALID_HANDLE_VALUE) ::CloseHandle(_screen);
        if (_input != INVALID_HANDLE_VALUE) ::CloseHandle(_input);
        // Wine's FreeConsole closes the standard handles it finds, so the previous ones come back only after it.
        ::FreeConsole();
        ::SetStdHandle(STD_INPUT_HANDLE, _saved[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, _saved[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, _saved[2]);
    }
    NewConsole(const NewConsole&) = delete;
    NewConsole& operator=(const NewConsole&) = delete;

    bool usable() const { return _usable; }
    HANDLE screen() const { return _screen; }
    HANDLE input() const { return _input; }

    DWORD mode() const {
        DWORD mode = 0;
        ::GetConsoleMode(_screen, &mode);
        return mode;
    }

    // What the screen shows, as UTF-8 lines without their trailing blanks, up to the last line that is not blank.
    std::string text() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ::GetConsoleScreenBufferInfo(_screen, &info);
        std::string shown;
        std::string blank_lines;
        for (SHORT row = 0; row < info.dwSize.Y; ++row) {
            std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ::ReadConsoleOutputCharacterW(_screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &read);
            line.resize(read);
            while (!line.empty() && line.back() == L' ') line.pop_back();
            if (line.empty()) {
                blank_lines += '\n';
                continue;
            }
            shown += blank_lines + utf8_text(fs::path(line)) + '\n';
            blank_lines.clear();
        }
        return shown;
    }

private:
    std::vector<HANDLE> _saved;
    HANDLE _screen = INVALID_HANDLE_VALUE;
    HANDLE _input = INVALID_HANDLE_VALUE;
    bool _usable = false;
};

// The run of "windows.console" asks for the console cases (HALVANE_REQUIRE_CONSOLE), so they cannot pass by
// being skipped there.
#define REQUIRE_CONSOLE(console)                                                            \
    if (!(console).usable()) {                                                              \
        if (std::getenv("HALVANE_REQUIRE_CONSOLE")) FAIL() << "no console could be made";   \
        GTEST_SKIP() << "Wine makes no console without a display (ctest: windows.console)"; \
    }

TEST(WindowsConsole, TerminalTextShowsUtf8AsItIsAndTurnsEscapeCodesOnForItsLifeOnly) {
    NewConsole console;
    REQUIRE_CONSOLE(console);
    const DWORD before = console.mode();
    std::streambuf* out = std::cout.rdbuf();
    {
        platform::TerminalText terminal;
        EXPECT_TRUE(platform::is_terminal(1));
        EXPECT_TRUE(platform::terminal_escape_codes(1));
        EXPECT_TRUE(platform::terminal_escape_codes(2));
        EXPECT_NE(console.mode() & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
        std::cout << "Caf\u00e9 " << UNICODE_NAME << std::endl;
        // A character cut between two writes, each flushed, still arrives whole.
        const std::string cut = "\u5b50\U0001F389";
        std::cerr << cut.substr(0, 2) << std::flush;
        std::cerr << cut.substr(2, 4) << std::flush;
        std::cerr << cut.substr(6) << '\n';
        std::cout << "last line" << std::flush;
    }
    EXPECT_EQ(std::cout.rdbuf(), out);
    EXPECT_EQ(console.mode(), before);
    EXPECT_EQ(console.text(), "Caf\u00e9 " + UNICODE_NAME + "\n\u5b50\U0001F389\nlast line\n");
}

// Puts `text` into the console's input as if it were typed.
void type_into(const NewConsole& console, const std::wstring& text) {
    std::vector<INPUT_RECORD> keys;
    for (const wchar_t c : text)
        for (const BOOL down : {TRUE, FALSE}) {
            INPUT_RECORD key{};
            key.EventType = KEY_EVENT;
            key.Event.KeyEvent.bKeyDown = down;
            key.Event.KeyEvent.wRepeatCount = 1;
            key.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
            key.Event.KeyEvent.uChar.UnicodeChar = c;
            keys.push_back(key);
        }
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(console.input(), keys.data(), static_cast<DWORD>(keys.size()), &written));
    ASSERT_EQ(written, keys.size());
}

// What is typed arrives as UTF-8, with echo on or off (as at a password prompt): the C library would read the
// console's code page, and a password with an accent would not be the desktop client's password.
TEST(WindowsConsole, TypedLinesArriveAsUtf8) {
    NewConsole console;
    REQUIRE_CONSOLE(console);
    type_into(console, L"Passw\u00f6rd \u5b50\u4f9b\r");
    EXPECT_EQ(platform::read_terminal_line(), "Passw\u00f6rd \u5b50\u4f9b");
    ASSERT_TRUE(platform::set_input_echo(false));
    type_into(console, L"\u00e9t\u00e9\r");
    EXPECT_EQ(platform::read_terminal_line(), "\u00e9t\u00e9");
    EXPECT_TRUE(platform::set_input_echo(true));
    EXPECT_EQ(console.text().find("\u00e9t\u00e9"), std::string::npos) << console.text();
}

TEST(WindowsTerminalInput, AnInputThatIsNoConsoleIsReadAsItComes) {
    // Under ctest standard input is a pipe or NUL.
    EXPECT_EQ(platform::read_terminal_line(), std::nullopt);
}

// Starts halvane-cli.exe on the console and waits for its end; its exit code.
int run_on_console(const NewConsole& console, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + test_program(HALVANE_CLI_NAME).native() + L"\"";
    for (const auto& argument : arguments) line += L" \"" + to_wide(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = console.input();
    startup.hStdOutput = console.screen();
    startup.hStdError = console.screen();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    ::WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

TEST(WindowsConsole, HalvaneCliShowsUnicodeNamesOnAConsoleAsTheyAre) {
    TempDir dir;
    const fs::path user = dir.path() / path_from_utf8(UNICODE_NAME);
    const fs::path source = user / path_from_utf8("Caf\u00e9 \u8cc7\u6599");
    const fs::path target = user / "backups";
    fs::create_directories(source);
    fs::create_directories(target);
    WideEnv appdata{L"APPDATA", (user / "AppData").native()};
    const Finished created =
        run_program(test_program(HALVANE_CLI_NAME),
                    {"set", "create", "Caf\u00e9 \u5b50\u4f9b \U0001F600", "--source", utf8_text(source), "--target",
                     utf8_text(target), "--manual", "--open-files", "off"});
    ASSERT_EQ(created.code, 0) << created.out;

    NewConsole console;
    REQUIRE_CONSOLE(console);
    ASSERT_EQ(run_on_console(console, {"set", "list"}), 0) << console.text();
    const std::string shown = console.text();
    EXPECT_NE(shown.find("Caf\u00e9 \u5b50\u4f9b \U0001F600"), std::string::npos) << shown;
}

// A password typed into halvane-cli.exe's prompt on a console is stored as the UTF-8 text that was typed.
TEST(WindowsConsole, HalvaneCliTakesATypedPasswordAsItWasTyped) {
    TempDir dir;
    const fs::path user = dir.path() / path_from_utf8(UNICODE_NAME);
    const fs::path source = user / "Daten";
    const fs::path target = user / "backups";
    fs::create_directories(source);
    fs::create_directories(target);
    WideEnv appdata{L"APPDATA", (user / "AppData").native()};
    const std::string service = "Halvane Backup console test " + utf8_text(dir.path().filename());

    NewConsole console;
    REQUIRE_CONSOLE(console);
    type_into(console, L"Passw\u00f6rd \u5b50\u4f9b\r");
    ASSERT_EQ(run_on_console(console, {"--keyring-service", service, "set", "create", "Datenbank", "--source",
                                       utf8_text(source), "--target", utf8_text(target), "--manual", "--open-files",
                                       "off", "--firebird", "--gbak", utf8_text(probe())}),
              0)
        << console.text();
    const auto listed = parse_json(run_program(test_program(HALVANE_CLI_NAME), {"--json", "set", "list"}).out);
    ASSERT_TRUE(listed && listed->is_object()) << console.text();
    std::string id;
    for (const auto& set : listed->value("sets", ordered_json::array())) id = set.value("id", "");
    ASSERT_FALSE(id.empty()) << listed->dump();
    EXPECT_EQ(platform::credential_get(service, "firebird:" + id), "Passw\u00f6rd \u5b50\u4f9b");
    platform::credential_delete(service, "firebird:" + id);
}

}  // namespace
}  // namespace halvane::testing
