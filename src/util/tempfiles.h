// Temporary files beside their targets, removed on every way out unless published, and their publishing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace halvane {

// Removes the file at `path` when it goes out of scope, unless `release` was called. A missing file is fine.
class TempPathGuard {
public:
    explicit TempPathGuard(std::filesystem::path path) : path(std::move(path)) {}
    ~TempPathGuard();
    TempPathGuard(const TempPathGuard&) = delete;
    TempPathGuard& operator=(const TempPathGuard&) = delete;

    void release() { path.clear(); }

    std::filesystem::path path;
};

// Publishes `from` under the name `to`, replacing what was there, in one step of the file system. Throws
// OsError naming both paths.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new file named prefix + random + suffix in `folder` with exclusive creation and opens it for
// binary writing. Throws OsError when it cannot be created.
std::FILE* create_unique_file(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                              std::filesystem::path& created);

}  // namespace halvane
