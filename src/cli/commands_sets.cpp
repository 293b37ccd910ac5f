// "set create", "set list" and "list". A set made here passes the editor's rules in their order and with their
// messages, and is stored as the editor would store it, so the desktop client shows and runs it unchanged.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "core/capture/crypto.h"
#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/util/ids.h"
#include "core/util/text.h"

namespace halvane::cli {
namespace {

// The command line's view of the editor's form; numbers stay text so that the editor's rules judge them.
struct CreateInput {
    std::string name;
    std::vector<std::string> sources;
    std::string target;
    std::string days = "mon,tue,wed,thu,fri,sat,sun";
    std::string time = "02:00";
    bool manual = false;
    bool paused = false;
    bool no_retry = false;
    std::string retries = "3";
    std::string retry_delay = "5";
    std::string retry_max_delay = "120";
    std::string keep_days = "30";
    std::string keep_versions = "0";
    std::string open_files = "auto";
};

// What a file dialog would have returned: an absolute path without "." or ".." parts or a trailing separator.
std::string absolute_text(const std::string& text) {
    if (trim(text).empty()) return text;
    auto path = std::filesystem::absolute(path_from_utf8(trim(text))).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return utf8_text(path);
}

// Day items as the schedule reader matches them: the first three letters, any case; empty items skipped.
std::vector<std::string> day_keys(const std::string& list) {
    std::vector<std::string> keys;
    for (const auto& item : split(list, ',')) {
        const std::string word = lower(trim(item));
        if (word.empty()) continue;
        const std::string key = word.substr(0, 3);
        if (std::find(DAY_NAMES.begin(), DAY_NAMES.end(), key) == DAY_NAMES.end() || word.size() < 3)
            throw UsageError("\"" + trim(item) + "\" is not a day; use mon, tue, wed, thu, fri, sat or sun.");
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

SetForm form_of(const CreateInput& input) {
    SetForm form;
    form.name = input.name;
    form.kind = "files";
    form.destination = "local";
    for (const auto& source : input.sources) {
        if (trim(source).empty()) continue;
        const std::string path = absolute_text(source);
        if (std::find(form.sources.begin(), form.sources.end(), path) == form.sources.end())
            form.sources.push_back(path);
    }
    form.local_target = absolute_text(input.target);
    form.snapshot_mode = input.open_files;
    form.run_automatically = !input.manual;
    if (!input.manual) form.days = day_keys(input.days);
    form.time = input.time;
    form.pause_automatic_runs = input.paused;
    form.retry_enabled = !input.no_retry;
    form.retry_max_attempts = input.retries;
    form.retry_base_minutes = input.retry_delay;
    form.retry_cap_minutes = input.retry_max_delay;
    form.retention_days = input.keep_days;
    form.retention_max_versions = input.keep_versions;
    form.encrypt = false;
    return form;
}

int create_set(const Options& options, const CreateInput& input) {
    auto session = claim_session(CONFIG_BUSY_MESSAGE);
    ClientConfig config;
    std::lock_guard lock(config.lock());
    if (!config.data.contains("jobs") || !config.data["jobs"].is_array()) config.data["jobs"] = ordered_json::array();
    ordered_json& jobs = config.data["jobs"];

    SetForm form = form_of(input);
    SetContext context;
    context.jobs = &jobs;
    context.retention_ceiling = LOCAL_RETENTION_CEILING;
    if (auto failure = validate_set_form(form, context)) throw UsageError(failure->title + ": " + failure->message);
    // Commands name sets by name, and a script that runs twice must not make a second set of the same name.
    for (const auto* other : active_sets(config))
        if (trim(job_text(*other, "name")) == trim(form.name))
            throw UsageError("Backup set: A backup set named \"" + trim(form.name) + "\" already exists (id " +
                             job_text(*other, "id") + "). Choose another name.");

    const auto owner = current_owner(config);
    const JobIdentity identity{uuid4(), owner.value_or(""), trim(form.name)};
    ordered_json record = build_job_record(form, context, identity, [] { return new_salt(); });
    // Without a saved account the set stays unowned, so the first account that signs in adopts it.
    if (!owner) record.erase("owner_id");
    jobs.push_back(record);
    config.save();

    if (options.json) {
        print_json(record);
        return EXIT_OK;
    }
    print_line("Created the backup set \"" + identity.name + "\" (id " + identity.id + ").");
    print_line("  Schedule: " + describe_schedule(schedule_text(record)) +
               (input.paused && !input.manual ? " (automatic runs paused)" : ""));
    print_line("  Backups:  " + utf8_text(set_folder(record)));
    for (const auto& source : form.sources) {
        std::error_code error;
        if (!std::filesystem::exists(path_from_utf8(source), error))
            print_error("Note: " + source + " does not exist now; runs report it as skipped until it does.");
    }
    return EXIT_OK;
}

ordered_json status_record(const ordered_json& set) {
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

ordered_json list_record(const ordered_json& set) {
    ordered_json record = ordered_json::object();
    record["id"] = job_text(set, "id");
    record["name"] = job_text(set, "name");
    record["kind"] = job_kind(set);
    record["destination"] = is_local_set(set) ? "local" : "cloud";
    record["schedule"] = schedule_text(set);
    record["schedule_description"] = describe_schedule(schedule_text(set));
    record["schedule_enabled"] = schedule_enabled(set);
    record["sources"] = job_sources(set);
    const bool local_files = is_local_set(set) && !is_image_set(set);
    record["folder"] = local_files ? ordered_json(utf8_text(set_folder(set))) : ordered_json();
    record["last_outcome"] = set.contains("last_outcome") ? set["last_outcome"] : ordered_json();
    record["protection"] = status_record(set);
    return record;
}

std::string next_run_text(const ProtectionStatus& status) {
    if (!status.next_run) return "\u2014";
    std::string text = status.next_run->is_retry() ? local_text(std::get<Instant>(status.next_run->when)) + " (retry)"
                                                   : local_text(std::get<LocalTime>(status.next_run->when));
    if (status.overdue) text += " (due now)";
    return text;
}

int list_sets(const Options& options) {
    ClientConfig config;
    const auto sets = active_sets(config);
    if (options.json) {
        ordered_json records = ordered_json::array();
        for (const auto* set : sets) records.push_back(list_record(*set));
        print_json(ordered_json{{"sets", records}});
        return EXIT_OK;
    }
    if (sets.empty()) {
        print_line("No backup sets yet. Create one with \"halvane-cli set create\".");
        return EXIT_OK;
    }
    bool first = true;
    for (const auto* set : sets) {
        if (!first) print_line("");
        first = false;
        const ProtectionStatus status = protection_status(*set);
        const bool local_files = is_local_set(*set) && !is_image_set(*set);
        print_line(job_text(*set, "name"));
        print_line("  Id:           " + job_text(*set, "id"));
        print_line(std::string("  Destination:  ") + (local_files          ? utf8_text(set_folder(*set))
                                                      : is_local_set(*set) ? "local disk image"
                                                                           : "cloud"));
        std::string schedule = describe_schedule(schedule_text(*set));
        if (!schedule_enabled(*set)) schedule += " (paused)";
        print_line("  Schedule:     " + schedule);
        print_line("  Protection:   " + status.label);
        print_line("  Next run:     " + next_run_text(status));
        print_line("  Last success: " + local_text(status.last_success));
    }
    return EXIT_OK;
}

}  // namespace

void add_set_commands(CLI::App& app, const Options& options, Action& action) {
    auto* set = app.add_subcommand("set", "Create and list backup sets");
    set->require_subcommand(1);

    auto input = std::make_shared<CreateInput>();
    auto* create = set->add_subcommand("create", "Create a backup set of files and folders on a local drive");
    create->add_option("NAME", input->name, "Name of the set, 1 to 180 characters")->required();
    create->add_option("-s,--source", input->sources, "A file or folder to protect (repeat for more)");
    create->add_option("-t,--target", input->target,
                       "Folder on the backup drive; the set's backups go into its \"Halvane Backups\" folder");
    create->add_option("--days", input->days, "Days of automatic runs, such as mon,wed,fri")->capture_default_str();
    create->add_option("--time", input->time, "Time of automatic runs, 24-hour HH:MM")->capture_default_str();
    create->add_flag("--manual", input->manual, "No automatic runs: run it with \"halvane-cli run\" only");
    create->add_flag("--paused", input->paused, "Keep the schedule, but pause automatic runs");
    create->add_flag("--no-retry", input->no_retry, "Do not retry failed automatic runs");
    create->add_option("--retries", input->retries, "Retries after a failed run, 0-10")->capture_default_str();
    create->add_option("--retry-delay", input->retry_delay, "Minutes before the first retry, 1-240")
        ->capture_default_str();
    create->add_option("--retry-max-delay", input->retry_max_delay, "Longest wait between retries in minutes, 1-1440")
        ->capture_default_str();
    create->add_option("--keep-days", input->keep_days, "Days that changed and deleted versions are kept")
        ->capture_default_str();
    create->add_option("--keep-versions", input->keep_versions, "Most restore points kept, 0 for no limit")
        ->capture_default_str();
    create->add_option("--open-files", input->open_files, "Open-file protection with volume snapshots")
        ->check(CLI::IsMember({"auto", "required", "off"}))
        ->capture_default_str();
    create->callback(
        [&options, &action, input] { action = [&options, input] { return create_set(options, *input); }; });

    auto* list = set->add_subcommand("list", "List the backup sets and how well each is protected");
    list->callback([&options, &action] { action = [&options] { return list_sets(options); }; });

    auto* top_list = app.add_subcommand("list", "Same as \"set list\"");
    top_list->callback([&options, &action] { action = [&options] { return list_sets(options); }; });
}

}  // namespace halvane::cli
