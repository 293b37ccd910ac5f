// Command line and start-up sequence of the client.
#include "core/shell/startup.h"

#include <CLI/CLI.hpp>
#include <thread>

#include "core/shell/config.h"
#include "core/shell/elevation.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {
namespace {

// CLI11 hides an option by giving it no group, but then also leaves its name out of error messages
// (": 1 required TEXT missing"); a named group that the help leaves out keeps the names.
constexpr const char* HIDDEN_GROUP = "Hidden";

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> options) const override {
        if (group == HIDDEN_GROUP) return {};
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(options));
    }
};

void show_error(const StartupHooks& hooks, const char* title, const char* message) {
    if (hooks.show_error) hooks.show_error(title, message);
}

enum class LockOutcome { primary, other_copy_runs, unavailable };

// Takes the lock as the start-up sequence wants it: with a show request unless told not to, and with
// --wait-for-exit retrying until the old copy has gone or the wait ran out.
LockOutcome take_lock(SingleInstance& instance, const StartupOptions& options, std::chrono::milliseconds wait_limit) {
    try {
        bool primary = instance.acquire(!options.background && !options.wait_for_exit);
        if (primary) return LockOutcome::primary;
        if (!options.wait_for_exit) return LockOutcome::other_copy_runs;
        // Our own handle would keep the lock's object alive after the old copy has gone, hence close first.
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!primary && std::chrono::steady_clock::now() < deadline) {
            instance.close();
            std::this_thread::sleep_for(WAIT_FOR_EXIT_STEP);
            primary = instance.acquire(false);
        }
        if (primary) return LockOutcome::primary;
        log::error("startup", "the running copy did not exit in time");
    } catch (const OsError& error) {
        log::error("startup", std::string("the instance lock is unavailable: ") + error.what());
    }
    return LockOutcome::unavailable;
}

// Whether --expected-config names this account's configuration file. A path that cannot be resolved is
// never taken for a match.
bool is_own_config(const std::filesystem::path& expected) {
    try {
        return platform::same_path(resolved_path(expected), resolved_path(config_path()));
    } catch (const OsError& error) {
        log::error("startup", std::string("the expected configuration path cannot be resolved: ") + error.what());
        return false;
    }
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Halvane managed backup client", "halvane"};
    app.failure_message(CLI::FailureMessage::help);
    app.formatter(std::make_shared<HelpFormatter>());
    StartupOptions options;
    std::string resume_job;
    std::string expected_config;
    // A flag takes no value: "--background=no" would otherwise quietly mean the opposite of what it reads.
    app.add_flag("--background", options.background, "Run schedules without showing the main window")
        ->disable_flag_override();
    auto* resume = app.add_option("--resume-job", resume_job)->group(HIDDEN_GROUP);
    app.add_flag("--wait-for-exit", options.wait_for_exit)->disable_flag_override()->group(HIDDEN_GROUP);
    auto* expected = app.add_option("--expected-config", expected_config)->group(HIDDEN_GROUP);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        app.exit(help, out, err);
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        app.exit(error, out, err);
        return {std::nullopt, 2};
    }
    if (resume->count() > 0) options.resume_job = resume_job;
    if (expected->count() > 0) options.expected_config = path_from_utf8(expected_config);
    return {options, 0};
}

int run_client(const StartupOptions& options, const StartupHooks& hooks, std::chrono::milliseconds wait_limit) {
    SingleInstance instance;  // closed by its destructor on every way out
    switch (take_lock(instance, options, wait_limit)) {
        case LockOutcome::primary:
            break;
        case LockOutcome::other_copy_runs:
            return 0;  // it has been asked to show its window, unless this launch said otherwise
        case LockOutcome::unavailable:
            show_error(hooks, UNAVAILABLE_TITLE, UNAVAILABLE_MESSAGE);
            return 0;
    }
    if (options.expected_config && !is_own_config(*options.expected_config)) {
        show_error(hooks, OTHER_ACCOUNT_TITLE, OTHER_ACCOUNT_MESSAGE);
        return 0;
    }
    if (hooks.run_app) hooks.run_app(options.background, instance, options.resume_job);
    instance.close();  // releases the lock at once, for an elevated copy that waits for it
    return 0;
}

}  // namespace halvane
