// Text conversion and error rendering shared by the Win32 implementation files.
#include "platform/windows/windows_util.h"

namespace halvane::platform {

// Converts in two passes: the first, without an output buffer, only measures. The byte count is
// passed explicitly, so no terminating null is counted. Empty text returns early because the
// system call rejects a length of zero.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

OsError windows_error(DWORD code, const std::optional<std::filesystem::path>& path) {
    wchar_t* buffer = nullptr;
    // IGNORE_INSERTS leaves markers such as %1 in the message as they are, since no values for
    // them are supplied here.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : L"Unknown error";
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
    std::optional<std::string> name;
    if (path) name = path_text(*path);
    return OsError::windows(static_cast<int>(code), narrow(text), name);
}

std::optional<std::wstring> env(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    // The measured size includes the terminating null: 0 means unset and 1 means empty.
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
    // This time the count excludes the null. A count of `size` or more means the variable grew
    // between the two calls, so the buffer does not hold it.
    if (got == 0 || got >= size) return std::nullopt;
    value.resize(got);
    return value;
}

}  // namespace halvane::platform
