// Link detection on Windows: symbolic links and directory junctions (mount-point reparse points). Other
// reparse points, such as cloud-file placeholders, hold their own content and do not redirect a path.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive's root ("C:\"), a server's ("\\server\") or a share's ("\\server\share"): none can redirect a path,
// and the attribute query fails on a server's root, so a walk up the ancestors of a path on a share stops here.
// The text is read by hand: this C++ library knows no UNC root names and takes "\\server" for a folder.
bool is_root(const std::filesystem::path& path) {
    if (!path.has_relative_path()) return true;
    const std::wstring& text = path.native();
    if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1]) || text[2] == L'?' || text[2] == L'.')
        return false;
    int parts = 0;
    bool in_part = false;
    for (const wchar_t c : text.substr(2)) {
        if (is_separator(c)) {
            in_part = false;
        } else if (!in_part) {
            in_part = true;
            ++parts;
        }
    }
    return parts <= 2;
}

}  // namespace

bool is_link_or_junction(const std::filesystem::path& path) {
    if (is_root(path)) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME) return false;
        throw windows_error(code, path);
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), path);
    ::FindClose(find);
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// Reparse points are examined one node at a time on Windows.
bool known_free_of_links(const std::filesystem::path&) { return false; }

}  // namespace halvane::platform
