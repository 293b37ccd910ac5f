// Outside tools on POSIX: no image tool of its own (a SystemRoot that is set is honoured, so tests can put a
// stand-in there), image targets mapped the way Wine maps Windows drives and shares, and the Firebird tool on
// the search path or in the usual installation folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "util/text.h"

namespace halvane::platform {
namespace {

std::filesystem::path dosdevices() {
    if (auto prefix = env("WINEPREFIX")) return std::filesystem::path(*prefix) / "dosdevices";
    const auto home = env("HOME");
    return std::filesystem::path(home ? *home : std::string("/")) / ".wine" / "dosdevices";
}

}  // namespace

std::optional<std::filesystem::path> image_tool_path() {
    const auto root = env("SystemRoot");
    if (!root) return std::nullopt;
    return std::filesystem::path(*root) / "System32" / "wbadmin.exe";
}

std::filesystem::path image_target_folder(const std::string& target) {
    std::filesystem::path folder;
    if (target.size() == 2 && target[1] == ':') {
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(target[0])));
        folder = dosdevices() / (std::string(1, letter) + ":");
    } else {
        folder = dosdevices() / "unc";
        for (const auto& part : split(std::string_view(target).substr(target.rfind("\\\\", 0) == 0 ? 2 : 0), '\\'))
            if (!part.empty()) folder /= part;
    }
    // Wine's device entries are links to the mounted folders; the folder meant is where they lead.
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(folder, error);
    return error ? folder : resolved;
}

std::string tool_file_name(const std::string& name) { return name; }

bool is_tool_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> executable_search_path() {
    std::vector<std::filesystem::path> folders;
    if (auto path = env("PATH"))
        for (const auto& part : split(*path, ':')) folders.emplace_back(part.empty() ? "." : part);
    return folders;
}

std::optional<std::filesystem::path> installed_firebird_tool() {
    for (const char* candidate : {"/usr/bin/gbak", "/opt/firebird/bin/gbak"})
        if (is_tool_file(candidate)) return std::filesystem::path(candidate);
    return std::nullopt;
}

}  // namespace halvane::platform
