#include "core/shell/config.h"

#include "platform/platform.h"

namespace halvane {

std::filesystem::path app_dir() { return platform::app_data_dir(); }

std::filesystem::path config_path() { return app_dir() / "config.json"; }

}  // namespace halvane
