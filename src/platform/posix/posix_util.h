// Helpers shared by the POSIX side of the platform layer.
#pragma once

#include <optional>
#include <string>

namespace halvane::platform {

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::string> env(const char* name);

}  // namespace halvane::platform
