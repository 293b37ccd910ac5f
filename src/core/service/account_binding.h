// Binding the client's sets to the signed-in account and this device: the connection as the desktop client
// and the CLI make it, the adoption of unowned sets, and the re-creation of a cloud set on the service when it
// no longer lists the set for this device.
#pragma once

#include <optional>
#include <string>

#include "core/service/api.h"
#include "core/shell/config.h"
#include "util/json_io.h"

namespace halvane {

inline constexpr const char* OTHER_ACCOUNT_SET_MESSAGE = "This backup set belongs to a different Halvane account.";
inline constexpr const char* SET_DELETED_MESSAGE =
    "This backup set was deleted. Check Restore for any points that were kept; points deleted with cloud data "
    "are no longer available. Create a new set to start backing up again.";

// The account and this computer's device record, as a connection of the desktop client fetches them.
struct Connection {
    ordered_json account;
    ordered_json device;
};
// Fetches the account, registers or finds this computer's device and binds the sets to the account.
Connection connect_account(HalvaneAPI& api);

// Gives sets without an owner to the signed-in account (when the saved account was none or the same), fills
// the protection fields of older records from the history, stores the account id, and saves when anything
// changed.
void bind_sets_to_account(ClientConfig& config, const ordered_json& account);

// Makes sure the cloud set `set` exists on the service for this device, creating it anew there when the
// service no longer lists it for this device; then the record takes the new id and `password` (and the
// Firebird password) are stored under it. A set that the service reports deleted is marked removed and the
// call fails. Local sets are left alone. The device is `known_device_id`, or the saved one when that is empty.
// `set_id` names the stored set and holds its new id afterwards; throws SET_GONE_MESSAGE when no set has it.
// Returns whether the id changed.
bool ensure_cloud_set(HalvaneAPI& api, const ordered_json& account, std::string& set_id,
                      const std::optional<std::string>& password, const std::string& known_device_id = {});

}  // namespace halvane
