// Link detection on POSIX: symbolic links are the only kind of redirection here.
#include <sys/stat.h>

#include <cerrno>

#include "core/util/errors.h"
#include "platform/platform.h"

namespace halvane::platform {

bool is_link_or_junction(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return S_ISLNK(status.st_mode);
    // A missing node, or one below a plain file, cannot redirect anything.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_errno(path);
}

}  // namespace halvane::platform
