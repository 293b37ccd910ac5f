// Link detection on Windows: symbolic links and directory junctions (mount-point reparse points). Other
// reparse points, such as cloud-file placeholders, hold their own content and do not redirect a path.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {

bool is_link_or_junction(const std::filesystem::path& path) {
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
