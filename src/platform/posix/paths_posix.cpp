// Path comparison by POSIX rules: names are byte strings, letter case counts.
#include "platform/platform.h"

namespace halvane::platform {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

}  // namespace halvane::platform
