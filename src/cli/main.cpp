// halvane-cli: the client's engine without a window, for servers, scripts and tests.
#include <CLI/CLI.hpp>

#include <iostream>

#include "core/shell/version.h"

int main(int argc, char** argv) {
    CLI::App app{"Halvane Backup command-line client"};
    app.set_version_flag("--version", std::string("halvane-cli ") + halvane::CLIENT_VERSION);
    CLI11_PARSE(app, argc, argv);
    std::cout << app.help();
    return 0;
}
