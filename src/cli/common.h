// What every halvane-cli command shares: the exit codes, the output options, finding a backup set by name or
// id, the session lock that keeps the CLI from writing config.json under a running client, and the printing of
// results on standard output (text for people, JSON for scripts).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shell/config.h"
#include "core/shell/instance.h"
#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane::cli {

// Exit codes; the help text lists them, scripts rely on them.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_WARNING = 3;
inline constexpr int EXIT_BUSY = 4;
inline constexpr int EXIT_CANCELLED = 130;

// The footer of --help that explains the exit codes.
std::string exit_code_help();

// Options of the whole program, accepted before or after the command.
struct Options {
    bool json = false;   // result records as JSON on standard output, nothing else there
    bool quiet = false;  // no progress output
};

// A command-line value that names nothing usable; reported like CLI11's own usage errors (exit code 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another copy of the client holds the session lock (exit code 4).
class BusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The owner whose sets the CLI works with: the account that last signed in on this computer, or nullopt when
// none ever did (sets made here then carry no owner, and the first account that signs in adopts them).
std::optional<std::string> current_owner(const ClientConfig& config);

// The live sets of the current owner, in stored order: not deleted, and owned by the current owner or by
// nobody yet.
std::vector<BackupSet> active_sets(const ClientConfig& config);

// The active set whose id is `key`, else the one whose name is `key` (blanks around it ignored). Throws
// UsageError when none matches or when several sets share the name.
BackupSet find_set(const ClientConfig& config, const std::string& key);

// The catalogue folder of a local set: for files its target, "Halvane Backups", its storage name; for an image
// set the folder of its image target, "Halvane Images", its id.
std::filesystem::path set_folder(const BackupSet& set);

// The session lock the desktop client holds for its whole life. Commands that change config.json take it
// first: a running client keeps the document in memory and would overwrite the change with its next save.
// Throws BusyError with `busy_message` when another copy holds it.
std::unique_ptr<SingleInstance> claim_session(const std::string& busy_message);
inline constexpr const char* CONFIG_BUSY_MESSAGE =
    "Halvane Backup is already running in this session (the desktop client or \"halvane-cli scheduler\"). It "
    "keeps the configuration open and would overwrite this change; close it or stop the scheduler, then try "
    "again.";

// Output on standard output.
void print_json(const ordered_json& value);
void print_line(const std::string& text);
// An error or note for the user on standard error, prefixed with the program's name.
void print_error(const std::string& text);

// "2026-03-02 02:00:00": an instant or a wall-clock reading in this computer's local time; "—" when absent.
std::string local_text(const std::optional<Instant>& value);
std::string local_text(const std::optional<LocalTime>& value);

// The catalogue folder named on the command line: an existing folder as given, else the folder of the local
// file set of that name or id. Throws UsageError when it is neither.
std::filesystem::path catalogue_argument(const std::string& text);

}  // namespace halvane::cli
