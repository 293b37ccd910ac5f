// The commands of halvane-cli, grouped by what they work on. Each group adds its subcommands to the program;
// the one the user chose leaves its work in `action`, which main runs after parsing and whose value is the
// exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "cli/common.h"

namespace halvane::cli {

using Action = std::function<int()>;

// "set create", "set list" and "list": backup set records in the configuration.
void add_set_commands(CLI::App& app, const Options& options, Action& action);
// "run" and "scheduler": backups now and on schedule, with the scheduler's bookkeeping.
void add_run_commands(CLI::App& app, const Options& options, Action& action);
// "points", "browse", "verify" and "restore": the restore points of a local backup folder.
void add_point_commands(CLI::App& app, const Options& options, Action& action);
// "login", "logout", "account" and "cloud": the sign-in and the cloud sets and restore points.
void add_cloud_commands(CLI::App& app, const Options& options, Action& action);

}  // namespace halvane::cli
