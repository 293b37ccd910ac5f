// The cloud side of halvane-cli that more than one command needs: reading a password without putting it on
// the command line, the connection to the service as the desktop client makes it (account, device, binding of
// the sets), the re-binding of a cloud set before it runs, and the two steps that the "run" command adds for a
// cloud set.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/engine/backup_engine.h"
#include "core/service/account_binding.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "util/json_io.h"

namespace halvane::cli {

inline constexpr const char* NOT_SIGNED_IN_MESSAGE =
    "This computer is not signed in to Halvane. Sign in with \"halvane-cli login EMAIL\" (and --server for a "
    "self-hosted server).";

// The credential-store service of every configuration the cloud commands open. "Halvane Backup" unless the
// hidden option --keyring-service names another, which lets test runs keep their sign-ins apart.
std::string& keyring_service_option();
// Points `config` at that service.
void use_keyring(ClientConfig& config);

// A secret typed by the user: from the terminal with echo off (asked twice when `repeat` is given, the second
// answer returned in `repeated`), or one line of standard input when that is not a terminal, so that scripts
// can pipe it in. Never from the command line, where other users could read it in the process list.
std::string read_secret(const std::string& prompt, const std::string& repeat = {}, std::string* repeated = nullptr);
// Whether standard input is a terminal (questions can be asked).
bool input_is_terminal();
// A visible answer to a question asked on standard error: one line of standard input.
std::string read_answer(const std::string& question);

// The stored sign-in, or NOT_SIGNED_IN_MESSAGE as a std::runtime_error.
void require_sign_in(const ClientConfig& config);

// What a run of a set needs from the cloud side: a client bound to the configuration and the set's saved
// encryption password; both empty for a local set.
struct CloudRun {
    std::shared_ptr<HalvaneAPI> api;
    std::optional<std::string> password;
};
// Checked before the run is reserved: a cloud set needs a sign-in and, when encrypted, a saved password.
CloudRun prepare_cloud_run(ClientConfig& config, const BackupSet& set);
// The first step of the run itself, on the engine's client so that Ctrl-C stops it too: connects and re-binds
// the set to the account and this device. Does nothing for a local set.
void bind_cloud_run(BackupEngine& engine, std::string& set_id, const CloudRun& run);

}  // namespace halvane::cli
