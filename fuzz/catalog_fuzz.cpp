// validate_manifest and the catalogue readers on arbitrary manifests: the input is the mirror manifest and the
// only dated point of a small catalogue, which is listed, browsed, verified and restored. Refusals are the
// documented exceptions; anything else (a sanitizer report, a JSON type error escaping) is a finding.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/catalog/local_catalog.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace {

namespace fs = std::filesystem;

// Work folders of earlier runs whose process has ended (libFuzzer ends without running exit handlers).
void remove_stale_folders(const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(fs::temp_directory_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        std::error_code ignored;
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(it->path(), ignored);
    }
}

const fs::path& root() {
    static const fs::path folder = [] {
        remove_stale_folders("halvane-fuzz-catalog-");
        const fs::path made = fs::temp_directory_path() / ("halvane-fuzz-catalog-" + std::to_string(::getpid()));
        fs::create_directories(made / "current");
        fs::create_directories(made / "snapshots");
        std::ofstream(made / "current" / "a.txt") << "alpha";
        return made;
    }();
    return folder;
}

constexpr const char* POINT = "20260101T000000000000Z";

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const halvane::ordered_json parsed = halvane::ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        try {
            halvane::validate_manifest(parsed);
        } catch (const halvane::ValueError&) {
        }
    }

    write(root() / "manifest.json", data, size);
    write(root() / "snapshots" / (std::string(POINT) + ".json"), data, size);
    const fs::path out = root() / "restored";
    fs::remove_all(out);
    try {
        halvane::LocalCatalog catalog(root());
        catalog.points();
        for (const std::string& point : {std::string("current"), std::string("point:") + POINT}) {
            try {
                catalog.browse(point);
                catalog.verify(point);
                catalog.restore(point, out);
            } catch (const std::runtime_error&) {
            } catch (const halvane::ValueError&) {
            }
            fs::remove_all(out);
        }
    } catch (const std::runtime_error&) {
    } catch (const halvane::ValueError&) {
    }
    return 0;
}
