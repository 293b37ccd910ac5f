// Path forms on Windows that keep a network share's root ("\\server\share"), which GCC 12's std::filesystem
// for MinGW does not know: it reads the two leading separators as one root directory on the current drive.
// clang-format off
#include <windows.h>
// clang-format on

#include <system_error>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether `path` begins with two separators and a name: a share ("\\server\share") or a device path.
bool is_share(const std::filesystem::path& path) {
    const auto& text = path.native();
    return text.size() > 2 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
}

}  // namespace

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (is_share(path)) return path;
    return std::filesystem::absolute(path);
}

std::filesystem::path absolute_path(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    if (is_share(path)) return path;
    return std::filesystem::absolute(path, error);
}

std::filesystem::path normal_path(const std::filesystem::path& path) {
    if (!is_share(path)) return path.lexically_normal();
    // Normalised without its first separator, the rest is "\server\share\..." with one leading separator.
    std::wstring text = std::filesystem::path(path.native().substr(1)).lexically_normal().native();
    return std::filesystem::path(L"\\" + text);
}

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    if (is_share(path)) return normal_path(path);
    return std::filesystem::weakly_canonical(path, error);
}

std::uint64_t available_space(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    // Asked of the folder itself: the C++ library asks of its absolute() form, which loses a share's root. A
    // share's root is only accepted with a trailing separator.
    std::wstring text = folder.native();
    if (text.empty() || (text.back() != L'\\' && text.back() != L'/')) text += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr)) {
        error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return 0;
    }
    return available.QuadPart;
}

}  // namespace halvane::platform
