// Windows holds only names that Windows can hold: the catalogue form of a name is the name itself.
#include "platform/platform.h"
#include "util/text.h"

namespace halvane::platform {

std::string catalogue_name(const std::filesystem::path& name) { return utf8_text(name); }

std::filesystem::path native_name(std::string_view name) { return path_from_utf8(name); }

bool path_fits(const std::filesystem::path&, std::size_t) { return true; }

}  // namespace halvane::platform
