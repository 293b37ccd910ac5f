// A cloud image run against the real reference server: the stand-in image tool writes the image on the image
// target, the run uploads it under "WindowsImageBackup/<computer name>/" with its capture caches on that target,
// and a restore gives the image back byte for byte.
#include <gtest/gtest.h>

#include "e2e/cloud_support.h"
#include "support/image_tool.h"

namespace halvane::testing {
namespace {

// Fixture for disk-image runs against the cloud server, with no Windows and no real volume. It
// points the environment at folders under the test's own directory, so the planted tool is found
// there and drive E: is a plain folder. A test plants the tool first, then passes the set to the
// run, and compares what the server gives back with that folder.
class CloudImageTest : public CloudTest {
protected:
    EnvGuard system_root{"SystemRoot", (dir / "Windows").string()};
    EnvGuard wine{"WINEPREFIX", (dir / "wine").string()};
    const fs::path drive_e = dir / "wine" / "dosdevices" / "e:";
    const fs::path log = dir / "wbadmin.log";

    // The set is unencrypted and has no source folders, because the volume takes their place; the
    // restore therefore needs no password.
    ordered_json image_set() {
        ordered_json job = make_set("Image", false, {});
        job["kind"] = "disk_image";
        job["volume"] = "D:";
        job["image_scope"] = "volume";
        job["disk_target"] = "E:";
        return job;
    }
    ordered_json run(const ordered_json& job, Recorder& recorder) {
        EngineOptions admin;
        // Replaces the administrator check, so the result does not depend on the account that runs
        // the tests.
        admin.image_settings.is_admin = [] { return true; };
        auto made = engine(recorder, admin);
        return made->backup_set(BackupSet(job));
    }
};

TEST_F(CloudImageTest, UploadsTheImageAndRestoresItByteForByte) {
    start({});
    fs::create_directories(drive_e);
    write_image_tool(dir / "Windows", log);
    const ordered_json job = image_set();
    Recorder recorder;
    const ordered_json result = run(job, recorder);
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["files"], 3);
    EXPECT_TRUE(recorder.saw("Windows is creating a volume image. This can take some time…"));
    EXPECT_TRUE(fs::is_directory(drive_e / ".halvane-state" / "capture"));

    const ordered_json files = run_files(result);
    ASSERT_EQ(files.size(), 3u);
    // A match at position 0 means the path starts with the prefix; one found deeper in the path
    // would not count.
    for (const auto& file : files)
        EXPECT_EQ(file["relative_path"].get<std::string>().rfind("WindowsImageBackup/OFFICE-PC/", 0), 0u) << file;
    Recorder restoring;
    const fs::path target = dir / "restored";
    engine(restoring)->restore_files(files, target, std::nullopt);
    expect_same_tree(drive_e / "WindowsImageBackup" / "OFFICE-PC", target / "WindowsImageBackup" / "OFFICE-PC");
}

TEST_F(CloudImageTest, AnImageThatCannotBeTakenOpensNoSession) {
    start({});
    fs::create_directories(drive_e);
    write_image_tool(dir / "Windows", log, "echo 'no space' >&2; exit 7\n", false);
    ordered_json job = image_set();
    Recorder recorder;
    EXPECT_THROW(run(job, recorder), std::runtime_error);
    // A folder on the drive, not the bare drive letter, is refused with a different error type
    // than the failing tool above.
    job["disk_target"] = "E:\\Backups";
    EXPECT_THROW(run(job, recorder), ValueError);
    // Checked after both attempts, so neither may have reached the server with a session request.
    EXPECT_TRUE(proxy->accepted("POST", "/api/v1/backups/sessions").empty());
}

}  // namespace
}  // namespace halvane::testing
