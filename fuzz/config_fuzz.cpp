// ClientConfig loading on arbitrary config.json files: loading never fails, and what it kept can be read
// and saved again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/shell/config.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

const fs::path& app_data() {
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("halvane-fuzz-config-" + std::to_string(::getpid()));
        fs::create_directories(made);
        ::setenv("APPDATA", made.c_str(), 1);
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path folder = app_data() / "Halvane";
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream out(folder / "config.json", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    halvane::ClientConfig config;
    (void)config.server_url();
    try {
        config.save();
    } catch (const halvane::OsError&) {
    }
    return 0;
}
