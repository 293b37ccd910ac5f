// The parallel local capture against the one-at-a-time loop: over the same trees, both leave the same mirror,
// history, catalogue and points byte for byte (stamps and times aside) and report the same messages, warnings and
// progress; a cancelled parallel run leaves no temporary file and no thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "platform/platform.h"
#include "support/process_threads.h"
#include "support/test_support.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::read_file;
using halvane::testing::read_tree;
using halvane::testing::TempDir;
using halvane::testing::threads_of_process;
using halvane::testing::threads_settled_at;
using halvane::testing::Tree;
using halvane::testing::write_file;

// Every node below `root` as (relative path → kind, size, modification time, bytes), so that two destinations
// compare whole. Stamp-named entries are renamed to their rank, since stamps differ between two runs.
using Listing = std::map<std::string, std::string>;

std::string without_stamps(std::string text, const std::map<std::string, std::string>& stamps) {
    for (const auto& [stamp, rank] : stamps)
        for (std::size_t at = text.find(stamp); at != std::string::npos; at = text.find(stamp, at))
            text.replace(at, stamp.size(), rank);
    return text;
}

// The catalogue JSON of a destination with its run times taken out.
std::string normalised_json(const fs::path& path, const std::map<std::string, std::string>& stamps) {
    ordered_json value = read_json(path);
    value.erase("updated_at");
    return without_stamps(value.dump(), stamps);
}

Listing list_destination(const fs::path& set_folder) {
    // The stamps of points and history folders, in order: each becomes "#<rank>".
    std::set<std::string> found;
    for (const char* folder : {"snapshots", "history", "history-index"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(set_folder / folder, error)) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(".json")) name.resize(name.size() - 5);
            if (is_stamp(name)) found.insert(name);
        }
    }
    std::map<std::string, std::string> stamps;
    for (const auto& stamp : found) stamps[stamp] = "#" + std::to_string(stamps.size());

    Listing listing;
    for (auto it = fs::recursive_directory_iterator(set_folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string relative = without_stamps(path.lexically_relative(set_folder).generic_string(), stamps);
        if (it->is_directory()) {
            listing[relative] = "folder";
            continue;
        }
        std::string value = "file " + std::to_string(fs::file_size(path));
        if (path.extension() == ".json")
            value += " " + normalised_json(path, stamps);
        else
            value += " " + read_file(path);
        // Mirror and history files carry their source's time; catalogue files are stamped by the run.
        if (relative.starts_with("current/") || relative.starts_with("history/"))
            value += " @" + std::to_string(platform::file_status(path).modified_ns);
        listing[relative] = value;
    }
    return listing;
}

class LocalParallel : public ::testing::Test {
protected:
    struct Outcome {
        std::string error;  // the run's error, empty when it succeeded
        ordered_json result;
        std::vector<std::string> statuses;
        std::vector<double> progress;
    };

