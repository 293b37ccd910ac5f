// Construction of the shared server state.
#include "server/service.h"

namespace halvane::server {

namespace {

// A new data folder is readable by its owner only: it holds the account database and, for sets without
// client-side encryption, plain file content.
const std::filesystem::path& prepared(const std::filesystem::path& data_dir) {
    if (!std::filesystem::exists(data_dir)) {
        std::filesystem::create_directories(data_dir);
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
    }
    return data_dir;
}

}  // namespace

Service::Service(ServerSettings settings_)
    : settings(std::move(settings_)), db(prepared(settings.data_dir) / "halvane.db"), files(settings.data_dir) {}

Instant Service::now_instant() const { return utc_now() + std::chrono::seconds(clock_offset_seconds.load()); }

std::int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_instant().time_since_epoch()).count();
}

}  // namespace halvane::server
