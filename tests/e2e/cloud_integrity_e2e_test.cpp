// A chunk body damaged on the server's disk without changing its size: the next run uploads it again, and
// every restore point that uses it restores, with the real client against the real server.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_support.h"

namespace halvane {
namespace {

using namespace testing;

// Every file of the tree with its content, as a run saw it.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (const auto& [relative, path] : tree_files(root)) seen[relative] = read_file(path);
    return seen;
}

// Overwrites 10 bytes inside the file, keeping its size.
void damage(const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(20);
    file.write("\0\0\0\0\0\0\0\0\0\0", 10);
}

class CloudIntegrityTest : public CloudTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudIntegrityTest, DamagedBodyIsUploadedAgainAndEveryPointRestores) {
    const bool encrypted = GetParam();
    start();
    const fs::path source = dir / "source";
    make_sources(source);
    const ordered_json job = make_set("Documents", encrypted, {source});
    const std::optional<std::string> password =
        encrypted ? std::optional<std::string>(SET_PASSWORD) : std::optional<std::string>();

    std::vector<std::pair<ordered_json, std::map<std::string, std::string>>> points;
    points.emplace_back(backup(job, password), contents(source));
    put(source / "notes.txt", "changed between the runs\n", 9);
    points.emplace_back(backup(job, password), contents(source));

    // The body of a file that no run changed, zeroed in place on the server.
    std::string file_id;
    for (const auto& file : run_files(points.back().first))
        if (file["relative_path"] == "Fotos/Straße.jpg") file_id = file["id"].get<std::string>();
    ASSERT_FALSE(file_id.empty());
    const std::string content_id = api->file_manifest(file_id)["chunks"][0]["content_id"].get<std::string>();
    std::vector<fs::path> bodies;
    for (const auto& entry : fs::directory_iterator(server->data / "chunks" / content_id.substr(0, 2)))
        if (entry.path().filename().string().rfind(content_id, 0) == 0) bodies.push_back(entry.path());
    ASSERT_EQ(bodies.size(), 1u);
    const auto size = fs::file_size(bodies[0]);
    damage(bodies[0]);
    ASSERT_EQ(fs::file_size(bodies[0]), size);

    put(source / "notes.txt", "changed once more\n", 10);
    const ordered_json third = backup(job, password);
    EXPECT_EQ(third["status"], "complete");
    EXPECT_GE(third["uploaded_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(size)) << third.dump();
    points.emplace_back(third, contents(source));

    for (size_t i = 0; i < points.size(); ++i) {
        const auto& [result, expected] = points[i];
        EXPECT_EQ(result["status"], "complete") << "point " << i;
        const fs::path target = dir / ("restored-" + std::to_string(i));
        Recorder recorder;
        ASSERT_NO_THROW(engine(recorder)->restore_files(run_files(result), target, password)) << "point " << i;
        EXPECT_EQ(contents(target), expected) << "point " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CloudIntegrityTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace halvane
