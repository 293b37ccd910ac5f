// The command line's view of the set editor's form, shared by "set create" and "cloud set create": the options
// both take, and the form they fill. Numbers stay text so that the editor's own rules judge them and answer
// with the editor's messages.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/shell/backup_set.h"

namespace halvane::cli {

struct SetInput {
    std::string name;
    std::vector<std::string> sources;
    std::string target;          // local sets only
    bool no_encryption = false;  // cloud sets only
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
    // An image set instead of files: the image target makes it one.
    std::string image_target;
    std::string image_scope = "system";
    std::string volume = "C:";
    // Native Firebird exports of the set's .fdb/.gdb files; the password is asked for, never taken as an option.
    bool firebird = false;
    std::string gbak;
    std::string firebird_host = "localhost";
    std::string firebird_user = "SYSDBA";
};

// What a file dialog would have returned: an absolute path without "." or ".." parts or a trailing separator.
// Blank text stays as it is, so that the editor's rule for a missing value answers.
std::string absolute_text(const std::string& text);

// Day items as the schedule reader matches them: the first three letters, any case; empty items skipped.
// Throws UsageError for an item that is no day.
std::vector<std::string> day_keys(const std::string& list);

// The editor's form for a set of files to `destination` ("local" or "cloud"): sources made absolute and without
// repeats, the target made absolute for a local set, encryption on for a cloud set unless refused.
SetForm set_form(const SetInput& input, const std::string& destination);

// Checks the form as the editor does, asking for the Firebird database password once every other rule has
// passed (so nobody types it for a set that is refused anyway). `check` raises the first failing rule.
void read_firebird_password(SetForm& form, const std::function<void(SetForm&)>& check);

// NAME, --source and the schedule, retry, retention, open-file, image and Firebird options.
void add_set_input_options(CLI::App& create, SetInput& input);

}  // namespace halvane::cli
