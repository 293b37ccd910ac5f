// The backup set record (an entry of `jobs` in config.json) as a typed value. A BackupSet holds the record as
// it was stored and reads every key through one rule (defaults of absent keys, values of the wrong type read as
// the default); its setters write a key in place, so keys this version does not know, and keys it knows but
// that were stored in an older form, stay where and as they were and config.json is byte-identical through a
// load and a save. The editor's rules over a form are in shell/backup_set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_io.h"

namespace halvane {

// Longest retention of local sets, and of cloud sets when the account does not state one.
inline constexpr long long LOCAL_RETENTION_CEILING = 3650;

enum class SetKind { files, disk_image };
enum class SetDestination { cloud, local };

// The schedule part: the stored text ("manual" when absent or not a text) and whether automatic runs are on.
struct SetSchedule {
    std::string text = "manual";
    bool enabled = true;
};

// The retention part: days changed and deleted versions stay, and the most versions kept (0: no limit).
struct SetRetention {
    long long days = 30;
    long long max_versions = 0;
};

// The encryption part: "client" or "none", and the salt of the current key ("" when there is none).
struct SetEncryption {
    std::string mode = "client";
    std::string salt;
    // Whether the set has a usable client-side key: mode "client" and a stored salt.
    bool has_client_key() const { return mode == "client" && !salt.empty(); }
};

// The reservation and retry record of a set's current or last run (`retry_state`). Fields this version does
// not know are kept; written, the known fields come first in their fixed order.
class RetryState {
public:
    RetryState() = default;
    // The state of a stored value; nullopt when it is not an object.
    static std::optional<RetryState> from_json(const ordered_json& value);
    ordered_json to_json() const;

    std::string status() const;
    void set_status(const std::string& value) { _record["status"] = value; }
    std::string run_id() const;
    void set_run_id(const std::string& value) { _record["run_id"] = value; }
    // A whole number as the scheduler reads one; 0 when absent or unreadable.
    long long attempts() const;
    void set_attempts(long long value) { _record["attempts"] = value; }
    std::string origin() const;
    void set_origin(const std::string& value) { _record["origin"] = value; }
    void set_version(long long value) { _record["version"] = value; }
    void set_started_at(const std::string& value) { _record["started_at"] = value; }
    // The stored next attempt time as it is (null, absent, a text); parse_time reads it.
    ordered_json next_attempt_at() const;
    void set_next_attempt_at(const std::optional<std::string>& value);
    std::string last_error() const;
    void set_last_error(const std::string& value) { _record["last_error"] = value; }
    void set_last_outcome_at(const std::string& value) { _record["last_outcome_at"] = value; }

private:
    ordered_json _record = ordered_json::object();
};

class BackupSet {
public:
    // An empty record; every key reads as its default.
    BackupSet() = default;
    // Any stored value: a value that is not an object reads as all defaults and is written back unchanged.
    static BackupSet from_json(ordered_json record);
    explicit BackupSet(ordered_json record) : _record(std::move(record)) {}
    const ordered_json& to_json() const { return _record; }
    bool operator==(const BackupSet& other) const { return _record == other._record; }

    // Identity and binding.
    std::string id() const;
    void set_id(const std::string& id) { _put("id", id); }
    // The owning account; nullopt when absent, null or not a text.
    std::optional<std::string> owner_id() const;
    // Absent, null or "": adopted by the next account that signs in.
    bool unowned() const;
    void set_owner_id(const std::string& owner_id) { _put("owner_id", owner_id); }
    std::string name() const;
    void set_name(const std::string& name) { _put("name", name); }
    bool deleted() const;
    // Removed for good: deleted, and no automatic run is left.
    void mark_deleted();

    // What and where.
    SetKind kind() const;
    bool is_image() const { return kind() == SetKind::disk_image; }
    // "disk_image" or "files".
    std::string kind_text() const { return is_image() ? "disk_image" : "files"; }
    SetDestination destination() const;
    bool is_local() const { return destination() == SetDestination::local; }
    // `sources` when it is a non-empty list (its texts), else `source` when that is non-empty, else nothing.
    std::vector<std::string> sources() const;
    std::string volume() const;
    std::string image_scope() const;
    std::string disk_target() const;
    std::string local_target() const;
    std::string snapshot_mode() const;
    // The stored local_storage_name when it is a non-empty text; nullopt otherwise, and the name is derived anew.
    std::optional<std::string> local_storage_name() const;
    void set_local_storage_name(const std::string& name) { _put("local_storage_name", name); }
    // The storage name of a run: the stored one, else the storage rule applied to the current name.
    std::string run_local_storage_name() const;

    // Capture options.
    bool firebird_export() const;
    std::string firebird_gbak() const;
    std::string firebird_host() const;
    std::string firebird_user() const;
    bool allow_raw_database_snapshot() const;

    // Schedule, retention and encryption.
    SetSchedule schedule() const;
    void set_schedule_enabled(bool enabled) { _put("schedule_enabled", enabled); }
    SetRetention retention() const;
    void set_retention_days(long long days) { _put("retention_days", days); }
    // "none" for local sets and for a stored "none"; "client" otherwise, also when the key is absent, so that a
    // set of unknown intent is never uploaded in the clear.
    SetEncryption encryption() const;

    // Run state.
    std::optional<RetryState> retry_state() const;
    void set_retry_state(const RetryState& state) { _put("retry_state", state.to_json()); }
    void set_last_attempt_at(const std::string& at) { _put("last_attempt_at", at); }
    void set_last_schedule_period(const std::string& period) { _put("last_schedule_period", period); }
    void set_last_outcome(const std::string& outcome, const std::string& at);
    void set_last_success_at(const std::string& at) { _put("last_success_at", at); }
    std::string last_success_at() const;
    std::string last_outcome() const;
    std::string elevation_notice_period() const;
    void set_elevation_notice_period(const std::string& period) { _put("elevation_notice_period", period); }
    std::string password_notice_date() const;
    void set_password_notice_date(const std::string& date) { _put("password_notice_date", date); }

    // A key exactly as stored (nullopt when absent), and putting one back so, for an undo that must leave the
    // record as it was.
    std::optional<ordered_json> stored(std::string_view key) const;
    void put_back(std::string_view key, const std::optional<ordered_json>& value);
    // Writes every key of `other` into this record in place; keys `other` lacks stay as they are.
    void merge(const BackupSet& other);

private:
    void _put(std::string_view key, ordered_json value);
    std::string _text(std::string_view key) const;

    ordered_json _record = ordered_json::object();
};

// Folder-name form of a text: runs of characters other than ASCII letters, digits, ".", "_", " " and "-" become
// one "_", blanks and dots are stripped from both ends, and an empty result is "Backup".
std::string storage_rule(std::string_view text);
// The storage rule without its fallback, case-folded; "backup" when empty. Two names that fold alike would
// share a folder on a case-insensitive drive.
std::string folded_storage_name(std::string_view text);

}  // namespace halvane
