// How long the Restore page takes to open the top folder of a large cloud run. A client signed in to the real
// reference server backs up a tree of 20,000 files (half of them directly in the top folder, the rest in 50
// sub-folders), then the Restore page opens that run again and again; each time is from the call that empties
// the tree to the top folder's first page being shown. Not part of the test suite.
//
// The client talks to the server directly, without the tests' fault proxy. It runs on a private X server with a
// notification-area host, as the desktop tests do (without one, the client's tray warning would wait for a click):
//  cd build
//  dbus-run-session bash ../scripts/with-keyring bash ../tests/desktop/with-display tray bench/restore_browse_timing
// HALVANE_BENCH_FILES=5000 makes a smaller run.
#include <QApplication>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/restore_page.h"
#include "desktop/support/cloud_client.h"

using namespace halvane;
using namespace halvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const char* files_setting = std::getenv("HALVANE_BENCH_FILES");
    const int files = files_setting ? std::max(100, std::atoi(files_setting)) : 20000;
    const int repeats = 7;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CloudClient client({}, false);
    const std::filesystem::path source = client.sandbox.dir / "large";
    const int folders = 50;
    for (int i = 0; i < files; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".txt";
        const std::filesystem::path path =
            i < files / 2 ? source / name : source / ("folder-" + std::to_string(i % folders)) / name;
        put_file(path, "file " + std::to_string(i));
    }
    client.add_set("Large", source);
    client.start();
    const auto backup_start = Clock::now();
    client.app->runs().start_job(client.app->active_job_ids().at(0));
    if (!wait_until([&] { return !client.app->running_job(); }, std::chrono::hours(1))) {
        std::fprintf(stderr, "the backup did not end\n");
        return 1;
    }
    std::printf("backup of %d files: %.1f s (%s)\n", files, seconds_since(backup_start),
                client.app->runs().activity().title.c_str());

    const auto first_start = Clock::now();
    client.app->navigate("restore");
    auto* page = client.page<desktop::RestoreBrowser>();
    const auto top_shown = [&] {
        QTreeWidgetItem* root = page->tree()->topLevelItemCount() ? page->tree()->topLevelItem(0) : nullptr;
        return page->idle() && root && page->is_loaded(root);
    };
    if (!page || !wait_until(top_shown, std::chrono::minutes(2))) {
        std::fprintf(stderr, "the Restore page did not open the run\n");
        return 1;
    }
    std::printf("first visit (run list and top folder): %.3f s, %d items under the top folder\n",
                seconds_since(first_start), page->tree()->topLevelItem(0)->childCount());

    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        page->load_files(page->session_id());
        if (!wait_until(top_shown, std::chrono::minutes(2))) return 1;
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("top folder of a %d-file run, %d openings: median %.3f s, slowest %.3f s (target < 1 s)\n", files,
                repeats, times[times.size() / 2], times.back());
    return times.back() < 1.0 ? 0 : 2;
}
