// "set create", "set list" and "list". A set made here passes the editor's rules in their order and with their
// messages, and is stored as the editor would store it, so the desktop client shows and runs it unchanged.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cloud_account.h"
#include "cli/commands.h"
#include "cli/set_input.h"
#include "core/capture/crypto.h"
#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane::cli {
namespace {

// Order matters here: take the lock, read the sets, check the form, refuse a duplicate name, save
// the password, then store the record. Whatever throws before the save leaves no new set in the
// saved configuration, and main turns the exception into an exit code.
int create_set(const Options& options, const SetInput& input) {
    // Claimed before the configuration is opened and held until the function returns, so the
    // checks and the save work on the same state. When another copy holds the lock, the BusyError
    // ends the command with exit code 4.
    auto session = claim_session(CONFIG_BUSY_MESSAGE);
    ClientConfig config;
    use_keyring(config);
    // The other sets as they are now; the session lock keeps other copies of the client from changing them.
    const std::vector<BackupSet> sets = config.sets().all();

    // The validator runs as a callback of the password reading and gets the form as its argument.
    // A rule that fails becomes a UsageError, so the user sees title and message and the program
    // returns 2. The context holds only a pointer to the sets, which must therefore outlive it.
    SetForm form = set_form(input, "local");
    SetContext context;
    context.sets = &sets;
    context.retention_ceiling = LOCAL_RETENTION_CEILING;
    read_firebird_password(form, [&context](SetForm& checked) {
        if (auto failure = validate_set_form(checked, context))
            throw UsageError(failure->title + ": " + failure->message);
    });
    // Commands name sets by name, and a script that runs twice must not make a second set of the same name.
    for (const auto& other : active_sets(config))
        if (trim(other.name()) == trim(form.name))
            throw UsageError("Backup set: A backup set named \"" + trim(form.name) + "\" already exists (id " +
                             other.id() + "). Choose another name.");

    const auto owner = current_owner(config);
    // The name is stored trimmed, the same form the duplicate check compares, so " Docs " is
    // stored as "Docs" and a second "Docs" is refused.
    const SetIdentity identity{uuid4(), owner.value_or(""), trim(form.name)};
    BackupSet record = build_set_record(form, context, identity, [] { return new_salt(); });
    // Without a saved account the set stays unowned, so the first account that signs in adopts it.
    if (!owner) record.put_back("owner_id", std::nullopt);
    // The password is saved under the new set's id before the set itself is added. If that fails,
    // the command stops with exit code 1 and no set is left behind that lacks its password.
    if (record.firebird_export() && !form.firebird_password.empty()) {
        try {
            config.set_firebird_password(identity.id, form.firebird_password);
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("The Firebird database password could not be saved, so the backup "
                                                 "set was not stored: ") +
                                     error.what());
        }
    }
    // Adding the record and writing the configuration are separate steps; success is reported only
    // after both.
    config.sets().add(record);
    config.save();

    if (options.json) {
        print_json(record.to_json());
        return EXIT_OK;
    }
    print_line("Created the backup set \"" + identity.name + "\" (id " + identity.id + ").");
    // The paused note is left out for a manual set, which has no automatic runs to pause.
    print_line("  Schedule: " + describe_schedule(schedule_text(record.to_json())) +
               (input.paused && !input.manual ? " (automatic runs paused)" : ""));
    print_line(std::string(record.is_image() ? "  Images:   " : "  Backups:  ") + utf8_text(set_folder(record)));
    // A missing source is only a note on standard error and the exit code stays 0. The error_code
    // overload keeps an unreadable path from throwing; such a path counts as missing.
    for (const auto& source : form.sources) {
        std::error_code error;
        if (!std::filesystem::exists(path_from_utf8(source), error))
            print_error("Note: " + source + " does not exist now; runs report it as skipped until it does.");
    }
    return EXIT_OK;
}

// Absent values are written as JSON null (a default-made ordered_json) rather than left out, so
// scripts find the same keys in every record. Times are given in UTC here, while the text output
// uses local time.
ordered_json status_record(const BackupSet& set) {
    const ProtectionStatus status = protection_status(set);
    ordered_json record = ordered_json::object();
    record["label"] = status.label;
    record["next_run"] = status.next_run ? ordered_json(iso_utc(status.next_run->to_utc())) : ordered_json();
    record["next_run_is_retry"] = status.next_run && status.next_run->is_retry();
    record["overdue"] = status.overdue;
    record["last_success"] = status.last_success ? ordered_json(iso_utc(*status.last_success)) : ordered_json();
    record["last_attempt"] = status.last_attempt ? ordered_json(iso_utc(*status.last_attempt)) : ordered_json();
    record["retry_status"] = status.retry_status ? ordered_json(*status.retry_status) : ordered_json();
    record["retry_attempts"] = status.retry_attempts;
    return record;
}

