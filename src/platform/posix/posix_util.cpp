/*
 * Reads environment variables through getenv and returns copies, so later environment changes
 * cannot alter a result.
 */
#include "platform/posix/posix_util.h"

#include <cstdlib>

namespace halvane::platform {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace halvane::platform
