// The client's start-up without any window: the command line, the instance lock, the wait for an old copy
// and the configuration check of an elevated restart. The desktop program plugs its dialogs and its
// application controller in through StartupHooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "core/shell/instance.h"

namespace halvane {

inline constexpr const char* UNAVAILABLE_TITLE = "Halvane is already running or unavailable";
inline constexpr const char* UNAVAILABLE_MESSAGE =
    "Open Halvane from its cloud icon near the Windows clock. If it was started as administrator, use that "
    "running copy. A second backup scheduler has not been started.";
inline constexpr const char* OTHER_ACCOUNT_TITLE = "Different Windows account";
inline constexpr const char* OTHER_ACCOUNT_MESSAGE =
    "The administrator credentials belong to a different Windows account. Halvane did not read that account's "
    "backup settings or start a job. Reopen Halvane normally and ask your administrator to arrange backup "
    "permissions for your Windows account.";

// How long --wait-for-exit waits for the old copy to release the instance lock, and how often it looks.
inline constexpr std::chrono::milliseconds WAIT_FOR_EXIT_LIMIT{30000};
inline constexpr std::chrono::milliseconds WAIT_FOR_EXIT_STEP{200};

struct StartupOptions {
    bool background = false;                               // --background
    std::optional<std::string> resume_job;                 // --resume-job ID
    bool wait_for_exit = false;                            // --wait-for-exit
    std::optional<std::filesystem::path> expected_config;  // --expected-config PATH
};

// The parsed options, or (options absent) the exit status the program ends with at once: 0 after the help,
// 2 after a usage error.
struct CommandLine {
    std::optional<StartupOptions> options;
    int exit_status = 0;
};

// Parses the client's command line (UTF-8). The help goes to `out`, a usage error with the usage to `err`.
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out = std::cout,
                               std::ostream& err = std::cerr);

struct StartupHooks {
    // A modal error box with nothing started; start-up ends when it returns.
    std::function<void(const std::string& title, const std::string& message)> show_error;
    // Runs the application controller until its window is gone.
    std::function<void(bool background, SingleInstance& instance, const std::optional<std::string>& resume_job)>
        run_app;
};

// Takes the instance lock (waiting for an old copy with --wait-for-exit), checks --expected-config against
// this account's configuration file and runs the app as primary; the lock is closed on every way out. Returns
// the exit status, 0 on every path.
int run_client(const StartupOptions& options, const StartupHooks& hooks,
               std::chrono::milliseconds wait_limit = WAIT_FOR_EXIT_LIMIT);

}  // namespace halvane
