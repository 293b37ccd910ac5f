// A local backup stopped for real: a child process running a backup is killed (SIGKILL) at many moments of its
// run over a changing tree. After every kill the catalogue's points still verify, the next run succeeds, its
// newest point restores the source byte for byte, and the points protected before the kill are still whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/catalog/local_catalog.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::read_tree;
using halvane::testing::Tree;
using namespace std::chrono_literals;
using halvane::testing::read_file;
using halvane::testing::TempDir;
using halvane::testing::write_file;

// Deterministic bytes: the same seed always gives the same content.
std::string content(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

const std::string RECORDING = "STATUS Recording and verifying";

class LocalCrash : public ::testing::Test {
protected:
    static constexpr int MAX_VERSIONS = 4;

    void put(const std::string& relative, const std::string& bytes) {
        fs::create_directories((src / relative).parent_path());
        write_file(src / relative, bytes);
    }

    static std::size_t big_size(int index) { return index == 0 ? (5 << 20) + 123 : (1 << 20) + 77 * index; }

    void initial_tree() {
        for (int folder = 0; folder < 4; ++folder)
            for (int file = 0; file < 8; ++file)
                put("f" + std::to_string(folder) + "/n" + std::to_string(file) + ".txt",
                    content(100 + 37 * file, folder * 100 + file));
        // One file of more than one copy block, two of several capture pieces.
        for (int big = 0; big < 3; ++big)
            put("big/b" + std::to_string(big) + ".bin", content(big_size(big), 1000 + big));
        fs::create_directories(src / "empty" / "inner");
    }

    // Changes of round `k`: edits, a deletion, an addition, a big file rewritten, and now and then a folder
    // that becomes a file and back.
    void mutate(int k) {
        put("f" + std::to_string(k % 4) + "/n" + std::to_string(k % 8) + ".txt", content(200 + k, 5000 + k));
        put("new/r" + std::to_string(k) + ".txt", content(50 + k, 6000 + k));
        fs::remove(src / ("new/r" + std::to_string(k - 2) + ".txt"));
        put("big/b" + std::to_string(k % 3) + ".bin", content(big_size(k % 3), 7000 + k));
        if (k % 4 == 1) {
            fs::remove_all(src / "swap");
            put("swap", "a file " + std::to_string(k));
        } else if (k % 4 == 3) {
            fs::remove_all(src / "swap");
            put("swap/inside.txt", "a folder " + std::to_string(k));
        }
    }

    std::vector<std::string> arguments() const { return {src.string(), target.string(), std::to_string(MAX_VERSIONS)}; }

    // Runs the probe to its end; returns its lines.
    std::vector<std::string> run_to_end() {
        platform::ChildProcess child(testing::test_program("local_backup_probe"), arguments());
        std::vector<std::string> lines;
        while (auto line = child.read_line()) lines.push_back(*line);
        EXPECT_EQ(child.wait_for(60s), std::optional<int>(0));
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().rfind("RESULT {\"status\": \"complete\"", 0), 0u) << lines.back();
        }
        return lines;
    }

    // Starts the probe and kills it `delay` after the first line for which `reached` (given the line's 1-based
    // number and its text) is true, or once its output ends.
    void kill_after(const std::function<bool(std::size_t, const std::string&)>& reached,
                    std::chrono::milliseconds delay) {
        platform::ChildProcess child(testing::test_program("local_backup_probe"), arguments());
        std::size_t seen = 0;
        while (auto line = child.read_line())
            if (reached(++seen, *line)) break;
        if (delay.count()) std::this_thread::sleep_for(delay);
        child.kill();
        while (child.read_line()) {
        }
        ASSERT_TRUE(child.wait_for(30s));
    }
    void kill_after(std::size_t after, std::chrono::milliseconds delay) {
        kill_after([after](std::size_t number, const std::string&) { return number >= after; }, delay);
    }

    fs::path set_folder() const { return target / "Halvane Backups" / "Crash"; }

    // Every listed point verifies; the mirror only when the last run reached its end. After a run that reached its
    // end, every legacy point has its checksums too: what a killed run kept in its history was indexed since.
    std::vector<std::string> verify_points(bool with_mirror) {
        LocalCatalog catalog(set_folder());
        std::vector<std::string> ids;
        for (const auto& point : catalog.points()) {
            const std::string id = point["id"];
            ids.push_back(id);
            if (id == "current" && !with_mirror) continue;
            ordered_json verified;
            EXPECT_NO_THROW(verified = catalog.verify(id)) << id;
            if (with_mirror && id.rfind("legacy:", 0) == 0) {
                EXPECT_EQ(verified.value("without_historical_checksum", -1), 0) << id;
            }
        }
        EXPECT_TRUE(catalog.warnings.empty()) << catalog.warnings.front();
        return ids;
    }

    Tree restored(const std::string& id) {
        LocalCatalog catalog(set_folder());
        const fs::path out = temp / ("restore-" + std::to_string(++_restores));
        catalog.restore(id, out);
        Tree tree = read_tree(out);
        fs::remove_all(out);
        return tree;
    }

    static std::string newest_full_point(const std::vector<std::string>& ids) {
        for (const auto& id : ids)
            if (id.rfind("point:", 0) == 0) return id;
        return {};
    }

    TempDir temp;
    fs::path src = temp / "src";
    fs::path target = temp / "target";

