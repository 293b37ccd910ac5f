// Runs one local file backup of one source folder, for tests that stop a real run at chosen moments.
//
//   local_backup_probe SOURCE TARGET [MAX_VERSIONS]
//
// Prints one line "STATUS <text>" for every status text of the run, as it happens, then "RESULT <record>" and
// exits 0; a failure prints "ERROR <message>" and exits 1.
#include <iostream>
#include <string>

#include "core/engine/backup_engine.h"
#include "util/json_io.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: local_backup_probe SOURCE TARGET [MAX_VERSIONS]\n";
        return 64;
    }
    halvane::ordered_json job{{"id", "crash-set"},
                              {"owner_id", "crash-owner"},
                              {"name", "Crash"},
                              {"destination", "local"},
                              {"kind", "files"},
                              {"sources", halvane::ordered_json::array({argv[1]})},
                              {"local_target", argv[2]},
                              {"snapshot_mode", "off"},
                              {"retention_max_versions", argc == 4 ? std::stoi(argv[3]) : 0}};
    halvane::BackupEngine engine(nullptr, [](const std::string& text) { std::cout << "STATUS " << text << std::endl; });
    try {
        const auto result = engine.backup_set(halvane::BackupSet(job));
        std::cout << "RESULT " << halvane::dump_line(result) << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cout << "ERROR " << error.what() << std::endl;
        return 1;
    }
}
