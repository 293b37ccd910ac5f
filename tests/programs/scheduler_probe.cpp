// A client stand-in for the interrupted-run test: it reserves a run of the first backup set in the real
// configuration (APPDATA chooses where), saves it, reports, and then stays "in the run" until it is killed.
//
//   scheduler_probe MODE NOW
//
// MODE "manual" reserves through begin_manual, "tick" through one tick whose runner accepts. NOW is the local
// wall-clock reading to use, as "2026-03-02T03:00:00". Prints "reserved RUN_ID" once the reservation is on
// disk, or "error: TEXT". Ends by itself after ten minutes so that a forgotten probe cannot linger.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduling/scheduler.h"
#include "core/scheduling/schedules.h"
#include "core/shell/config.h"

int main(int argc, char** argv) {
    using namespace halvane;
    if (argc != 3) {
        std::cerr << "usage: scheduler_probe manual|tick NOW\n";
        return 64;
    }
    const std::string mode = argv[1];
    const auto now = parse_iso_local(argv[2]);
    if (!now || (mode != "manual" && mode != "tick")) {
        std::cerr << "usage: scheduler_probe manual|tick NOW\n";
        return 64;
    }
    try {
        ClientConfig config;
        const std::vector<std::string> ids = config.sets().active_ids();
        if (ids.empty()) throw std::runtime_error("The configuration holds no backup set.");
        const std::string& id = ids.front();
        std::string run_id;
        BackupScheduler scheduler(config.sets(), [&](const std::string&) { return true; });
        if (mode == "manual") {
            run_id = scheduler.begin_manual(id, *now);
        } else {
            scheduler.tick(*now);
            const std::optional<RetryState> state = config.sets().get(id).value_or(BackupSet()).retry_state();
            if (state) run_id = state->run_id();
        }
        if (run_id.empty()) throw std::runtime_error("No run was reserved.");
        std::cout << "reserved " << run_id << std::endl;
        std::this_thread::sleep_for(std::chrono::minutes(10));
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
