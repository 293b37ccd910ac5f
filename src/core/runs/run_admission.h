// What both front ends check and settle before a set's run starts: whether it needs administrator rights, the
// notice that asks for them once per schedule period, and the saved Firebird password the run reads.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/scheduling/set_record.h"
#include "core/shell/config.h"

namespace halvane {

// Whether running `set` needs administrator rights that this process lacks: a disk image, or open-file
// protection "required". An administrator test that fails counts as not elevated.
bool needs_elevation(const BackupSet& set);

// The elevation notice of a set that needs elevation, at most once per schedule period: when `period` (the
// set's current schedule period) differs from the one last noticed, records it on the stored set and returns
// true, for the caller to save and show the notice; false when this period's notice was given already.
bool take_elevation_notice(ClientConfig& config, const BackupSet& set, const std::string& period);

// The look-up of a set's saved Firebird password for RunRequest::database_password, by the id the set has
// once the run is prepared.
std::function<std::optional<std::string>(const std::string& set_id)> saved_database_password(ClientConfig& config);

}  // namespace halvane
