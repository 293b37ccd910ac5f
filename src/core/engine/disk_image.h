// Windows image backups: the operating system's image tool (wbadmin) writes a system or volume image into
// WindowsImageBackup\<computer name> at the root of a drive or share; the engine then archives that folder
// locally (a verified, dated copy beside it, published by one rename) or uploads it like files. Here are the
// tool's command line and run with the checks around it; the engine's image steps are members of BackupEngine
// defined in disk_image.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduling/set_record.h"
#include "util/json_io.h"

namespace halvane {

inline constexpr const char* IMAGING_PHASE = "Windows imaging — cancel stops after imaging finishes";
// Room kept free beyond the image's size when archiving it.
inline constexpr unsigned long long IMAGE_SPACE_RESERVE = 268435456;

// What imaging takes from the computer, replaceable in tests: the administrator test and where the image tool is.
struct ImageSettings {
    std::function<bool()> is_admin;
    std::function<std::optional<std::filesystem::path>()> tool_path;
};
// The platform's administrator test and image tool.
ImageSettings default_image_settings();

// Whether the process runs with administrator rights; any failure of the test counts as false.
bool is_admin();

// The image tool's argument list, "wbadmin" first. Throws ValueError for a bad target, volume or scope.
std::vector<std::string> build_wbadmin_command(const std::string& source_volume, const std::string& target,
                                               const std::string& scope = "volume");

// Runs the image tool and returns the image folder it wrote (the target's folder, "WindowsImageBackup", the
// computer's name). Validation failures are ValueError, everything else std::runtime_error. It cannot be
// interrupted: it returns only when the tool has ended.
std::filesystem::path create_windows_image(const std::string& source_volume, const std::string& target,
                                           const std::function<void(const std::string&)>& status,
                                           const std::string& scope = "volume",
                                           const ImageSettings& settings = default_image_settings());

// The image target of a set: "disk_target", else "local_target" (either may be empty).
std::string image_target_of(const BackupSet& set);
// The folder that holds a set's image archives, where the image run writes them: "Halvane Images/<set id>"
// in the folder the set's image target leads to. Raises ValueError for a target Windows imaging refuses.
std::filesystem::path image_archive_folder(const BackupSet& set);

}  // namespace halvane
