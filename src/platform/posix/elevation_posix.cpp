// POSIX has no administrator-approval prompt to relaunch through, so an elevated restart always fails.
#include "platform/platform.h"

namespace halvane::platform {

bool shell_execute_elevated(const std::filesystem::path&, const std::string&, const std::filesystem::path&) {
    return false;
}

}  // namespace halvane::platform
