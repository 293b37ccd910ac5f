// The set editor's rules over a backup set: its validation of a form, the values derived when a record is
// stored, local storage names and the backup set body sent to the service. The record itself, and the reading
// rule of every key, is BackupSet (scheduling/set_record).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduling/set_record.h"
#include "util/json_io.h"

namespace halvane {

// Day names in the order in which a schedule text lists them.
inline constexpr std::array<const char*, 7> DAY_NAMES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Longest source summary sent to the service, in code points.
inline constexpr size_t SOURCE_SUMMARY_LIMIT = 4000;

// ---- The editor's input --------------------------------------------------------------------------------------

// What the user typed and chose in the set editor, as text where the user types text.
struct SetForm {
    std::string name;
    std::string kind = "files";         // "files" or "disk_image"
    std::string destination = "cloud";  // "cloud" or "local"
    std::vector<std::string> sources;
    std::string image_scope = "system";  // "system" or "volume"
    std::string volume = "C:";
    std::string disk_target;
    std::string local_target;
    std::string snapshot_mode = "auto";  // "auto", "required" or "off"
    bool firebird_export = false;
    std::string firebird_gbak;
    std::string firebird_host = "localhost";
    std::string firebird_user = "SYSDBA";
    std::string firebird_password;  // blank keeps the saved one
    bool allow_raw_database_snapshot = false;
    bool run_automatically = true;
    std::vector<std::string> days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};  // as ticked
    std::string time = "02:00";
    bool pause_automatic_runs = false;
    bool retry_enabled = true;
    std::string retry_max_attempts = "3";
    std::string retry_base_minutes = "5";
    std::string retry_cap_minutes = "120";
    std::string retention_days = "30";
    std::string retention_max_versions = "0";
    bool encrypt = true;
    std::string password;  // empty keeps the current key of an encrypted set
    std::string confirmation;
};

// What the form is checked against.
struct SetContext {
    // The live record being edited, or null for a new set. When editing, kind and destination are the
    // record's, whatever the form says: they never change after creation.
    const BackupSet* existing = nullptr;
    // Every stored set (null means no other sets).
    const std::vector<BackupSet>* sets = nullptr;
    long long retention_ceiling = LOCAL_RETENTION_CEILING;
    // Whether the edited set already has a Firebird password in the credential store.
    bool firebird_password_saved = false;
};

struct RuleFailure {
    std::string title;
    std::string message;
    bool operator==(const RuleFailure&) const = default;
};

// 3650 for local sets; for cloud sets the account's `retention_days` when it is a positive whole number.
long long retention_ceiling(std::string_view destination, const ordered_json& account);

// The editor's checks in their fixed order; the first failing one is returned, nullopt when all pass. The editor
// asks its own questions between the two halves, so they are separate:
// - validate_set_basics: name, sources, image target (its normalised form replaces form.disk_target), local
//   target, encryption password and confirmation;
// - validate_set_options: retry policy, retention, schedule, Firebird exports, local storage collisions.
std::optional<RuleFailure> validate_set_basics(SetForm& form, const SetContext& context);
std::optional<RuleFailure> validate_set_options(const SetForm& form, const SetContext& context);
// Both halves in order.
std::optional<RuleFailure> validate_set_form(SetForm& form, const SetContext& context);

// ---- Values derived when a record is stored --------------------------------------------------------------------

// "manual", or "days:" + the ticked days in Monday-to-Sunday order + ":HH:MM" from the trimmed time. Throws
// ValueError when an automatic schedule has no day or no valid time.
std::string build_schedule_text(bool run_automatically, const std::vector<std::string>& days, std::string_view time);

// "client" for a cloud set with encryption on, else "none".
std::string form_encryption_mode(const SetForm& form, const SetContext& context);
// A new key is due when the set will be encrypted and either had no client key before or a new password was
// typed.
bool new_key_due(const SetForm& form, const SetContext& context);
// The salt to store: a fresh one from `new_salt` when a new key is due, the stored one when the key stays, null
// for an unencrypted set.
std::optional<std::string> next_salt(const SetForm& form, const SetContext& context,
                                     const std::function<std::string()>& new_salt);

// Who the stored record belongs to and what it is called: for a cloud set the service's id and name.
struct SetIdentity {
    std::string id;
    std::string owner_id;
    std::string name;
};

// The record the editor stores, from a form that passed validation (numbers that do not parse throw
// ValueError with the rule's message). Keys in their fixed order; local file sets carry local_storage_name.
// An existing set takes it with BackupSet::merge, so keys the editor does not write (run state, deleted) stay.
BackupSet build_set_record(const SetForm& form, const SetContext& context, const SetIdentity& identity,
                           const std::function<std::string()>& new_salt);

// ---- Local storage names ---------------------------------------------------------------------------------------

// The storage name the editor stores: kept when the set has one; the storage rule applied to the name before
// this edit for an older set without one; the storage rule applied to the entered name, "-" and the id for a
// new set.
std::string local_storage_name(const BackupSet* existing, std::string_view entered_name, std::string_view id);
// The name a set is compared by: its stored storage name; for an existing set without one its stored name; for a
// new set the entered name.
std::string storage_identity(const BackupSet* existing, std::string_view entered_name);
// Whether another live local set in context.sets (any account, the edited record excepted) folds to the same
// storage name and has a local_target that resolves (absolute, links followed) to the same place as `target`.
bool storage_collides(const SetContext& context, std::string_view entered_name, std::string_view target);

// ---- The set on the service ------------------------------------------------------------------------------------

// "Windows system image" for a system image, the volume text for a volume image, else the sources joined by
// "; "; cut to its first SOURCE_SUMMARY_LIMIT code points.
std::string source_summary(const BackupSet& set);
// The backup set body for the service; `device_id` is sent when the set is created, never on a change.
ordered_json backup_set_body(const BackupSet& set, const std::optional<std::string>& device_id);
// The same body from a validated form, for the request that creates or changes the set before the record exists.
ordered_json backup_set_body(const SetForm& form, const SetContext& context,
                             const std::optional<std::string>& device_id);

}  // namespace halvane
