// POSIX details of the instance lock that the tests check directly: where the lock and the show-request FIFO
// live, and which file names a lock name maps to.
#pragma once

#include <filesystem>
#include <string>

namespace halvane::platform {

// The folder of the instance files: $XDG_RUNTIME_DIR when it holds an absolute path, else /tmp/halvane-<uid>
// made private with ensure_private_dir. Throws OsError.
std::filesystem::path runtime_dir();

// Creates `path` with mode 0700 when it is missing; refuses (OsError) when it is a symbolic link, not a
// directory, not owned by this user, or open to group or others.
void ensure_private_dir(const std::filesystem::path& path);

// The lock file of a NamedMutex name, and the FIFO of a NamedEvent name, inside runtime_dir().
std::string lock_file_name(const std::string& mutex_name);
std::string event_file_name(const std::string& event_name);

}  // namespace halvane::platform
