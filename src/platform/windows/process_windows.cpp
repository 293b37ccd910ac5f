// Child processes on Windows: CreateProcessW without a console window and with anonymous pipes. Only the
// child's ends are inheritable, and the child is given exactly those handles (an explicit handle list), so no
// other child started at the same time holds an end; a held input end would keep the child from ever seeing
// the end of its input.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cwchar>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"
#include "util/text.h"

namespace halvane::platform {
namespace {

constexpr DWORD READ_SIZE = 4096;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
bool is_open(std::intptr_t value) { return value != -1 && value != 0; }

// Owns one handle until it is released.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle() {
        if (_handle && _handle != INVALID_HANDLE_VALUE) ::CloseHandle(_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return _handle; }
    HANDLE* out() { return &_handle; }
    HANDLE release() {
        HANDLE handle = _handle;
        _handle = nullptr;
        return handle;
    }

private:
    HANDLE _handle = nullptr;
};

// The program's name is parsed by other rules (no escapes; quotes only group), and a Windows path cannot
// contain a quote, so it is simply quoted.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + program.native() + L"\"";
    if (!arguments.empty()) line += L" " + wide(windows_command_line(arguments));
    return line;
}

// Appends what the pipe holds; false at the end of the output.
bool read_more(HANDLE pipe, std::string& buffer) {
    char chunk[READ_SIZE];
    DWORD got = 0;
    if (!::ReadFile(pipe, chunk, READ_SIZE, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return false;
        throw windows_error(error);
    }
    if (got == 0) return false;
    buffer.append(chunk, got);
    return true;
}

// The bytes as UTF-8 text; the system's conversion replaces what is not valid UTF-8 with U+FFFD.
std::string decoded(const std::string& bytes) { return narrow(wide(bytes)); }

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::optional<std::vector<std::string>>& environment,
                           const std::optional<std::filesystem::path>& error_output) {
    // Created not inheritable; only the child's ends are marked inheritable, just for CreateProcessW.
    Handle input_read, input_write, output_read, output_write;
    if (!::CreatePipe(input_read.out(), input_write.out(), nullptr, 0)) throw windows_error(::GetLastError());
    if (!::CreatePipe(output_read.out(), output_write.out(), nullptr, 0)) throw windows_error(::GetLastError());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::filesystem::path error_path = error_output ? *error_output : std::filesystem::path(L"NUL");
    Handle null_device(::CreateFileW(error_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, error_output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), error_path);
    // A replaced environment is one block of "NAME=value" strings, each ending in a NUL, closed by one more NUL.
    std::wstring environment_block;
    if (environment) {
        for (const auto& entry : *environment) {
            environment_block += wide(entry);
            environment_block.push_back(L'\0');
        }
        environment_block.push_back(L'\0');
    }
    for (HANDLE child_end : {input_read.get(), output_write.get()})
        if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            throw windows_error(::GetLastError());

    HANDLE inherited[] = {input_read.get(), output_write.get(), null_device.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) throw windows_error(::GetLastError());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } list_guard{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                     nullptr))
        throw windows_error(::GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_read.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = list;

    // The child starts suspended and runs only once it is in its job object, so that whatever it starts is in
    // the job too and kill() can end the whole tree. The job is not killed on close: destroying this object
    // never ends the child. A system that refuses the job (an older nested-job rule) still gets the child.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    std::wstring line = command_line(program, arguments);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(
            program.c_str(), line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
            environment ? environment_block.data() : nullptr, nullptr, &startup.StartupInfo, &started))
        throw windows_error(::GetLastError(), program);
    if (job.get() && ::AssignProcessToJobObject(job.get(), started.hProcess)) _job = as_value(job.release());
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    _process = as_value(started.hProcess);
    _input = as_value(input_write.release());
    _output = as_value(output_read.release());
    // The child's ends close here with their guards: from now on only the child holds them.
}

ChildProcess::~ChildProcess() {
    if (is_open(_input)) ::CloseHandle(as_handle(_input));
    if (is_open(_output)) ::CloseHandle(as_handle(_output));
    // Closing the process handle is all the reaping Windows needs; the child runs on if it has not ended.
    if (is_open(_process)) ::CloseHandle(as_handle(_process));
    if (is_open(_job)) ::CloseHandle(as_handle(_job));
}

void ChildProcess::write_input(const std::string& text) {
    if (!is_open(_input)) throw windows_error(ERROR_BROKEN_PIPE);
    size_t written = 0;
    while (written < text.size()) {
        const DWORD size = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1 << 20));
        DWORD done = 0;
        if (!::WriteFile(as_handle(_input), text.data() + written, size, &done, nullptr))
            throw windows_error(::GetLastError());
        written += done;
    }
}

void ChildProcess::close_input() {
    if (!is_open(_input)) return;
    ::CloseHandle(as_handle(_input));
    _input = -1;
}

std::optional<std::string> ChildProcess::read_line() {
    size_t searched = 0;
    for (;;) {
        const auto end = _buffer.find('\n', searched);
        if (end != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            _buffer.erase(0, end + 1);
            return decoded(line);
        }
        searched = _buffer.size();
        if (!is_open(_output) || !read_more(as_handle(_output), _buffer)) break;
    }
    if (_buffer.empty()) return std::nullopt;
    // The last line may lack its line end.
    std::string line = std::move(_buffer);
    _buffer.clear();
    if (line.back() == '\r') line.pop_back();
    return decoded(line);
}

std::string ChildProcess::read_rest() {
    while (is_open(_output) && read_more(as_handle(_output), _buffer)) {
    }
    std::string text;
    text.reserve(_buffer.size());
    for (size_t i = 0; i < _buffer.size(); ++i) {
        if (_buffer[i] == '\r' && i + 1 < _buffer.size() && _buffer[i + 1] == '\n') continue;
        text += _buffer[i];
    }
    _buffer.clear();
    return decoded(text);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (_exit_code || !is_open(_process)) return _exit_code;
    // INFINITE is one above the longest finite wait.
    const auto milliseconds = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
    const DWORD result = ::WaitForSingleObject(as_handle(_process), static_cast<DWORD>(milliseconds));
    if (result == WAIT_TIMEOUT) return std::nullopt;
    if (result != WAIT_OBJECT_0) throw windows_error(::GetLastError());
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(_process), &code)) throw windows_error(::GetLastError());
    _exit_code = static_cast<int>(code);
    return _exit_code;
}

int ChildProcess::process_id() const {
    return is_open(_process) ? static_cast<int>(::GetProcessId(as_handle(_process))) : -1;
}

void ChildProcess::kill() {
    if (_exit_code || !is_open(_process)) return;
    // Fails harmlessly when the child has just ended.
    if (is_open(_job) && ::TerminateJobObject(as_handle(_job), 1)) return;
    ::TerminateProcess(as_handle(_process), 1);
}

void ChildProcess::terminate() { kill(); }

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
        // Entries such as "=C:=C:\\" keep the current folder of each drive; a child needs none of them.
        if (entry[0] != L'=') entries.push_back(narrow(entry, std::wcslen(entry)));
    ::FreeEnvironmentStringsW(block);
    return entries;
}

}  // namespace halvane::platform
