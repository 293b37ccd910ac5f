// The options and form shared by the two set-creating commands.
#include "cli/set_input.h"

#include <algorithm>
#include <filesystem>

#include "cli/cloud_account.h"
#include "cli/common.h"
#include "platform/platform.h"
#include "util/text.h"

namespace halvane::cli {

std::string absolute_text(const std::string& text) {
    // Blank input goes back exactly as typed, before any path call; a caller that wants blanks
    // dropped has to test for them itself, as set_form does for sources.
    if (trim(text).empty()) return text;
    auto path = platform::normal_path(platform::absolute_path(path_from_utf8(trim(text))));
    // A trailing separator leaves a path without a file name, and its parent is the same path
    // without the separator: "C:\Data\" becomes "C:\Data". A bare root such as "C:\" has no
    // relative part and keeps its separator, since "C:" alone means something else on Windows.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return utf8_text(path);
}

// Keys come back in the order of their first mention, not in week order. A list of nothing but
// commas and blanks gives an empty result without an error.
std::vector<std::string> day_keys(const std::string& list) {
    std::vector<std::string> keys;
    for (const auto& item : split(list, ',')) {
        const std::string word = lower(trim(item));
        if (word.empty()) continue;
        const std::string key = word.substr(0, 3);
        // substr accepts a word shorter than three letters and returns it whole, so the length is
        // tested too.
        if (word.size() < 3 || std::find(DAY_NAMES.begin(), DAY_NAMES.end(), key) == DAY_NAMES.end())
            throw UsageError("\"" + trim(item) + "\" is not a day; use mon, tue, wed, thu, fri, sat or sun.");
        // Compared after shortening, so "mon,Monday,TUE" gives mon and tue.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

// Only paths and days are converted here; times, counts and delays are copied as typed and stay
// unjudged until the form is checked. The image block has to come after the sources and the kind,
// because it overrides both.
SetForm set_form(const SetInput& input, const std::string& destination) {
    SetForm form;
    form.name = input.name;
    form.kind = "files";
    form.destination = destination;
    for (const auto& source : input.sources) {
        if (trim(source).empty()) continue;
        const std::string path = absolute_text(source);
        // Repeats are found on the absolute text, so a relative and an absolute spelling of one
        // folder count once. The comparison is exact, so spellings that differ in case both stay.
        if (std::find(form.sources.begin(), form.sources.end(), path) == form.sources.end())
            form.sources.push_back(path);
    }
    if (destination == "local") form.local_target = absolute_text(input.target);
    form.snapshot_mode = input.open_files;
    form.run_automatically = !input.manual;
    // With --manual the day list is not even parsed, so a wrong day in it raises no error.
    if (!input.manual) form.days = day_keys(input.days);
    form.time = input.time;
    form.pause_automatic_runs = input.paused;
    form.retry_enabled = !input.no_retry;
    form.retry_max_attempts = input.retries;
    form.retry_base_minutes = input.retry_delay;
    form.retry_cap_minutes = input.retry_max_delay;
    form.retention_days = input.keep_days;
    form.retention_max_versions = input.keep_versions;
    form.encrypt = destination == "cloud" && !input.no_encryption;
    // A non-blank image target turns the set into an image and drops the sources gathered above.
    // The target is kept as typed, without absolute_text, because it may be a bare drive such as
    // E:.
    if (!trim(input.image_target).empty()) {
        form.kind = "disk_image";
        form.sources.clear();
        form.disk_target = input.image_target;
        form.image_scope = input.image_scope;
        form.volume = input.volume;
    }
    form.firebird_export = input.firebird;
    form.firebird_gbak = trim(input.gbak).empty() ? std::string() : absolute_text(input.gbak);
    form.firebird_host = input.firebird_host;
    form.firebird_user = input.firebird_user;
    return form;
}

void read_firebird_password(SetForm& form, const std::function<void(SetForm&)>& check) {
    // Image sets never prompt, even with --firebird, and are checked once.
    if (form.kind != "files" || !form.firebird_export) {
        check(form);
        return;
    }
    // The check may change the form it is given, so the first pass runs on a copy: neither its
    // changes nor the placeholder reach the caller's form.
    SetForm probe = form;
    probe.firebird_password = "-";  // stands in for the password until every other rule has passed
    check(probe);
    form.firebird_password = read_secret("Firebird database password for user \"" + trim(form.firebird_user) + "\": ");
    // The second pass judges the real password, and what it changes stays in the caller's form.
    check(form);
}

// The options write straight into `input`, which must outlive the parsing. The defaults shown in
// the help are the values `input` holds at this call, so set any other defaults before it.
void add_set_input_options(CLI::App& create, SetInput& input) {
    create.add_option("NAME", input.name, "Name of the set, 1 to 180 characters")->required();
    create.add_option("-s,--source", input.sources, "A file or folder to protect (repeat for more)");
    create.add_option("--days", input.days, "Days of automatic runs, such as mon,wed,fri")->capture_default_str();
    create.add_option("--time", input.time, "Time of automatic runs, 24-hour HH:MM")->capture_default_str();
    create.add_flag("--manual", input.manual, "No automatic runs: run it with \"halvane-cli run\" only");
    create.add_flag("--paused", input.paused, "Keep the schedule, but pause automatic runs");
    create.add_flag("--no-retry", input.no_retry, "Do not retry failed automatic runs");
    create.add_option("--retries", input.retries, "Retries after a failed run, 0-10")->capture_default_str();
    create.add_option("--retry-delay", input.retry_delay, "Minutes before the first retry, 1-240")
        ->capture_default_str();
    create.add_option("--retry-max-delay", input.retry_max_delay, "Longest wait between retries in minutes, 1-1440")
        ->capture_default_str();
    create.add_option("--keep-days", input.keep_days, "Days that changed and deleted versions are kept")
        ->capture_default_str();
    create.add_option("--keep-versions", input.keep_versions, "Most restore points kept, 0 for no limit")
        ->capture_default_str();
    // A word outside this list already fails while the command line is parsed, unlike the numbers,
    // whose ranges appear here only as help text.
    create.add_option("--open-files", input.open_files, "Open-file protection with volume snapshots")
        ->check(CLI::IsMember({"auto", "required", "off"}))
        ->capture_default_str();
    create.add_option("--image-target", input.image_target,
                      "Make a Windows image set: the drive root (E:) or network share (\\\\NAS\\Backups) that "
                      "receives the image");
    // Scope and volume reach the form only together with --image-target; without it set_form
    // ignores them.
    create.add_option("--scope", input.image_scope, "Image of what Windows needs to start, or of one volume")
        ->check(CLI::IsMember({"system", "volume"}))
        ->capture_default_str();
    create.add_option("--volume", input.volume, "The volume of a volume image, such as C: or D:")
        ->capture_default_str();
    create.add_flag("--firebird", input.firebird,
                    "Replace .fdb/.gdb databases by native Firebird exports; the database password is asked for");
    create.add_option("--gbak", input.gbak, "The gbak tool matching the Firebird server (default: find it)");
    create.add_option("--firebird-host", input.firebird_host, "Firebird server: localhost, or server/3050 for a port")
        ->capture_default_str();
    create.add_option("--firebird-user", input.firebird_user, "Database user with backup privileges")
        ->capture_default_str();
}

}  // namespace halvane::cli
