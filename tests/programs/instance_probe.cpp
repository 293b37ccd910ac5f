// A client stand-in for the end-to-end instance tests: the real command line and start-up sequence, with an
// "app" that reports what it sees instead of opening a window.
//
//   instance_probe HOLD_MS GATE [client options...]
//
// As primary it prints "primary", waits (busy, not looking for show requests) until the file GATE exists
// unless GATE is "-", then checks for show requests every 50 ms for HOLD_MS and prints "shows N". A start-up
// dialog prints "error: TITLE". Nothing is printed by a copy that is not primary.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/shell/startup.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: instance_probe HOLD_MS GATE [client options...]\n";
        return 64;
    }
    const std::chrono::milliseconds hold(std::stoll(argv[1]));
    const std::string gate = argv[2];
    std::vector<const char*> client_argv{argv[0]};
    for (int i = 3; i < argc; ++i) client_argv.push_back(argv[i]);

    const auto line = halvane::parse_command_line(static_cast<int>(client_argv.size()), client_argv.data());
    if (!line.options) return line.exit_status;

    halvane::StartupHooks hooks;
    hooks.show_error = [](const std::string& title, const std::string&) {
        std::cout << "error: " << title << std::endl;
    };
    hooks.run_app = [&](bool background, halvane::SingleInstance& instance,
                        const std::optional<std::string>& resume_job) {
        std::cout << "primary" << (background ? " background" : "") << (resume_job ? " job=" + *resume_job : "")
                  << std::endl;
        while (gate != "-" && !std::filesystem::exists(gate))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int shows = 0;
        const auto end = std::chrono::steady_clock::now() + hold;
        do {
            if (instance.consume_show_request()) ++shows;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        if (instance.consume_show_request()) ++shows;
        std::cout << "shows " << shows << std::endl;
    };
    return halvane::run_client(*line.options, hooks);
}
