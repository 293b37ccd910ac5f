// Windows holds only names that Windows can hold: the catalogue form of a name is the name itself, and a path a
// user types may separate its names with "\" as every Windows program allows.
#include <algorithm>

#include "platform/platform.h"
#include "util/text.h"

namespace halvane::platform {

std::string catalogue_name(const std::filesystem::path& name) { return utf8_text(name); }

std::filesystem::path native_name(std::string_view name) { return path_from_utf8(name); }

std::string backup_path_from_user(std::string_view text) {
    std::string path(text);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool path_fits(const std::filesystem::path&, std::size_t) { return true; }

}  // namespace halvane::platform