    // One run of the set into `target` with `workers`; `hook` sees every status first.
    Outcome run(const fs::path& target, std::size_t workers,
                const std::function<void(BackupEngine&, const std::string&)>& hook = {}) {
        Outcome outcome;
        ordered_json job = base_job;
        job["local_target"] = target.string();
        BackupEngine* current = nullptr;
        BackupEngine engine(nullptr, [&](const std::string& text) {
            if (hook) hook(*current, text);
            std::string shown = text;
            if (const auto at = shown.find(target.string()); at != std::string::npos)
                shown.replace(at, target.string().size(), "<target>");
            outcome.statuses.push_back(shown);
        });
        current = &engine;
        engine.progress = [&](double value) { outcome.progress.push_back(value); };
        engine.local_workers = workers;
        try {
            outcome.result = engine.backup_set(BackupSet(job));
            outcome.result.erase("destination");
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        return outcome;
    }

    // A run of the one-at-a-time loop and one of the parallel capture over the same source; both must agree.
    void run_both(const std::function<void(BackupEngine&, const std::string&)>& hook = {},
                  const std::function<void()>& between = {}) {
        const Outcome one = run(one_target, 1, hook);
        if (between) between();
        const Outcome many = run(many_target, 8, hook);
        EXPECT_EQ(one.error, many.error);
        EXPECT_EQ(one.result, many.result);
        EXPECT_EQ(one.statuses, many.statuses);
        EXPECT_EQ(one.progress, many.progress);
        const Listing expected = list_destination(one_target / "Halvane Backups" / "Docs");
        const Listing actual = list_destination(many_target / "Halvane Backups" / "Docs");
        EXPECT_EQ(expected.size(), actual.size());
        for (const auto& [path, value] : actual)
            if (!expected.count(path)) ADD_FAILURE() << "only in the parallel run: " << path;
        // A difference shows best entry by entry.
        for (const auto& [path, value] : expected) {
            const auto it = actual.find(path);
            if (it == actual.end())
                ADD_FAILURE() << "missing in the parallel run: " << path;
            else if (it->second != value) {
                const auto at = static_cast<std::size_t>(
                    std::mismatch(value.begin(), value.end(), it->second.begin(), it->second.end()).first -
                    value.begin());
                const std::size_t from = at < 200 ? 0 : at - 200;
                ADD_FAILURE() << "differs: " << path << " at byte " << at
                              << "\n  one worker: " << value.substr(from, 400)
                              << "\n  parallel:   " << it->second.substr(from, 400);
            }
        }
    }

    void put(const std::string& relative, const std::string& content) {
        const fs::path path = src / relative;
        fs::create_directories(path.parent_path());
        write_file(path, content);
        // Whole seconds, as a source tree of another machine would have; the same for both runs.
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                      std::chrono::seconds(1700000000 + static_cast<long long>(relative.size())))));
    }

    // A tree of many small files in several folders, a few large ones, and an empty one.
    void fill() {
        for (int folder = 0; folder < 4; ++folder)
            for (int i = 0; i < 12; ++i)
                put("f" + std::to_string(folder) + "/n" + std::to_string(i) + ".txt",
                    std::string(static_cast<std::size_t>(100 * i + folder), static_cast<char>('a' + i)));
        put("big/two-chunks.bin", std::string(9 * 1024 * 1024, 'x'));  // hashed beside its capture
        put("big/threaded.bin", std::string(1536 * 1024, 'y'));
        put("empty.txt", "");
        put("swap/was-file", "a file that becomes a folder");
        put("swap/was-folder/inner.txt", "a folder that becomes a file");
    }

    TempDir temp;
    fs::path src = temp / "src";
    fs::path one_target = temp / "one";
    fs::path many_target = temp / "many";
    ordered_json base_job{{"id", "job-1"},          {"owner_id", "account-1"}, {"name", "Docs"},
                          {"destination", "local"}, {"kind", "files"},         {"sources", {src.string()}},
                          {"snapshot_mode", "off"}};
};

TEST_F(LocalParallel, RunsOverEditsDeletionsRenamesAndSwapsEqualTheOneAtATimeLoop) {
    fill();
    run_both();  // the first run

    // Same-size and resized edits, a deletion, a rename, both kinds of swap, a new folder with files.
    put("f0/n3.txt", std::string(300, 'Q'));
    put("f1/n5.txt", "shorter");
    put("big/two-chunks.bin", std::string(9 * 1024 * 1024 - 1, 'z'));
    fs::remove(src / "f2/n7.txt");
    fs::rename(src / "f3/n2.txt", src / "f3/renamed.txt");
    fs::remove(src / "swap/was-file");
    put("swap/was-file/now-inside.txt", "inside");
    fs::remove_all(src / "swap/was-folder");
    put("swap/was-folder", "now a file");
    put("new/a.txt", "a");
    put("new/deeper/b.txt", "b");
    run_both();

    run_both();  // nothing changed
}

TEST_F(LocalParallel, APartialRunWithAnUnreadableFileEqualsTheOneAtATimeLoop) {
    // A second source that opens as a plain file and fails to read (EINVAL; EACCES for a user other than root).
    base_job["sources"].push_back("/proc/self/clear_refs");
    fill();
    run_both();
    put("f1/n4.txt", "edited before the partial run");
    fs::remove(src / "f2/n1.txt");
    put("bad:name.txt", "a name Windows cannot hold, stored under its private-use form");
    run_both();
    const ordered_json point = read_json(many_target / "Halvane Backups" / "Docs" / "manifest.json");
    EXPECT_EQ(point["skipped_files"], 1);
    // The catalogue holds the name under its private-use form.
    EXPECT_NE(point.dump().find("bad\uf03aname.txt"), std::string::npos);
}

TEST_F(LocalParallel, AnUnchangedFileIsNotRewritten) {
    fill();
    ASSERT_EQ(run(many_target, 8).error, "");
    const fs::path mirror = many_target / "Halvane Backups" / "Docs" / "current";
    const auto before = platform::file_status(mirror / "big/two-chunks.bin");
    put("f0/n1.txt", std::string(100, 'Z'));  // same size, other bytes: rewritten
    const auto edited = platform::file_status(mirror / "f0/n1.txt");
    const Outcome second = run(many_target, 8);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.result["uploaded_bytes"], 100);
    // The same file, never replaced: a rewrite goes through a temporary file and a rename.
    EXPECT_EQ(platform::file_status(mirror / "big/two-chunks.bin").file_id, before.file_id);
    EXPECT_NE(platform::file_status(mirror / "f0/n1.txt").file_id, edited.file_id);
    EXPECT_EQ(read_file(mirror / "f0/n1.txt"), std::string(100, 'Z'));
}

