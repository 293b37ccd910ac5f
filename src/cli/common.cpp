// Shared helpers of the commands: set lookup, the session lock, output and exit codes.
#include "cli/common.h"

#include <iostream>
#include <system_error>

#include "core/catalog/local_catalog.h"
#include "core/engine/disk_image.h"
#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/shell/image_target.h"
#include "platform/platform.h"
#include "util/text.h"

namespace halvane::cli {

// The numbers are written out in the text, so a change to the EXIT_ constants in common.h must be
// repeated here.
std::string exit_code_help() {
    return "Exit codes:\n"
           "  0    success\n"
           "  1    the operation failed; the message says why\n"
           "  2    the command line, or a backup set's settings, were not valid\n"
           "  3    finished, but files or folders were skipped (a partial backup), a restore point could not\n"
           "       be listed, or verified files had no stored checksum; warnings alone give 0\n"
           "  4    another copy of Halvane Backup is running in this session and holds its configuration\n"
           "  130  cancelled (Ctrl-C); completed restore points are kept\n"
           "\n"
           "The configuration is the desktop client's config.json, in\n"
           "  " +
           platform::app_data_dir_rule() +
           ".\n"
           "With --json, standard output holds only JSON; progress and messages go to standard error.";
}

// An empty "account_id" counts as no account, so callers need to test only the optional.
std::optional<std::string> current_owner(const ClientConfig& config) {
    std::string owner = config.setting_text("account_id");
    if (owner.empty()) return std::nullopt;
    return owner;
}

std::vector<BackupSet> active_sets(const ClientConfig& config) { return config.sets().active(); }

// Ids are tried over all sets before any name, so a set whose id equals the key wins over one that
// bears it as a name. The id must match exactly, while names are compared trimmed.
BackupSet find_set(const ClientConfig& config, const std::string& key) {
    const auto sets = active_sets(config);
    for (const auto& set : sets)
        if (set.id() == key) return set;
    const std::string wanted = trim(key);
    // These pointers point into the local list, which must stay unchanged while they are used; the
    // match is returned as a copy.
    std::vector<const BackupSet*> named;
    for (const auto& set : sets)
        if (trim(set.name()) == wanted) named.push_back(&set);
    if (named.size() == 1) return *named.front();
    if (named.empty())
        throw UsageError("No backup set is named \"" + key +
                         "\" or has that id. \"halvane-cli list\" shows the backup sets.");
    std::vector<std::string> ids;
    for (auto* set : named) ids.push_back(set->id());
    // Two sets named "Docs" with the ids a1 and b2 end here, and the message lists "a1, b2" so
    // that the user can repeat the command with one of them.
    throw UsageError("Several backup sets are named \"" + wanted + "\"; name one by its id: " + join(ids, ", ") + ".");
}

std::filesystem::path set_folder(const BackupSet& set) {
    if (set.is_image()) return image_archive_folder(set);
    return path_from_utf8(set.local_target()) / BACKUP_FOLDER / path_from_utf8(set.run_local_storage_name());
}

// The caller must keep the returned object for as long as it needs the lock, as create_set does
// with its local variable.
std::unique_ptr<SingleInstance> claim_session(const std::string& busy_message) {
    auto instance = std::make_unique<SingleInstance>();
    // Never ask the running copy to show its window: this is not a second launch of the desktop client.
    if (!instance->acquire(false)) throw BusyError(busy_message);
    return instance;
}

void print_json(const ordered_json& value) { std::cout << dump_indented(value) << std::endl; }

// Ends with a plain newline and does not flush, unlike the other two. Notes still come after
// earlier lines, because std::cerr is tied to std::cout and flushes it first.
void print_line(const std::string& text) { std::cout << text << '\n'; }

void print_error(const std::string& text) { std::cerr << "halvane-cli: " << text << std::endl; }

namespace {

// Fractions of a second are cut off, not rounded: 02:00:00.750 shows as 02:00:00. The "T" between
// date and time becomes a blank.
std::string readable(LocalTime value) {
    std::string text = iso_local(std::chrono::floor<std::chrono::seconds>(value));
    const auto t = text.find('T');
    if (t != std::string::npos) text[t] = ' ';
    return text;
}

}  // namespace

std::string local_text(const std::optional<Instant>& value) {
    return value ? readable(utc_to_local(*value)) : "\u2014";
}

// A LocalTime is already a wall-clock reading, so it is not converted as an Instant is.
std::string local_text(const std::optional<LocalTime>& value) { return value ? readable(*value) : "\u2014"; }

// An existing folder wins over a set of the same name, and a relative path counts from the working
// directory. A path that cannot be examined is not an error here; the text is then tried as a set.
std::filesystem::path catalogue_argument(const std::string& text) {
    const auto path = path_from_utf8(text);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return path;
    ClientConfig config;
    // Optional so that it can be filled inside the try block and still be used after it.
    std::optional<BackupSet> set;
    try {
        set = find_set(config, text);
    } catch (const UsageError&) {
        throw UsageError("\"" + text + "\" is neither a local backup folder nor the name or id of a backup set.");
    }
    if (!set->is_local())
        throw UsageError("The backup set \"" + set->name() +
                         "\" is not a local file backup; name its local backup folder instead.");
    return set_folder(*set);
}

}  // namespace halvane::cli
