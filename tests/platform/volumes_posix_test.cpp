// The mount point of a path on this machine's real mounts: /proc is always a mount of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/util/errors.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace halvane::platform {
namespace {

using halvane::testing::TempDir;

dev_t device_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_dev;
}

TEST(VolumePath, FindsTheMountPointAboveAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"/proc", "/proc"},
        {"/proc/", "/proc"},
        {"/proc/self/status", "/proc"},
        {"/proc/./self/../self/status", "/proc"},
        {"/proc/halvane-missing/deeper", "/proc"},  // missing parts lie on the volume of what exists above them
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(volume_path(path), std::filesystem::path(expected)) << path;
}

TEST(VolumePath, StopsWhereTheDeviceChanges) {
    TempDir temp;
    std::filesystem::create_directories(temp / "a" / "b");
    const auto mount = volume_path(temp / "a" / "b");
    EXPECT_EQ(volume_path(temp.path()), mount);
    EXPECT_EQ(volume_path(temp / "a" / "missing" / "file"), mount);
    // The result holds the path, lies on its device, and is the root or sits on another device than its parent.
    const auto relative = (temp / "a").lexically_relative(mount);
    EXPECT_FALSE(relative.empty());
    EXPECT_NE(*relative.begin(), "..");
    EXPECT_EQ(device_of(mount), device_of(temp / "a"));
    if (mount != "/") {
        EXPECT_NE(device_of(mount.parent_path()), device_of(mount));
    }
}

TEST(VolumePath, MakesARelativePathAbsolute) {
    EXPECT_EQ(volume_path("halvane-missing-relative/file"), volume_path(std::filesystem::current_path()));
}

}  // namespace
}  // namespace halvane::platform
