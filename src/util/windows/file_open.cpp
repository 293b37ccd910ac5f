// Windows file opening with wide-character names. The C runtime that MinGW links (msvcrt) knows no "x" mode,
// so exclusive creation uses _wopen with _O_EXCL, which maps to CREATE_NEW and fails on any existing name.
#include "util/file_open.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace halvane {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // Handles are not inherited by child processes ("N"), as on POSIX where they are closed on exec.
    const std::wstring wide_mode = std::wstring(mode, mode + std::char_traits<char>::length(mode)) + L"N";
    return ::_wfopen(path.c_str(), wide_mode.c_str());
}

std::FILE* open_new_file(const std::filesystem::path& path) {
    const int descriptor =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    std::FILE* file = ::_fdopen(descriptor, "wb");
    if (!file) {
        const int error = errno;
        ::_close(descriptor);
        errno = error;
    }
    return file;
}

}  // namespace halvane