#ifndef _WIN32
// The access and change times of `paths` (below `set_folder`), read without listing any folder.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> inode_times(const fs::path& set_folder,
                                                                         const std::vector<fs::path>& paths) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> times;
    for (const fs::path& path : paths) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        times[path.lexically_relative(set_folder).string()] = {
            info.st_atim.tv_sec * 1000000000LL + info.st_atim.tv_nsec,
            info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
    }
    return times;
}

TEST_F(LocalParallel, AnUnchangedRunLeavesEveryMirrorFileBlobAndFolderUntouched) {
    fill();
    ASSERT_EQ(run(many_target, 8).error, "");
    const fs::path set_folder = many_target / "Halvane Backups" / "Docs";
    std::vector<fs::path> paths{set_folder / "current", set_folder / "contents"};
    for (const char* folder : {"current", "contents"})
        for (const auto& entry : fs::recursive_directory_iterator(set_folder / folder)) paths.push_back(entry.path());
    ASSERT_GT(paths.size(), 50u);
    // An access time not after the modification time is the one a relatime mount updates at the next read; set
    // only once everything is listed, so that the test's own listing does not refresh it.
    for (const fs::path& path : paths) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        const struct timespec times[2] = {info.st_mtim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const auto before = inode_times(set_folder, paths);
    const Outcome second = run(many_target, 8);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.result["uploaded_bytes"], 0);
    // Read to be compared and re-verified, and their folders listed, yet neither the access time nor the inode of
    // any of them changed.
    EXPECT_EQ(inode_times(set_folder, paths), before);
}
#endif

TEST_F(LocalParallel, AFileThatKeepsChangingIsRetriedAndSkippedWhileTheOthersAreProtected) {
    fill();
    put("growing.log", std::string(8 * 1024 * 1024, 'g'));
    // Appends all through the run, so every attempt sees the file change.
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        std::FILE* file = std::fopen((src / "growing.log").c_str(), "ab");
        while (!stop) {
            std::fputs("more\n", file);
            std::fflush(file);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::fclose(file);
    });
    const Outcome outcome = run(many_target, 8);
    stop = true;
    writer.join();
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result["status"], "partial");
    EXPECT_EQ(outcome.result["skipped_files"], 1);
    ASSERT_EQ(outcome.result["warnings"].size(), 1u);
    EXPECT_TRUE(outcome.result["warnings"][0].get<std::string>().starts_with("Skipped growing.log: File "))
        << outcome.result["warnings"][0];
    EXPECT_TRUE(outcome.result["warnings"][0].get<std::string>().ends_with(" while being captured (after 3 attempts)"))
        << outcome.result["warnings"][0];
    for (const char* retry :
         {"Retrying busy or changing file growing.log (2/3)", "Retrying busy or changing file growing.log (3/3)"})
        EXPECT_EQ(std::count(outcome.statuses.begin(), outcome.statuses.end(), retry), 1) << retry;
    Tree expected = read_tree(src);
    expected.files.erase("growing.log");
    EXPECT_EQ(read_tree(many_target / "Halvane Backups" / "Docs" / "current"), expected);
}

TEST_F(LocalParallel, CancelWithManyFilesInFlightLeavesNoTemporaryAndNoThreadBehind) {
    fill();
    for (int i = 0; i < 40; ++i) put("more/m" + std::to_string(i) + ".bin", std::string(300 * 1024, 'm'));
    const std::size_t threads = threads_of_process();
    const Outcome cancelled = run(many_target, 8, [](BackupEngine& engine, const std::string& text) {
        if (text.starts_with("Capturing file 20 ")) engine.cancel();
    });
    EXPECT_EQ(cancelled.error, CANCELLED_MESSAGE);
    EXPECT_EQ(threads_settled_at(threads), threads);
    for (const auto& entry : fs::recursive_directory_iterator(many_target)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << entry.path();
    }
    const Outcome next = run(many_target, 8);
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.result["status"], "complete");
    EXPECT_EQ(read_tree(many_target / "Halvane Backups" / "Docs" / "current"), read_tree(src));
}

}  // namespace
}  // namespace halvane
