// How fast the local recovery window opens a large local point: a real local backup of 20,000 small files
// (20 folders of 1,000, and a second set with all 20,000 in one folder), then what the window does on the
// worker threads when a set folder is chosen (open the catalogue and list its points, then list the point's top
// folder) and when a folder is opened (one page of 200). Every listing reads and checks the whole point
// manifest again, so these figures grow with the size of the point, not with the page. Target: the top folder
// of a 20,000-file point opens in under one second.
//
//   local_browse_bench [--benchmark_filter=...]
//
// Counters: entries (in the page), total (children of the folder).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "core/shell/backup_set.h"
#include "util/ids.h"

namespace {

namespace fs = std::filesystem;
using halvane::ordered_json;

constexpr int FILES = 20000;

// A source tree backed up once into its own target, removed again when the program ends.
struct BackedUpSet {
    BackedUpSet(const std::string& name, int folders) {
        const fs::path source = work / "source";
        for (int i = 0; i < FILES; ++i) {
            const fs::path folder = folders > 1 ? source / ("folder " + std::to_string(i % folders)) : source;
            fs::create_directories(folder);
            std::ofstream(folder / ("file " + std::to_string(i) + ".txt")) << "content of file " << i << '\n';
        }
        ordered_json job{{"id", halvane::uuid4()},
                         {"owner_id", "bench"},
                         {"name", name},
                         {"destination", "local"},
                         {"kind", "files"},
                         {"sources", {source.string()}},
                         {"local_target", (work / "target").string()},
                         {"snapshot_mode", "off"},
                         {"encryption_mode", "none"},
                         {"schedule", "manual"}};
        halvane::BackupEngine engine;
        engine.backup_set(halvane::BackupSet(job));
        set_folder = work / "target" / halvane::BACKUP_FOLDER / halvane::BackupSet(job).run_local_storage_name();
    }
    ~BackedUpSet() {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }

    fs::path work = fs::temp_directory_path() / ("halvane-browse-bench-" + halvane::uuid4());
    fs::path set_folder;  // what the window opens
};

const fs::path& nested_set() {
    static const BackedUpSet set("Nested", 20);
    return set.set_folder;
}

const fs::path& flat_set() {
    static const BackedUpSet set("Flat", 1);
    return set.set_folder;
}

// The newest dated full point of a set folder, as the window chooses it.
std::string full_point(halvane::LocalCatalog& catalog) {
    for (const ordered_json& point : catalog.points())
        if (point.value("kind", "") == "snapshot") return point.value("id", "");
    throw std::runtime_error("The backup made no dated full point.");
}

void report(benchmark::State& state, const ordered_json& page) {
    state.counters["entries"] = static_cast<double>(page.at("entries").size());
    state.counters["total"] = page.value("total", 0.0);
}

// Choosing the set folder: open the catalogue, list its points, list the top folder of the newest full point.
void open_top_folder(benchmark::State& state, const fs::path& set_folder) {
    ordered_json page;
    for (auto _ : state) {
        halvane::LocalCatalog catalog(set_folder);
        const std::string point = full_point(catalog);
        page = catalog.browse(point, "");
        benchmark::DoNotOptimize(page);
    }
    report(state, page);
}

// Opening one folder of an open catalogue: one page of its children.
void open_folder(benchmark::State& state, const fs::path& set_folder, const std::string& prefix) {
    halvane::LocalCatalog catalog(set_folder);
    const std::string point = full_point(catalog);
    ordered_json page;
    for (auto _ : state) {
        page = catalog.browse(point, prefix);
        benchmark::DoNotOptimize(page);
    }
    report(state, page);
}

void BM_OpenTopFolder_20000FilesIn20Folders(benchmark::State& state) { open_top_folder(state, nested_set()); }
void BM_OpenTopFolder_20000FilesInOneFolder(benchmark::State& state) { open_top_folder(state, flat_set()); }
void BM_OpenFolderOf1000Files(benchmark::State& state) { open_folder(state, nested_set(), "folder 7"); }

BENCHMARK(BM_OpenTopFolder_20000FilesIn20Folders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTopFolder_20000FilesInOneFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFolderOf1000Files)->Unit(benchmark::kMillisecond);

}  // namespace
