/*
 * Creates uniquely named files, removes a guarded path when its guard is destroyed, and renames
 * one path over another.
 */
#include "util/tempfiles.h"

#include <cerrno>
#include <system_error>

#include "util/errors.h"
#include "util/file_open.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane {

TempPathGuard::~TempPathGuard() {
    // An empty path means there is nothing to remove; a failed removal is ignored, as a destructor
    // must not throw.
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::FILE* create_unique_file(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                              std::filesystem::path& created) {
    for (int attempt = 0;; ++attempt) {
        // Twelve random hexadecimal digits, all taken from before the first hyphen of each UUID.
        const std::string token = uuid4().substr(0, 8) + uuid4().substr(0, 4);
        const std::filesystem::path candidate = folder / path_from_utf8(prefix + token + suffix);
        // Exclusive creation, so an existing file (or a planted link) is never opened.
        std::FILE* file = open_new_file(candidate);
        if (file) {
            created = candidate;
            return file;
        }
        // Only a name collision is retried, up to 101 names in all; other errors are thrown at
        // once.
        if (errno != EEXIST || attempt >= 100) throw_errno(candidate);
    }
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error) throw os_error(error, from, to);
}

}  // namespace halvane
