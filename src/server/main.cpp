// Entry point of halvane-server.
#include "server/cli.h"

int main(int argc, char** argv) { return halvane::server::run_command_line(argc, argv); }
