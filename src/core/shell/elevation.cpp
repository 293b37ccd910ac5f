// Quoting and launching for the elevated restart.
#include "core/shell/elevation.h"

#include <stdexcept>
#include <system_error>

#include "core/shell/config.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane {

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = platform::absolute_path(path, error);
    // Both failures are reported against the path the caller passed in, not the absolute form made
    // on the way.
    if (error) throw OsError::from_errno(error.value(), path);
    auto resolved = platform::resolved_path(absolute, error);
    if (error) throw OsError::from_errno(error.value(), path);
    return resolved;
}

void restart_elevated(const std::string& job_id) {
    // Both paths are resolved before anything is launched, so an OsError here leaves no second
    // copy started. The configuration path is passed on in resolved form because the new copy
    // compares it with its own.
    const auto config = resolved_path(config_path());
    const auto executable = resolved_path(platform::executable_path());
    const std::string parameters =
        windows_command_line({"--resume-job", job_id, "--wait-for-exit", "--expected-config", utf8_text(config)});
    if (!platform::shell_execute_elevated(executable, parameters, executable.parent_path()))
        throw std::runtime_error(ELEVATION_FAILED_MESSAGE);
}

}  // namespace halvane
