// POSIX file opening: paths are byte strings already.
#include "util/file_open.h"

namespace halvane {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* open_new_file(const std::filesystem::path& path) {
    // "x": O_EXCL, which also refuses a symbolic link at the last component.
    return std::fopen(path.c_str(), "wbx");
}

}  // namespace halvane
