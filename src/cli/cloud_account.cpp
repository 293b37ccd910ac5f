// The password prompt, the connection to the service and the binding of cloud sets to the account and this
// device, as the desktop client does them when it connects and before each cloud run.
#include "cli/cloud_account.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "cli/common.h"
#include "core/shell/backup_set.h"
#include "platform/platform.h"
#include "util/text.h"

namespace halvane::cli {
namespace {

// ---- The prompt ------------------------------------------------------------------------------------------------

// Whether echo is off, so that Ctrl-C at the prompt does not leave the terminal silent.
std::atomic<bool> echo_is_off{false};

// Resetting the default action before raising the signal again lets the process end by that
// signal, so its parent sees an interrupt or termination rather than an ordinary exit.
extern "C" void restore_terminal_and_stop(int number) {
    if (echo_is_off.load()) platform::set_input_echo(true);
    std::signal(number, SIG_DFL);
    std::raise(number);
}

std::string read_input_line() {
    // A console hands typed text over in its own form; a pipe or a file gives the bytes as they are.
    if (auto typed = platform::read_terminal_line()) return *typed;
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string prompt_hidden(const std::string& prompt) {
    const bool terminal = platform::is_terminal(0);
    auto previous_interrupt = SIG_DFL;
    auto previous_terminate = SIG_DFL;
    if (terminal) {
        previous_interrupt = std::signal(SIGINT, restore_terminal_and_stop);
        previous_terminate = std::signal(SIGTERM, restore_terminal_and_stop);
        echo_is_off.store(true);
        // Echo goes off before the prompt appears, so that nothing typed after it is echoed or flushed.
        platform::set_input_echo(false);
    }
    // Through std::cerr, which shows a set's name on a console as it is (see platform::TerminalText).
    std::cerr << prompt << std::flush;
    std::string line = read_input_line();
    if (terminal) {
        echo_is_off.store(false);
        platform::set_input_echo(true);
        std::signal(SIGINT, previous_interrupt == SIG_ERR ? SIG_DFL : previous_interrupt);
        std::signal(SIGTERM, previous_terminate == SIG_ERR ? SIG_DFL : previous_terminate);
    }
    std::cerr << '\n' << std::flush;
    return line;
}

}  // namespace

// Returns a reference to one process-wide string: assigning to it changes what later use_keyring
// calls put into a config, but not configs already set up.
std::string& keyring_service_option() {
    static std::string service = KEYRING_SERVICE;
    return service;
}

void use_keyring(ClientConfig& config) { config.keyring_service = keyring_service_option(); }

bool input_is_terminal() { return platform::is_terminal(0); }

// Without a terminal, one line is read with no prompt and serves as both answers, so piped input
// supplies the secret once. Comparing the two answers is left to the caller.
std::string read_secret(const std::string& prompt, const std::string& repeat, std::string* repeated) {
    if (!input_is_terminal()) {
        std::string line = read_input_line();
        if (repeated) *repeated = line;
        return line;
    }
    std::string first = prompt_hidden(prompt);
    if (repeated) *repeated = repeat.empty() ? first : prompt_hidden(repeat);
    return first;
}

std::string read_answer(const std::string& question) {
    std::cerr << question << std::flush;
    return read_input_line();
}

void require_sign_in(const ClientConfig& config) {
    const auto token = config.token();
    if (!token || token->empty()) throw std::runtime_error(NOT_SIGNED_IN_MESSAGE);
}

CloudRun prepare_cloud_run(ClientConfig& config, const BackupSet& set) {
    if (set.is_local()) return {};
    use_keyring(config);
    require_sign_in(config);
    CloudRun run;
    if (set.encryption().mode == "client") {
        run.password = config.encryption_password(set.id());
        if (!run.password || run.password->empty())
            throw std::runtime_error("The backup set \"" + set.name() +
                                     "\" is encrypted, and its encryption password is not saved in this computer's "
                                     "credential store, so it cannot run here.");
    }
    run.api = std::make_shared<HalvaneAPI>(config);
    return run;
}

void bind_cloud_run(BackupEngine& engine, std::string& set_id, const CloudRun& run) {
    if (!run.api || !engine.api) return;
    engine.status("Connecting securely to Halvane\u2026");
    const Connection connection = connect_account(*engine.api);
    if (ensure_cloud_set(*engine.api, connection.account, set_id, run.password))
        engine.status("Reconnected this backup set to Halvane. Starting backup\u2026");
}

}  // namespace halvane::cli