// One element of the "sets" array. The folder is filled only for local file sets and is null for
// cloud and image sets; a set without a stored last outcome gets null there too.
ordered_json list_record(const BackupSet& set) {
    ordered_json record = ordered_json::object();
    record["id"] = set.id();
    record["name"] = set.name();
    record["kind"] = set.kind_text();
    record["destination"] = set.is_local() ? "local" : "cloud";
    record["schedule"] = schedule_text(set);
    record["schedule_description"] = describe_schedule(schedule_text(set));
    record["schedule_enabled"] = schedule_enabled(set);
    record["sources"] = set.sources();
    const bool local_files = set.is_local() && !set.is_image();
    record["folder"] = local_files ? ordered_json(utf8_text(set_folder(set))) : ordered_json();
    record["last_outcome"] = set.stored("last_outcome").value_or(ordered_json());
    record["protection"] = status_record(set);
    return record;
}

// A retry is held as an Instant and a regular run as a wall-clock LocalTime, so is_retry() must be
// asked before std::get, which throws on the wrong alternative. An overdue retry reads like
// "2026-03-02 02:00:00 (retry) (due now)".
std::string next_run_text(const ProtectionStatus& status) {
    if (!status.next_run) return "\u2014";
    std::string text = status.next_run->is_retry() ? local_text(std::get<Instant>(status.next_run->when)) + " (retry)"
                                                   : local_text(std::get<LocalTime>(status.next_run->when));
    if (status.overdue) text += " (due now)";
    return text;
}

// Takes no session lock because it changes nothing, so it also works while the desktop client is
// running.
int list_sets(const Options& options) {
    ClientConfig config;
    const auto sets = active_sets(config);
    // Handled before the check for an empty list, so a script gets {"sets": []} and not the hint
    // meant for people.
    if (options.json) {
        ordered_json records = ordered_json::array();
        for (const auto& set : sets) records.push_back(list_record(set));
        print_json(ordered_json{{"sets", records}});
        return EXIT_OK;
    }
    if (sets.empty()) {
        print_line("No backup sets yet. Create one with \"halvane-cli set create\".");
        return EXIT_OK;
    }
    bool first = true;
    for (const auto& set : sets) {
        if (!first) print_line("");
        first = false;
        const ProtectionStatus status = protection_status(set);
        const bool local_files = set.is_local() && !set.is_image();
        print_line(set.name());
        print_line("  Id:           " + set.id());
        // The folder is looked up only for local file sets; image and cloud sets get a fixed text
        // instead.
        print_line(std::string("  Destination:  ") + (local_files      ? utf8_text(set_folder(set))
                                                      : set.is_local() ? "local disk image"
                                                                       : "cloud"));
        std::string schedule = describe_schedule(schedule_text(set));
        if (!schedule_enabled(set)) schedule += " (paused)";
        print_line("  Schedule:     " + schedule);
        print_line("  Protection:   " + status.label);
        print_line("  Next run:     " + next_run_text(status));
        print_line("  Last success: " + local_text(status.last_success));
    }
    return EXIT_OK;
}

}  // namespace

// Parsing only chooses the action; main runs it afterwards. The commands' own exceptions therefore
// reach main's handlers for exit codes and not the one for parse errors. The options and the
// action are captured by reference and must outlive the parse and the run.
void add_set_commands(CLI::App& app, const Options& options, Action& action) {
    auto* set = app.add_subcommand("set", "Create and list backup sets");
    set->require_subcommand(1);

    // The options write into this object during the parse, after this function has returned. The
    // copies of the shared pointer in the callback and in the action keep it alive until
    // create_set has read it.
    auto input = std::make_shared<SetInput>();
    auto* create = set->add_subcommand(
        "create", "Create a backup set of files and folders, or a Windows image set, on a local drive");
    add_set_input_options(*create, *input);
    create->add_option("-t,--target", input->target,
                       "Folder on the backup drive; the set's backups go into its \"Halvane Backups\" folder");
    create->callback(
        [&options, &action, input] { action = [&options, input] { return create_set(options, *input); }; });

    auto* list = set->add_subcommand("list", "List the backup sets and how well each is protected");
    list->callback([&options, &action] { action = [&options] { return list_sets(options); }; });

    auto* top_list = app.add_subcommand("list", "Same as \"set list\"");
    top_list->callback([&options, &action] { action = [&options] { return list_sets(options); }; });
}

}  // namespace halvane::cli
