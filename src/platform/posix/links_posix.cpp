// Link detection on POSIX: symbolic links are the only kind of redirection here.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>

#include "platform/platform.h"
#include "util/errors.h"

namespace halvane::platform {

bool is_link_or_junction(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return S_ISLNK(status.st_mode);
    // A missing node, or one below a plain file, cannot redirect anything.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_errno(path);
}

bool known_free_of_links(const std::filesystem::path& path) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    // The kernel refuses to follow any link while it resolves the path, so one call replaces a status read of
    // every ancestor. The nearest existing ancestor is what is opened when the trailing parts are missing.
    std::filesystem::path node = path;
    while (true) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long descriptor = ::syscall(SYS_openat2, AT_FDCWD, node.c_str(), &how, sizeof how);
        if (descriptor >= 0) {
            ::close(static_cast<int>(descriptor));
            return true;
        }
        // A link on the way (ELOOP), an old kernel (ENOSYS), a filter, a plain file in the middle: look closer.
        if (errno != ENOENT || !node.has_relative_path()) return false;
        node = node.parent_path();
    }
#else
    (void)path;
    return false;
#endif
}

}  // namespace halvane::platform
