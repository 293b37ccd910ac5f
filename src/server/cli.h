// The command line of halvane-server: "serve" runs the service, "user add" creates an account.
#pragma once

namespace halvane::server {

// Parses the arguments and runs the chosen command; returns the process exit code.
int run_command_line(int argc, char** argv);

}  // namespace halvane::server
