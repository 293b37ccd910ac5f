// A local backup onto a small file system that fills during the run: a tmpfs with a size limit, mounted by the
// test (which needs root; without the right to mount it is skipped). The run fails with a space message, every
// earlier point still verifies, no temporary file is left, and once there is room the next run succeeds.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "support/test_support.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::read_file;
using halvane::testing::TempDir;
using halvane::testing::write_file;

class LocalDiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive);
        if (::mount("tmpfs", drive.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m") != 0)
            GTEST_SKIP() << "a tmpfs could not be mounted here (" << std::strerror(errno) << ")";
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount2(drive.c_str(), MNT_DETACH);
    }

    ordered_json run() {
        BackupEngine engine;
        return engine.backup_set(BackupSet(job));
    }
    std::string failure() {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    fs::path set_folder() const { return drive / "Halvane Backups" / "Docs"; }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(set_folder())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".tmp") || name.ends_with(".part")) found.push_back(entry.path().string());
        }
        return found;
    }
    std::vector<std::string> point_ids() {
        std::vector<std::string> ids;
        LocalCatalog catalog(set_folder());
        for (const auto& point : catalog.points())
            if (point["kind"] == "snapshot") ids.push_back(point["id"]);
        EXPECT_EQ(catalog.warnings, std::vector<std::string>{});
        return ids;
    }

    TempDir temp;
    fs::path src = temp / "src";
    fs::path drive = temp / "drive";
    bool mounted = false;
    ordered_json job{{"id", "job-1"},
                     {"owner_id", "account-1"},
                     {"name", "Docs"},
                     {"destination", "local"},
                     {"kind", "files"},
                     {"sources", {src.string()}},
                     {"local_target", drive.string()},
                     {"snapshot_mode", "off"}};
};

TEST_F(LocalDiskFull, AFullDestinationFailsWithTheSpaceMessageAndKeepsEveryEarlierPoint) {
    fs::create_directories(src);
    write_file(src / "small.txt", std::string(100 * 1024, 's'));
    ASSERT_EQ(run()["status"], "complete");

    // 10 MiB fits the mirror, not a second copy in the blob store with its margin; 30 MiB does not even fit the
    // mirror.
    for (const std::size_t size : {std::size_t(10 << 20), std::size_t(30 << 20)}) {
        SCOPED_TRACE(size);
        const std::string manifest = read_file(set_folder() / "manifest.json");
        write_file(src / "big.bin", std::string(size, 'b'));
        const std::string message = failure();
        EXPECT_TRUE(message.find("No space left on device") != std::string::npos ||
                    message.starts_with("Not enough space to retain a complete local restore point."))
            << message;
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_EQ(read_file(set_folder() / "manifest.json"), manifest);
        for (const auto& id : point_ids()) EXPECT_NO_THROW(LocalCatalog(set_folder()).verify(id)) << id;

        // Once the cause is gone, the next run succeeds and the earlier points still verify.
        fs::remove(src / "big.bin");
        EXPECT_EQ(run()["status"], "complete");
        for (const auto& id : point_ids()) EXPECT_NO_THROW(LocalCatalog(set_folder()).verify(id)) << id;
        EXPECT_NO_THROW(LocalCatalog(set_folder()).verify("current"));
    }
}

}  // namespace
}  // namespace halvane
