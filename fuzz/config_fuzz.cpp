// ClientConfig loading on arbitrary config.json files: loading never fails, and what it kept can be read
// and saved again.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/shell/config.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

// Work folders of earlier runs whose process has ended (libFuzzer ends without running exit handlers).
void remove_stale_folders(const std::string& prefix) {
    std::error_code error;
    // Both the iterator's construction and its increment report through the error code instead of
    // throwing, so an unreadable temporary folder merely ends the sweep.
    for (fs::directory_iterator it(fs::temp_directory_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // Text without leading digits parses as 0, which the test below rejects; kill with pid 0
        // would address the caller's own process group.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        std::error_code ignored;
        // Signal 0 delivers nothing and only probes for the process. ESRCH means it is gone, while
        // EPERM means it lives under another user, so that folder stays.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(it->path(), ignored);
    }
}

const fs::path& app_data() {
    static const fs::path folder = [] {
        remove_stale_folders("halvane-fuzz-config-");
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
    // Each input starts from an empty folder, so a file left by the previous input's save cannot
    // affect this one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        // The block closes the stream, which flushes the bytes to disk before the ClientConfig
        // below is constructed.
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