private:
    int _restores = 0;
};

TEST_F(LocalCrash, KillsAtManyMomentsNeverCostAProtectedVersion) {
    initial_tree();
    const auto lines = run_to_end();
    ASSERT_GT(lines.size(), 60u);
    // The point is recorded, the run commits and retention prunes after this line.
    const std::size_t recording =
        1 +
        static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(),
                                              [](const std::string& line) { return line.rfind(RECORDING, 0) == 0; }) -
                                 lines.begin());
    ASSERT_LT(recording, lines.size());
    std::map<std::string, Tree> protected_trees;  // what each full point held when it was made
    protected_trees[newest_full_point(verify_points(true))] = read_tree(src);

    // Twelve kills spread over the capture, then seven at growing delays after the last status line before the
    // point is recorded: inside the blob copies, the commit and retention.
    constexpr int SPREAD = 12;
    const std::vector<int> final_delays_ms{0, 5, 15, 30, 45, 60, 90};
    for (int k = 0; k < SPREAD + static_cast<int>(final_delays_ms.size()); ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        mutate(k);
        if (k < SPREAD)
            kill_after(1 + (recording - 1) * static_cast<std::size_t>(k) / SPREAD, std::chrono::milliseconds(k % 3));
        else
            kill_after([](std::size_t, const std::string& line) { return line.rfind(RECORDING, 0) == 0; },
                       std::chrono::milliseconds(final_delays_ms[k - SPREAD]));

        const auto before = verify_points(false);
        const std::string newest_before = newest_full_point(before);
        ASSERT_FALSE(newest_before.empty());

        run_to_end();
        const auto after_ids = verify_points(true);
        const std::string newest = newest_full_point(after_ids);
        const Tree source = read_tree(src);
        EXPECT_EQ(restored(newest), source);
        protected_trees[newest] = source;

        // The newest point of before the kill is kept by every retention setting and still restores what it
        // protected (the other earlier points were verified above). One that the killed run itself recorded
        // holds the source as it is now.
        EXPECT_NE(std::find(after_ids.begin(), after_ids.end(), newest_before), after_ids.end());
        const auto known = protected_trees.find(newest_before);
        if (newest_before != newest) {
            EXPECT_EQ(restored(newest_before), known != protected_trees.end() ? known->second : source)
                << newest_before;
        }
    }
}

TEST_F(LocalCrash, AFirstRunKilledAnywhereLeavesAFolderTheNextRunCompletes) {
    initial_tree();
    const fs::path first_target = target;
    target = temp / "measure";
    const std::size_t lines = run_to_end().size();
    for (const std::size_t after : {std::size_t{1}, lines / 3, lines / 2, lines - 2}) {
        SCOPED_TRACE("killed after line " + std::to_string(after));
        target = first_target / std::to_string(after);
        kill_after(after, 0ms);
        verify_points(false);
        run_to_end();
        const auto ids = verify_points(true);
        EXPECT_EQ(restored(newest_full_point(ids)), read_tree(src));
    }
}

}  // namespace
}  // namespace halvane
