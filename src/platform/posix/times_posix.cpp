// File times and the local zone's name on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

struct timespec from_nanoseconds(std::int64_t value) {
    // Floor division, so times before 1970 keep a fraction in 0 .. 1e9.
    std::int64_t seconds = value / 1000000000;
    std::int64_t rest = value % 1000000000;
    // Division truncates toward zero, so -1 first gives 0 seconds and a rest of -1; the correction
    // makes it -1 second plus 999999999 nanoseconds, the same instant within the range utimensat
    // accepts.
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>(rest);
    return out;
}

}  // namespace

void set_file_times(const std::filesystem::path& path, std::int64_t accessed_ns, std::int64_t modified_ns) {
    // utimensat fixes the order: access time first, then modification time.
    const struct timespec times[2] = {from_nanoseconds(accessed_ns), from_nanoseconds(modified_ns)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(path);
}

std::string local_zone_name(std::int64_t utc_seconds) {
    const std::time_t when = static_cast<std::time_t>(utc_seconds);
    std::tm local{};
    // Fails when the year does not fit std::tm; the caller then gets an empty name.
    if (!::localtime_r(&when, &local)) return {};
    char buffer[128] = {};
    // A name too long for the buffer gives length 0, so the result is empty, not cut short.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Z", &local);
    return std::string(buffer, length);
}

}  // namespace halvane::platform
