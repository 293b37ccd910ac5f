// Admission checks written once for the CLI and the desktop client.
#include "core/runs/run_admission.h"

#include <exception>

#include "platform/platform.h"

namespace halvane {

bool needs_elevation(const BackupSet& set) {
    if (!set.is_image() && set.snapshot_mode() != "required") return false;
    try {
        return !platform::is_admin();
    } catch (const std::exception&) {
        return true;  // an administrator test that fails counts as not elevated
    }
}

bool take_elevation_notice(ClientConfig& config, const BackupSet& set, const std::string& period) {
    if (set.elevation_notice_period() == period) return false;
    config.sets().update(set.id(), [&](BackupSet& stored) { stored.set_elevation_notice_period(period); });
    return true;
}

std::function<std::optional<std::string>(const std::string& set_id)> saved_database_password(ClientConfig& config) {
    return [&config](const std::string& set_id) { return config.firebird_password(set_id); };
}

}  // namespace halvane
