// Volumes on POSIX: the mount point that holds a path, found by where the device number changes. There is no
// snapshot helper on this platform; the snapshot layer can be given one through its settings.
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

dev_t device_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw_errno(path);
    return status.st_dev;
}

bool is_present(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::filesystem::path volume_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::absolute(path, error).lexically_normal();
    if (error) throw OsError::from_errno(error.value(), path);
    if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
    // A source that does not exist yet lies on the volume of the nearest folder above it that does.
    while (current.has_relative_path() && !is_present(current)) current = current.parent_path();
    dev_t device = device_of(current);
    while (current.has_relative_path()) {
        const auto parent = current.parent_path();
        const dev_t parent_device = device_of(parent);
        if (parent_device != device) return current;
        current = parent;
        device = parent_device;
    }
    return current;
}

std::optional<Command> snapshot_helper_command(const std::filesystem::path&) { return std::nullopt; }

}  // namespace halvane::platform
