// Path comparison and path forms by POSIX rules: names are byte strings, letter case counts, and the C++
// library's own path operations apply unchanged.
#include "platform/platform.h"

namespace halvane::platform {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

std::filesystem::path absolute_path(const std::filesystem::path& path) { return std::filesystem::absolute(path); }

std::filesystem::path absolute_path(const std::filesystem::path& path, std::error_code& error) {
    return std::filesystem::absolute(path, error);
}

std::filesystem::path normal_path(const std::filesystem::path& path) { return path.lexically_normal(); }

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error) {
    return std::filesystem::weakly_canonical(path, error);
}

std::uint64_t available_space(const std::filesystem::path& folder, std::error_code& error) {
    const auto space = std::filesystem::space(folder, error);
    return error ? 0 : space.available;
}

}  // namespace halvane::platform
