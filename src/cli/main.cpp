// halvane-cli: the client's engine without a window, for servers, scripts and tests. It works on the same
// config.json as the desktop client and keeps the same books on every run.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "core/shell/version.h"
#include "platform/platform.h"
#include "util/errors.h"

int main(int argc, char** argv) {
    using namespace halvane::cli;
    // First, so that all the program's text (help and usage errors too) reaches a console as it is meant.
    halvane::platform::TerminalText terminal;

    CLI::App app{
        "Halvane Backup without a window: local backup sets, their runs and schedules, and the restore "
        "points of local backups.",
        "halvane-cli"};
    app.set_version_flag("--version", std::string("halvane-cli ") + halvane::CLIENT_VERSION);
    app.footer(exit_code_help());
    app.require_subcommand(1);
    // Subcommands hand options they do not know back to the program, so --json may follow the command.
    app.fallthrough();

    Options options;
    app.add_flag("--json", options.json, "Print the result records as JSON on standard output, nothing else");
    app.add_flag("-q,--quiet", options.quiet, "Show no progress");

    Action action;
    add_set_commands(app, options, action);
    add_run_commands(app, options, action);
    add_point_commands(app, options, action);
    add_cloud_commands(app, options, action);

    try {
        // Arguments as UTF-8 (on Windows argv would hold the ANSI code page); CLI11 takes them reversed,
        // without the program's name.
        auto arguments = halvane::platform::program_arguments(argc, argv);
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - (arguments.empty() ? 0 : 1));
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here too, with code 0; every real parse error is a usage error.
        return app.exit(error) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    if (!action) {
        std::cerr << app.help();
        return EXIT_USAGE;
    }
    try {
        return action();
    } catch (const UsageError& error) {
        print_error(error.what());
        return EXIT_USAGE;
    } catch (const BusyError& error) {
        print_error(error.what());
        return EXIT_BUSY;
    } catch (const halvane::BackupCancelled& error) {
        print_error(error.what());
        return EXIT_CANCELLED;
    } catch (const std::exception& error) {
        print_error(error.what());
        return EXIT_FAILED;
    }
}
