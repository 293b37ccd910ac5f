// One reading rule per key of the set record, and writes that touch only the key they change.
#include "core/scheduling/set_record.h"

#include <array>

#include "core/scheduling/schedules.h"
#include "util/text.h"

namespace halvane {
namespace {

// The fields of `retry_state` in the order they are written.
constexpr std::array<std::string_view, 9> STATE_KEYS{
    "version",    "status",          "run_id",     "attempts",        "origin",
    "started_at", "next_attempt_at", "last_error", "last_outcome_at",
};

// The pointer leads into `record`, so it holds only until that record changes. A key that holds
// JSON null still gives a pointer; nullptr means an absent key or a record that is not an object.
const ordered_json* stored_value(const ordered_json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// The fallback covers an absent key and a value of another type, but not stored empty text: a
// `volume` of "" reads as "", not as "C:".
std::string text_or(const ordered_json& record, std::string_view key, const char* fallback) {
    const ordered_json* value = stored_value(record, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// The fallback counts only when the key is absent. A stored null is a false value, so
// `schedule_enabled: null` reads as false although its fallback is true.
bool flag_or(const ordered_json& record, std::string_view key, bool fallback) {
    const ordered_json* value = stored_value(record, key);
    return value ? json_truthy(*value) : fallback;
}

// Unlike `flag_or`, a present value that cannot be read as a number also gives the fallback. No
// range is applied, so a stored -5 comes back as -5.
long long number_or(const ordered_json& record, std::string_view key, long long fallback) {
    if (const ordered_json* value = stored_value(record, key))
        if (const auto number = json_whole_number(*value)) return *number;
    return fallback;
}

// The storage rule up to, not including, the "Backup" fallback.
std::string storage_rule_core(std::string_view text) {
    // A whole run of characters outside the kept set shrinks to one "_": "a:?b" becomes "a_b". A
    // literal "_" is kept and ends the run, so "a:_b" becomes "a__b".
    std::string out;
    bool in_run = false;
    for (char c : text) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == ' ' || c == '-';
        // The bytes of one non-ASCII character are all outside the kept set, so a character becomes one "_".
        if (kept) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    const size_t first = out.find_first_not_of(" .");
    if (first == std::string::npos) return "";
    const size_t last = out.find_last_not_of(" .");
    return out.substr(first, last - first + 1);
}

}  // namespace

// ---- RetryState ------------------------------------------------------------------------------------------------

std::optional<RetryState> RetryState::from_json(const ordered_json& value) {
    // Nullopt tells a set without a usable retry state from one whose state is merely empty. The
    // whole object is copied, unknown keys included, so that `to_json` can write them back.
    if (!value.is_object()) return std::nullopt;
    RetryState state;
    state._record = value;
    return state;
}

ordered_json RetryState::to_json() const {
    // `ordered_json` keeps insertion order, so this first pass fixes the order of the known fields
    // and skips absent ones.
    ordered_json ordered = ordered_json::object();
    for (const auto key : STATE_KEYS) {
        const auto found = _record.find(key);
        if (found != _record.end()) ordered[std::string(key)] = *found;
    }
    // Keys outside STATE_KEYS follow in their stored order and are not lost on a rewrite: {"x",
    // "status", "version"} comes out as version, status, x.
    for (const auto& [key, value] : _record.items())
        if (!ordered.contains(key)) ordered[key] = value;
    return ordered;
}

// A missing or non-text status reads as "", which equals no status name, so the scheduler does not
// take such a state for a running one.
std::string RetryState::status() const { return text_or(_record, "status", ""); }
std::string RetryState::run_id() const { return text_or(_record, "run_id", ""); }
long long RetryState::attempts() const { return number_or(_record, "attempts", 0); }
std::string RetryState::origin() const { return text_or(_record, "origin", ""); }
std::string RetryState::last_error() const { return text_or(_record, "last_error", ""); }

// The raw value is handed out because `parse_time` takes JSON and decides itself whether it is a
// readable time; an absent key gives null.
ordered_json RetryState::next_attempt_at() const {
    const ordered_json* value = stored_value(_record, "next_attempt_at");
    return value ? *value : ordered_json();
}

void RetryState::set_next_attempt_at(const std::optional<std::string>& value) {
    // Without a time the key stays in the record as an explicit null rather than being erased.
    _record["next_attempt_at"] = value ? ordered_json(*value) : ordered_json(nullptr);
}

// ---- BackupSet -------------------------------------------------------------------------------------------------

BackupSet BackupSet::from_json(ordered_json record) {
    // Any JSON is accepted here. A record that is not an object reads like an empty one, with each
    // getter giving its fallback.
    BackupSet set;
    set._record = std::move(record);
    return set;
}

void BackupSet::_put(std::string_view key, ordered_json value) {
    // Writing by key into an array or a plain value would throw, so such a record is replaced by
    // an empty object first and its old content is dropped.
    if (!_record.is_object()) _record = ordered_json::object();
    _record[std::string(key)] = std::move(value);
}

std::string BackupSet::_text(std::string_view key) const { return text_or(_record, key, ""); }

std::string BackupSet::id() const { return _text("id"); }

std::optional<std::string> BackupSet::owner_id() const {
    const ordered_json* value = stored_value(_record, "owner_id");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// This is not the same as `owner_id()` being empty: a stored number gives no owner id, yet the set
// does not count as unowned, while stored "" does.
bool BackupSet::unowned() const {
    const ordered_json* value = stored_value(_record, "owner_id");
    return !value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

std::string BackupSet::name() const { return _text("name"); }
bool BackupSet::deleted() const { return flag_or(_record, "deleted", false); }

// The record itself stays. Its schedule text is overwritten, so clearing the flag alone would not
// bring the old schedule back.
void BackupSet::mark_deleted() {
    _put("deleted", true);
    _put("schedule", "manual");
}

SetKind BackupSet::kind() const { return _text("kind") == "disk_image" ? SetKind::disk_image : SetKind::files; }

SetDestination BackupSet::destination() const {
    return _text("destination") == "local" ? SetDestination::local : SetDestination::cloud;
}

std::vector<std::string> BackupSet::sources() const {
    std::vector<std::string> sources;
    if (const ordered_json* list = stored_value(_record, "sources"); list && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) sources.push_back(item.get<std::string>());
    // The single `source` key counts only when the list yields no text at all; an empty text in
    // the list is enough to keep it from being read.
    if (!sources.empty()) return sources;
    const std::string source = _text("source");
    if (!source.empty()) sources.push_back(source);
    return sources;
}

std::string BackupSet::volume() const { return text_or(_record, "volume", "C:"); }
std::string BackupSet::image_scope() const { return text_or(_record, "image_scope", "volume"); }
std::string BackupSet::disk_target() const { return _text("disk_target"); }
std::string BackupSet::local_target() const { return _text("local_target"); }
std::string BackupSet::snapshot_mode() const { return text_or(_record, "snapshot_mode", "auto"); }

std::optional<std::string> BackupSet::local_storage_name() const {
    // Kept exactly as stored, so a set's files never move; the catalogue writer checks every path it builds.
    std::string name = _text("local_storage_name");
    if (name.empty()) return std::nullopt;
    return name;
}

std::string BackupSet::run_local_storage_name() const {
    // A stored name wins unchanged. Otherwise the name follows the set's current display name, so
    // "Docs: 2024" gives "Docs_ 2024" and a rename gives another result.
    if (auto name = local_storage_name()) return *name;
    return storage_rule(name());
}

bool BackupSet::firebird_export() const { return flag_or(_record, "firebird_export", false); }
std::string BackupSet::firebird_gbak() const { return _text("firebird_gbak"); }
std::string BackupSet::firebird_host() const { return text_or(_record, "firebird_host", "localhost"); }
std::string BackupSet::firebird_user() const { return text_or(_record, "firebird_user", "SYSDBA"); }
bool BackupSet::allow_raw_database_snapshot() const { return flag_or(_record, "allow_raw_database_snapshot", false); }

SetSchedule BackupSet::schedule() const {
    return {text_or(_record, "schedule", "manual"), flag_or(_record, "schedule_enabled", true)};
}

SetRetention BackupSet::retention() const {
    return {number_or(_record, "retention_days", 30), number_or(_record, "retention_max_versions", 0)};
}

SetEncryption BackupSet::encryption() const {
    SetEncryption encryption;
    // Only the exact text "none" turns encryption off for a set that is not local; a missing or
    // unknown mode means "client".
    encryption.mode = is_local() || _text("encryption_mode") == "none" ? "none" : "client";
    encryption.salt = _text("salt");
    return encryption;
}

// The result is a copy, so changes to it reach the set only through `set_retry_state`.
std::optional<RetryState> BackupSet::retry_state() const {
    const ordered_json* value = stored_value(_record, "retry_state");
    return value ? RetryState::from_json(*value) : std::nullopt;
}

void BackupSet::set_last_outcome(const std::string& outcome, const std::string& at) {
    _put("last_outcome", outcome);
    _put("last_outcome_at", at);
}

std::string BackupSet::last_success_at() const { return _text("last_success_at"); }
std::string BackupSet::last_outcome() const { return _text("last_outcome"); }
std::string BackupSet::elevation_notice_period() const { return _text("elevation_notice_period"); }
std::string BackupSet::password_notice_date() const { return _text("password_notice_date"); }

// An absent key gives nullopt and a stored null gives a value holding null. `put_back` relies on
// that difference to restore a record exactly.
std::optional<ordered_json> BackupSet::stored(std::string_view key) const {
    const ordered_json* value = stored_value(_record, key);
    return value ? std::optional<ordered_json>(*value) : std::nullopt;
}

void BackupSet::put_back(std::string_view key, const std::optional<ordered_json>& value) {
    if (value)
        _put(key, *value);
    else if (_record.is_object())
        _record.erase(std::string(key));
}

// Values from `other` win key by key and keys found only here stay. Nested objects are replaced
// whole, and a null overwrites instead of erasing.
void BackupSet::merge(const BackupSet& other) {
    if (!other._record.is_object()) return;
    for (const auto& [key, value] : other._record.items()) _put(key, value);
}

// ---- Storage names ---------------------------------------------------------------------------------------------

std::string storage_rule(std::string_view text) {
    std::string name = storage_rule_core(text);
    return name.empty() ? "Backup" : name;
}

// Folding makes names that differ only in case equal. The fallback is the folded form of "Backup",
// so a text that leaves nothing matches a set named "Backup", just as `storage_rule` would name
// it.
std::string folded_storage_name(std::string_view text) {
    const std::string folded = casefold(storage_rule_core(text));
    return folded.empty() ? "backup" : folded;
}

}  // namespace halvane
