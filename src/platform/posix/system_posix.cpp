// Folders, identity and file syncing on POSIX systems.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

std::filesystem::path home_dir() {
    if (auto home = env("HOME")) return *home;
    // Reached when HOME is unset or empty, since env() treats both alike; the result then depends
    // on the working directory.
    return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path app_data_dir() {
    if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / "Halvane";
    if (auto config = env("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "Halvane";
    return home_dir() / ".config" / "Halvane";
}

// Spells out the lookup order of app_data_dir(), so the two must change together.
std::string app_data_dir_rule() { return "$APPDATA/Halvane (else $XDG_CONFIG_HOME/Halvane, else ~/.config/Halvane)"; }

std::string computer_name() {
    if (auto name = env("COMPUTERNAME")) return *name;
    // Zero-filled, with the last byte held back from gethostname, so even a cut-off name stays
    // terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "Windows PC";
}

std::filesystem::path executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw OsError::from_errno(error.value(), std::filesystem::path("/proc/self/exe"));
    return path;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// Goes by the effective user id, so a set-user-ID root program counts too.
bool is_admin() { return ::geteuid() == 0; }

void sync_file(std::FILE* file) {
    // Empties the stdio buffer first, because fsync only covers bytes the kernel already has.
    if (std::fflush(file) != 0) throw_errno();
    if (::fsync(::fileno(file)) != 0) throw_errno();
}

bool sync_file_system(std::FILE* file) {
    if (std::fflush(file) != 0) throw_errno();
    // Writes out the whole file system that holds this file, so one call covers other files
    // written there.
    if (::syncfs(::fileno(file)) != 0) throw_errno();
    return true;
}

}  // namespace halvane::platform
