// Accounts, sign-in, devices and backup sets. Every operation takes the signed-in account's id and touches
// only that account's rows; another account's object answers exactly like a missing one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/service.h"
#include "util/json_io.h"

namespace halvane::server {

// Creates an account (the `user add` command). Throws ValueError for a malformed or already used e-mail
// address, an empty password or limits out of range. Returns {"id", "email", "quota_bytes", "retention_days"}.
ordered_json add_user(Service& service, std::string_view email, std::string_view password, std::int64_t quota_bytes,
                      std::int64_t retention_days);

// The account id for a bearer token, or nullopt when the token is unknown or lapsed (unused for the
// configured token lifetime); a use renews the token.
std::optional<std::string> user_for_token(Service& service, std::string_view token);

// Too many failed sign-ins for the account or from the address: answered 429 with Retry-After.
class TooManyAttempts : public std::runtime_error {
public:
    explicit TooManyAttempts(std::int64_t retry_after)
        : std::runtime_error("Too many failed sign-in attempts. Try again in " + std::to_string(retry_after) +
                             " seconds."),
          retry_after(retry_after) {}
    std::int64_t retry_after;
};

// The answer (403) to the right password of a disabled account; a wrong one gets the usual 401.
inline constexpr const char* ACCOUNT_DISABLED_MESSAGE =
    "This account is disabled. Ask the administrator of this Halvane server to enable it.";

// POST /api/v1/auth/login: {"access_token", "token_type", "user"}; 401 for a wrong e-mail or password,
// 403 for a disabled account, TooManyAttempts while a sign-in budget is spent (sign_in_throttle.h).
ordered_json login(Service& service, const ordered_json& body, const std::string& client_address);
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

// Operator commands. Each throws ValueError when no account has the e-mail address.
// Every account with its usage and the number of live sign-in tokens, by e-mail address.
ordered_json list_users(Service& service);
// Sets a new password and revokes the account's tokens (so every device signs in again); returns how many.
std::int64_t set_password(Service& service, std::string_view email, std::string_view password);
// Revokes every sign-in token of the account; returns how many.
std::int64_t revoke_tokens(Service& service, std::string_view email);
// Disables the account (it cannot sign in, its tokens are refused) or enables it again (its tokens work
// again); returns false when it was so already.
bool set_disabled(Service& service, std::string_view email, bool disabled);
// Removes the account with its devices, sets, runs and chunk records; bodies no other account holds are
// deleted. Returns {"id", "email", "removed_runs", "cleanup_pending"}.
ordered_json remove_user(Service& service, std::string_view email);

// The set's record when it belongs to the account; 404 otherwise. The caller holds the database mutex.
ordered_json backup_set_locked(Service& service, const std::string& user_id, const std::string& set_id);

}  // namespace halvane::server
