// Helpers of the Windows suites: environment variables set with their wide-character value (the C library's
// setenv has no Windows form, and _putenv_s would pass the text through the ANSI code page), the probe
// program and halvane-cli.exe as real children, and names that hold accents, CJK and emoji.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/text.h"

namespace halvane::testing {

using namespace std::chrono_literals;

// Text with characters that no ANSI code page holds all of.
inline const std::string UNICODE_NAME = "Zo\u00eb \u00c6r\u00f8 \u7528\u6237 \U0001F600";

// A path's narrow strings are the ANSI code page on Windows; these convert as UTF-8.
inline std::wstring to_wide(const std::string& text) { return path_from_utf8(text).native(); }

// Sets (or removes) a variable of this process's environment, which children inherit, for one test.
class WideEnv {
public:
    WideEnv(std::wstring name, const std::optional<std::wstring>& value) : _name(std::move(name)) {
        const DWORD size = ::GetEnvironmentVariableW(_name.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(_name.c_str(), old.data(), size));
            _old = old;
        }
        set(value);
    }
    ~WideEnv() { set(_old); }
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

private:
    void set(const std::optional<std::wstring>& value) {
        ::SetEnvironmentVariableW(_name.c_str(), value ? value->c_str() : nullptr);
        ::_wputenv_s(_name.c_str(), value ? value->c_str() : L"");
    }
    std::wstring _name;
    std::optional<std::wstring> _old;
};

struct Finished {
    int code = -1;
    std::string out;
};

// Runs a program to its end: everything it writes on standard output and its exit code.
inline Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit = 120s) {
    platform::ChildProcess child(program, arguments);
    child.close_input();
    Finished finished;
    finished.out = child.read_rest();
    const auto code = child.wait_for(limit);
    if (!code) {
        child.kill();
        child.wait_for(10s);
        return finished;
    }
    finished.code = *code;
    return finished;
}

inline std::filesystem::path probe() { return test_program("windows_probe.exe"); }

}  // namespace halvane::testing
