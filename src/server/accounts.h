// Accounts, sign-in, devices and backup sets. Every operation takes the signed-in account's id and touches
// only that account's rows; another account's object answers exactly like a missing one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/service.h"
#include "util/json_io.h"

namespace halvane::server {

// Creates an account (the `user add` command). Throws ValueError for a malformed or already used e-mail
// address, an empty password or limits out of range. Returns {"id", "email", "quota_bytes", "retention_days"}.
ordered_json add_user(Service& service, std::string_view email, std::string_view password, std::int64_t quota_bytes,
                      std::int64_t retention_days);

// The account id for a bearer token, or nullopt when the token is unknown.
std::optional<std::string> user_for_token(Service& service, std::string_view token);

// POST /api/v1/auth/login: {"access_token", "token_type", "user"}; 401 for a wrong e-mail or password.
ordered_json login(Service& service, const ordered_json& body);
// Revokes the token (POST /api/v1/auth/logout).
void logout(Service& service, std::string_view token);

ordered_json account_record(Service& service, const std::string& user_id);

ordered_json list_devices(Service& service, const std::string& user_id);
ordered_json create_device(Service& service, const std::string& user_id, const ordered_json& body);
ordered_json device_heartbeat(Service& service, const std::string& user_id, const std::string& device_id);

ordered_json list_backup_sets(Service& service, const std::string& user_id, bool include_deleted);
ordered_json create_backup_set(Service& service, const std::string& user_id, const ordered_json& body);
ordered_json update_backup_set(Service& service, const std::string& user_id, const std::string& set_id,
                               const ordered_json& body);
// Marks the set deleted and cancels its open upload sessions; its restore points stay until their data is
// deleted. Repeating it answers the same record.
ordered_json delete_backup_set(Service& service, const std::string& user_id, const std::string& set_id);

// The set's record when it belongs to the account; 404 otherwise. The caller holds the database mutex.
ordered_json backup_set_locked(Service& service, const std::string& user_id, const std::string& set_id);

}  // namespace halvane::server
