// The elevated restart: relaunching the client through the administrator-approval prompt so that one backup
// set that needs administrator rights can run in the new copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvane {

inline constexpr const char* ELEVATION_FAILED_MESSAGE =
    "Administrator approval was cancelled or Windows could not restart Halvane. No backup was started; the "
    "current app is still running.";

// `path` made absolute with links resolved, as far as it exists; both sides of --expected-config use it.
// Throws OsError.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Starts an elevated copy that waits for this one to exit, checks that it reads the same configuration file
// and then runs the set `job_id` once. Returns at once; this copy keeps running and must shut down itself.
// Throws std::runtime_error (ELEVATION_FAILED_MESSAGE) when the user declined or the start failed.
void restart_elevated(const std::string& job_id);

}  // namespace halvane
