// The server's file storage under the data folder: chunk bodies as content-addressed files, and the
// catalogue parts of open upload sessions. A chunk file is named by its content id and the SHA-256 of its
// body, so accounts that upload the same body share one file while a different body under the same content
// id (another account's ciphertext, or a forged one) can never replace it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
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

    // Writes `body` to a new file under "tmp" and starts its write-back without waiting for it; the caller
    // publishes or removes it. The file is durable only after the next make_durable().
    std::filesystem::path write_temporary(std::string_view body);
    // Forces every file written so far, and the folder entries that publish them, to disk: one sync of the data
    // folder's file system, skipped when nothing was written since the last one began. A commit calls it
    // before it records anything that refers to the files, so durability costs one sync per commit instead of
    // one per chunk, and nothing committed can refer to a body a power cut takes away.
    void make_durable();
    // Moves a temporary file to `target`, creating its folder; replaces an existing file atomically.
    void publish(const std::filesystem::path& temporary, const std::filesystem::path& target) const;

    // The whole file, or nullopt when it does not exist. Throws OsError on a read failure.
    std::optional<std::string> read(const std::filesystem::path& path) const;

    const std::filesystem::path& data_dir() const { return _data_dir; }

private:
    std::filesystem::path _data_dir;
    // Files written, and the count the last completed sync covered. A new process starts one ahead, so its
    // first commit also syncs what a process before it (killed, say) left in the page cache.
    std::atomic<std::uint64_t> _written{1};
    std::uint64_t _synced = 0;
    std::mutex _sync_mutex;
};

}  // namespace halvane::server
