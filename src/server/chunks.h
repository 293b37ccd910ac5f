// The server's file storage under the data folder: chunk bodies as content-addressed files, and the
// catalogue parts of open upload sessions. A chunk file is named by its content id and the SHA-256 of its
// body, so accounts that upload the same body share one file while a different body under the same content
// id (another account's ciphertext, or a forged one) can never replace it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::server {

class FileStore {
public:
    // Creates the folders "chunks", "sessions" and "tmp" under `data_dir` when missing.
    explicit FileStore(std::filesystem::path data_dir);

    std::filesystem::path chunk_path(std::string_view content_id, std::string_view body_sha256) const;
    std::filesystem::path part_path(std::string_view session_id, std::int64_t index) const;
    std::filesystem::path session_folder(std::string_view session_id) const;

    // Writes `body` to a new file under "tmp" and forces it to disk; the caller publishes or removes it.
    std::filesystem::path write_temporary(std::string_view body) const;
    // Moves a temporary file to `target`, creating its folder; replaces an existing file atomically.
    void publish(const std::filesystem::path& temporary, const std::filesystem::path& target) const;

    // The whole file, or nullopt when it does not exist. Throws OsError on a read failure.
    std::optional<std::string> read(const std::filesystem::path& path) const;

    const std::filesystem::path& data_dir() const { return _data_dir; }

private:
    std::filesystem::path _data_dir;
};

}  // namespace halvane::server
