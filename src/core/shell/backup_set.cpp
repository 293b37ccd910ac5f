// The editor's rules in one place, so the desktop editor and the CLI check and store a set alike.
#include "core/shell/backup_set.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "core/scheduling/schedules.h"
#include "core/shell/image_target.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

// Used by both validate_set_options, which returns it as a failure, and build_schedule_text, which
// throws it, so the user reads the same words on either path.
const char* const SCHEDULE_MESSAGE = "Select at least one day and enter a valid 24-hour time such as 02:30.";
// The numbers in this text repeat the in_range limits in validate_set_options; a limit changed in
// one place must be changed in the other.
const char* const RETRY_MESSAGE =
    "Use 0\u201310 retry attempts, a first delay of 1\u2013240 minutes and a maximum delay of 1\u20131440 minutes "
    "that is at least the first delay.";

// Built on each call because the upper day limit depends on the set: a ceiling of 90 reads "1–90
// days". The 10000 is fixed and matches the check in validate_set_options.
std::string retention_message(long long ceiling) {
    return "Enter 1\u2013" + std::to_string(ceiling) + " days and 0\u201310000 versions (0 means no count limit).";
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Kind and destination never change after creation, so an edit is checked and stored with the record's.
bool form_is_image(const SetForm& form, const SetContext& context) {
    // For a new set, a kind other than exactly "disk_image" counts as a file set, and
    // form_is_local likewise treats a destination other than "local" as cloud.
    return context.existing ? context.existing->is_image() : form.kind == "disk_image";
}
bool form_is_local(const SetForm& form, const SetContext& context) {
    return context.existing ? context.existing->is_local() : form.destination == "local";
}

// Both bounds are inclusive. A missing value fails like one out of range, so text that is not a
// number gets the same message as a number that is too large.
bool in_range(const std::optional<long long>& value, long long low, long long high) {
    return value && *value >= low && *value <= high;
}

// "HH:MM", hour 00-23, minute 00-59, ASCII digits only.
std::optional<std::string> schedule_time(std::string_view text) {
    const std::string time = trim(text);
    // The length test comes first because the lines below index positions 0 to 4 directly. It also
    // refuses "2:30", which has only four characters.
    if (time.size() != 5 || time[2] != ':') return std::nullopt;
    for (size_t i : {0, 1, 3, 4})
        if (time[i] < '0' || time[i] > '9') return std::nullopt;
    // Each character is known to be a digit by now, so "02:30" gives 0 * 10 + 2 = 2 and 3 * 10 + 0
    // = 30.
    const int hour = (time[0] - '0') * 10 + (time[1] - '0');
    const int minute = (time[3] - '0') * 10 + (time[4] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return time;
}

// Walks DAY_NAMES rather than the ticked list, which sorts the days, drops duplicates and ignores
// unknown names: {"fri", "mon", "fri"} gives {"mon", "fri"}.
std::vector<std::string> ordered_days(const std::vector<std::string>& ticked) {
    std::vector<std::string> days;
    for (const char* day : DAY_NAMES)
        if (std::find(ticked.begin(), ticked.end(), day) != ticked.end()) days.emplace_back(day);
    return days;
}

// Checks only that the text is a whole number. Ranges are the job of validate_set_options, so a
// number outside its limits passes through here and would be stored if validation were skipped.
long long parsed_number(const std::string& text, const std::string& message) {
    const auto value = parse_whole_number(text);
    if (!value) throw ValueError(message);
    return *value;
}

// Absolute, links followed, no trailing separator; a path that cannot be resolved is compared as written.
std::filesystem::path resolved_target(std::string_view text) {
    const std::string trimmed = trim(text);
    std::filesystem::path path = path_from_utf8(trimmed);
    std::error_code error;
    auto absolute = platform::absolute_path(path, error);
    if (error) absolute = path;
    auto resolved = platform::resolved_path(absolute, error);
    if (error) resolved = platform::normal_path(absolute);
    // A path such as "D:\Backups\" has an empty file name, and its parent path is the same folder
    // without the separator. A bare root such as "D:\" has no relative part and is left alone,
    // since its separator belongs to it.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

// The user-chosen keys after name, in record order: kind through encryption_mode.
ordered_json chosen_keys(const SetForm& form, const SetContext& context) {
    const bool image = form_is_image(form, context);
    const bool local = form_is_local(form, context);
    // Empty entries and exact repeats are dropped and the first occurrence keeps its place, so
    // {"A", "", "B", "A"} is stored as {"A", "B"}.
    std::vector<std::string> sources;
    for (const auto& source : form.sources)
        if (!source.empty() && std::find(sources.begin(), sources.end(), source) == sources.end())
            sources.push_back(source);
    const std::string volume = trim(form.volume);
    // Unknown text falls back to "auto" instead of being stored or refused; validation does not
    // check this field.
    const std::string snapshot_mode =
        form.snapshot_mode == "required" || form.snapshot_mode == "off" ? form.snapshot_mode : "auto";

    ordered_json keys = ordered_json::object();
    keys["kind"] = image ? "disk_image" : "files";
    keys["destination"] = local ? "local" : "cloud";
    keys["sources"] = sources;
    // Follows from the two neighbouring keys: the first source, or the volume when the list is
    // empty.
    keys["source"] = sources.empty() ? volume : sources.front();
    keys["volume"] = volume;
    keys["image_scope"] = form.image_scope == "system" ? "system" : "volume";
    keys["disk_target"] = trim(form.disk_target);
    keys["local_target"] = trim(form.local_target);
    keys["snapshot_mode"] = snapshot_mode;
    keys["retry_enabled"] = form.retry_enabled;
    // Pausing is separate from the schedule text below, which depends on run_automatically. A
    // paused set therefore keeps its days and time in the record.
    keys["schedule_enabled"] = !form.pause_automatic_runs;
    keys["retry_max_attempts"] = parsed_number(form.retry_max_attempts, RETRY_MESSAGE);
    keys["retry_base_minutes"] = parsed_number(form.retry_base_minutes, RETRY_MESSAGE);
    keys["retry_cap_minutes"] = parsed_number(form.retry_cap_minutes, RETRY_MESSAGE);
    // An image set stores false even when the form has the box ticked. This matches
    // validate_set_options, which skips the Firebird checks for images.
    keys["firebird_export"] = form.firebird_export && !image;
    keys["firebird_gbak"] = trim(form.firebird_gbak);
    keys["firebird_host"] = trim(form.firebird_host);
    keys["firebird_user"] = trim(form.firebird_user);
    keys["allow_raw_database_snapshot"] = form.allow_raw_database_snapshot;
    keys["schedule"] = build_schedule_text(form.run_automatically, form.days, form.time);
    keys["retention_days"] = parsed_number(form.retention_days, retention_message(context.retention_ceiling));
    keys["retention_max_versions"] =
        parsed_number(form.retention_max_versions, retention_message(context.retention_ceiling));
    keys["encryption_mode"] = form_encryption_mode(form, context);
    return keys;
}

}  // namespace

// ---- Validation ------------------------------------------------------------------------------------------------

long long retention_ceiling(std::string_view destination, const ordered_json& account) {
    if (destination == "local" || !account.is_object()) return LOCAL_RETENTION_CEILING;
    // A missing value, or one that is not a JSON integer, such as "30" in quotes or 30.5, gives
    // the local ceiling.
    const auto it = account.find("retention_days");
    if (it == account.end() || !it->is_number_integer()) return LOCAL_RETENTION_CEILING;
    // An unsigned value above LLONG_MAX would turn negative in the cast and make every retention
    // period fail, so it is capped first.
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
    const long long days = it->get<long long>();
    return days >= 1 ? days : LOCAL_RETENTION_CEILING;
}

std::optional<RuleFailure> validate_set_basics(SetForm& form, const SetContext& context) {
    const bool image = form_is_image(form, context);
    const bool local = form_is_local(form, context);

    // Counted in code points after trimming, so an accented letter that takes two bytes in UTF-8
    // can count as one, and a name made of blanks has length 0.
    const size_t name_length = code_points(trim(form.name));
    if (name_length < 1 || name_length > 180) return RuleFailure{"Backup set", "Use a name from 1 to 180 characters."};

    // all_of is true for an empty list, so this one test covers both no sources and nothing but
    // blank ones.
    if (!image && std::all_of(form.sources.begin(), form.sources.end(), blank))
        return RuleFailure{"Backup set", "Add at least one file or folder."};

    if (image) {
        // A system image needs no volume, so an empty volume field matters only for the other
        // scope.
        if (blank(form.disk_target) || (form.image_scope != "system" && blank(form.volume)))
            return RuleFailure{"Disk image",
                               "Choose a target on another drive or network share and, for selected-volume images, "
                               "a source volume."};
        try {
            // The normalised target is written back so that chosen_keys later stores that form. If
            // the check throws, the assignment does not happen and the form keeps what the user
            // typed.
            form.disk_target = validate_image_target(form.disk_target);
        } catch (const ValueError& error) {
            return RuleFailure{"Image destination", error.what()};
        }
    }

    // Image sets are left out because their destination is disk_target, checked above.
    if (local && !image && blank(form.local_target))
        return RuleFailure{"Local destination", "Choose where the local backup should be stored."};

    // The encrypt box is ignored for local sets, in line with form_encryption_mode, which gives
    // "none" for them.
    if (!local && form.encrypt) {
        // A password is needed whenever a new key will be made without one being typed, and a typed one must
        // be long enough.
        const bool required = !context.existing || !context.existing->encryption().has_client_key();
        // An already encrypted set with both fields empty passes this test and the next, which
        // means its key stays.
        if ((required || !form.password.empty()) && code_points(form.password) < 12)
            return RuleFailure{"Encryption password",
                               "Use at least 12 characters. Halvane cannot recover this password."};
        // Also compared when the password is empty, so text typed only into the confirmation field
        // is caught.
        if (form.password != form.confirmation)
            return RuleFailure{"Encryption password", "The new encryption passwords do not match."};
    }
    return std::nullopt;
}

std::optional<RuleFailure> validate_set_options(const SetForm& form, const SetContext& context) {
    const bool image = form_is_image(form, context);
    const bool local = form_is_local(form, context);

    const auto attempts = parse_whole_number(form.retry_max_attempts);
    const auto base = parse_whole_number(form.retry_base_minutes);
    const auto cap = parse_whole_number(form.retry_cap_minutes);
    // The comparison of cap with base must stay last: the range tests before it prove that both
    // hold a value. A first delay of 30 with a maximum of 20 passes both ranges and fails here.
    if (!in_range(attempts, 0, 10) || !in_range(base, 1, 240) || !in_range(cap, 1, 1440) || *cap < *base)
        return RuleFailure{"Retry policy", RETRY_MESSAGE};

    const auto versions = parse_whole_number(form.retention_max_versions);
    const auto days = parse_whole_number(form.retention_days);
    // Zero versions is allowed and means no count limit, while days must be at least 1.
    if (!in_range(versions, 0, 10000) || !in_range(days, 1, context.retention_ceiling))
        return RuleFailure{"Retention", retention_message(context.retention_ceiling)};

    // Uses the same two helpers as build_schedule_text, so a form that passes here does not make
    // that function throw. A manual set may hold any time text.
    if (form.run_automatically && (!schedule_time(form.time) || ordered_days(form.days).empty()))
        return RuleFailure{"Schedule", SCHEDULE_MESSAGE};

    if (!image && form.firebird_export) {
        // A saved password counts only while editing an existing set; a new set has to have one
        // typed.
        const bool password = !blank(form.firebird_password) || (context.existing && context.firebird_password_saved);
        if (blank(form.firebird_host) || blank(form.firebird_user) || !password)
            return RuleFailure{"Firebird export",
                               "Enter the Firebird host, database user and password to create native exports."};
    }

    // An image set has no catalogue name to share, so only local file sets are compared. This is
    // the one check here that resolves paths.
    if (local && !image && storage_collides(context, form.name, form.local_target))
        return RuleFailure{"Local backup name",
                           "Another backup set uses this name and destination. Choose a different name to keep their "
                           "retained files separate."};
    return std::nullopt;
}

std::optional<RuleFailure> validate_set_form(SetForm& form, const SetContext& context) {
    if (auto failure = validate_set_basics(form, context)) return failure;
    return validate_set_options(form, context);
}

// ---- Derived values --------------------------------------------------------------------------------------------

std::string build_schedule_text(bool run_automatically, const std::vector<std::string>& days, std::string_view time) {
    // Days and time are not looked at for a manual set, so leftover bad input in them cannot
    // throw.
    if (!run_automatically) return "manual";
    const auto clock = schedule_time(time);
    const auto ordered = ordered_days(days);
    if (!clock || ordered.empty()) throw ValueError(SCHEDULE_MESSAGE);
    // Monday and Friday at 02:30 give "days:mon,fri:02:30".
    return "days:" + join(ordered, ",") + ":" + *clock;
}

std::string form_encryption_mode(const SetForm& form, const SetContext& context) {
    return !form_is_local(form, context) && form.encrypt ? "client" : "none";
}

bool new_key_due(const SetForm& form, const SetContext& context) {
    if (form_encryption_mode(form, context) != "client") return false;
    // The null test must come first, as a new set has no record to ask. An encrypted set changes
    // its key only when a password was typed.
    return !context.existing || !context.existing->encryption().has_client_key() || !form.password.empty();
}

std::optional<std::string> next_salt(const SetForm& form, const SetContext& context,
                                     const std::function<std::string()>& new_salt) {
    if (form_encryption_mode(form, context) != "client") return std::nullopt;
    // The generator is called only when a key is due, so an edit that keeps the key also keeps its
    // salt.
    if (new_key_due(form, context)) return new_salt();
    // The existing record cannot be null here, because new_key_due returns true for every new
    // encrypted set.
    return context.existing->encryption().salt;
}

BackupSet build_set_record(const SetForm& form, const SetContext& context, const SetIdentity& identity,
                           const std::function<std::string()>& new_salt) {
    ordered_json record = ordered_json::object();
    record["id"] = identity.id;
    record["owner_id"] = identity.owner_id;
    record["name"] = identity.name;
    const ordered_json keys = chosen_keys(form, context);
    // Copied one by one because ordered_json keeps insertion order, which puts these keys after
    // the name and before the salt.
    for (const auto& [key, value] : keys.items()) record[key] = value;
    // Each build with a key due calls new_salt again, so building the record twice can give two
    // different salts. The key has to belong to the salt in the record that is actually stored.
    const auto salt = next_salt(form, context, new_salt);
    record["salt"] = salt ? ordered_json(*salt) : ordered_json(nullptr);
    if (form_is_local(form, context) && !form_is_image(form, context))
        record["local_storage_name"] = local_storage_name(context.existing, form.name, identity.id);
    return BackupSet::from_json(std::move(record));
}

// ---- Local storage names ---------------------------------------------------------------------------------------

std::string local_storage_name(const BackupSet* existing, std::string_view entered_name, std::string_view id) {
    // The entered name is ignored for an existing set, so renaming it does not change the name its
    // files are stored under.
    if (existing) return existing->run_local_storage_name();
    return storage_rule(trim(entered_name)) + "-" + std::string(id);
}

std::string storage_identity(const BackupSet* existing, std::string_view entered_name) {
    if (existing) {
        if (auto name = existing->local_storage_name()) return *name;
        return existing->name();
    }
    return trim(entered_name);
}

bool storage_collides(const SetContext& context, std::string_view entered_name, std::string_view target) {
    if (!context.sets) return false;
    const std::string identity = folded_storage_name(storage_identity(context.existing, entered_name));
    const std::string edited_id = context.existing ? context.existing->id() : std::string();
    // Resolved once before the loop, as it does not depend on the other sets.
    const auto place = resolved_target(target);
    for (const auto& other : *context.sets) {
        // The edited record is skipped by address here and by id on the next line, which also
        // covers a context whose existing record is not an element of the list.
        if (!other.to_json().is_object() || &other == context.existing) continue;
        if (!edited_id.empty() && other.id() == edited_id) continue;
        if (other.deleted() || !other.is_local()) continue;
        const auto name = other.local_storage_name();
        // Names are compared before paths, so a target is resolved only for sets that already
        // share the folded name.
        if (folded_storage_name(name ? *name : other.name()) != identity) continue;
        // A set without a local target has no catalogue folder to share.
        const std::string other_target = other.local_target();
        if (blank(other_target)) continue;
        if (platform::same_path(resolved_target(other_target), place)) return true;
    }
    return false;
}

// ---- The set on the service ------------------------------------------------------------------------------------

std::string source_summary(const BackupSet& set) {
    std::string summary;
    if (set.is_image())
        summary = set.image_scope() == "system" ? "Windows system image" : set.volume();
    else
        summary = join(set.sources(), "; ");
    // Cut after joining, so the separators count towards the limit and the last source may end
    // partway.
    return cut_code_points(summary, SOURCE_SUMMARY_LIMIT);
}

ordered_json backup_set_body(const BackupSet& set, const std::optional<std::string>& device_id) {
    ordered_json body = ordered_json::object();
    // Without a device id the key is left out altogether rather than sent as null.
    if (device_id) body["device_id"] = *device_id;
    body["name"] = trim(set.name());
    body["kind"] = set.kind_text();
    body["source_summary"] = source_summary(set);
    body["schedule"] = set.schedule().text;
    body["encryption_mode"] = set.encryption().mode;
    const SetRetention retention = set.retention();
    body["retention_days"] = retention.days;
    body["retention_max_versions"] = retention.max_versions;
    return body;
}

// Builds a temporary record without id, owner or salt and passes it to the overload above, so both
// bodies follow the same reading rules. It goes through chosen_keys, so a number or automatic
// schedule that does not parse throws ValueError here too.
ordered_json backup_set_body(const SetForm& form, const SetContext& context,
                             const std::optional<std::string>& device_id) {
    ordered_json draft = ordered_json::object();
    draft["name"] = trim(form.name);
    const ordered_json keys = chosen_keys(form, context);
    for (const auto& [key, value] : keys.items()) draft[key] = value;
    return backup_set_body(BackupSet::from_json(std::move(draft)), device_id);
}

}  // namespace halvane
