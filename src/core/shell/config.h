// The client's persistent settings for one user account: config.json and the credential-store entries.
#pragma once

#include <filesystem>

namespace halvane {

inline constexpr const char* KEYRING_SERVICE = "Halvane Backup";

// APP_DIR: the "Halvane" folder in the user's application-data folder.
std::filesystem::path app_dir();
// CONFIG_PATH: APP_DIR / "config.json".
std::filesystem::path config_path();

}  // namespace halvane
