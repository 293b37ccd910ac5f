// The mount point of a path on this machine's real mounts: /proc is always a mount of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"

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

// The one-look link test must never call a path with a link on it free; it may only be unsure.
TEST(Links, OneLookRefusesEveryPathThroughALinkAndClearsPlainOnes) {
    TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "plain" / "deeper");
    std::filesystem::create_directory_symlink(root / "plain", root / "to-plain");
    std::filesystem::create_symlink(root / "nowhere", root / "dangling");

    EXPECT_TRUE(known_free_of_links(root / "plain" / "deeper"));
    EXPECT_TRUE(known_free_of_links(root / "plain" / "missing" / "file.txt")) << "missing parts cannot be links";
    EXPECT_FALSE(known_free_of_links(root / "to-plain" / "deeper"));
    EXPECT_FALSE(known_free_of_links(root / "to-plain"));
    EXPECT_FALSE(known_free_of_links(root / "dangling"));
    EXPECT_FALSE(known_free_of_links(root / "dangling" / "below"));

    EXPECT_FALSE(is_link_or_junction(root / "plain"));
    EXPECT_TRUE(is_link_or_junction(root / "to-plain"));
    EXPECT_TRUE(is_link_or_junction(root / "dangling"));
}

}  // namespace
}  // namespace halvane::platform
