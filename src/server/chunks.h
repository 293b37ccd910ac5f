// The server's file storage under the data folder: chunk bodies as content-addressed files, and the
// catalogue parts of open upload sessions. A chunk file is named by its content id and the SHA-256 of its
// body, so accounts that upload the same body share one file while a different body under the same content
// id (another account's ciphertext, or a forged one) can never replace it.
//
// Temporaries live in a folder of the process that writes them, "tmp/proc-<id>", owned through an flock on
// "tmp/proc-<id>.lock" that the process holds for its life. Several server processes may share one data
// folder: a folder whose lock nobody holds belongs to a process that is gone (killed, crashed), and any
// process removes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::server {

class FileStore {
public:
    // Creates the folders "chunks", "sessions", "tmp" and "damaged" under `data_dir` when missing, takes a
    // temporary folder of its own and removes the temporaries of processes that are gone.
    explicit FileStore(std::filesystem::path data_dir);
    // Removes this process's temporary folder and gives up its lock.
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    std::filesystem::path chunk_path(std::string_view content_id, std::string_view body_sha256) const;
    std::filesystem::path part_path(std::string_view session_id, std::int64_t index) const;
    std::filesystem::path session_folder(std::string_view session_id) const;

    // Writes `body` to a new file in this process's temporary folder and starts its write-back without
    // waiting for it; the caller publishes or removes it. The file is durable only after a later make_durable().
    std::filesystem::path write_temporary(std::string_view body);
    // Creates an empty temporary file for writing (fopen mode "wb"); the caller closes and removes it.
    std::FILE* create_temporary(const std::string& prefix, std::filesystem::path& created);
    // On return, every file written and every folder entry changed (a publish) before the call is on the disk:
    // one sync of the data folder's file system, skipped only when a sync that began after the call has
    // finished meanwhile (several commits at once share one). A sync by any process covers the changes of
    // every process, so this holds when several processes share the data folder.
    void make_durable();
    // Syncs completed by make_durable() since the store was opened.
    std::uint64_t syncs() const { return _syncs_done.load(); }
    // Moves a temporary file to `target`, creating its folder; replaces an existing file atomically.
    void publish(const std::filesystem::path& temporary, const std::filesystem::path& target) const;

    // The whole file, or nullopt when it does not exist. Throws OsError on a read failure.
    std::optional<std::string> read(const std::filesystem::path& path) const;

    // What identifies the file's present content without reading it ("size:inode:ctime"), or nullopt when it
    // does not exist. Every write to the file or rename onto its name changes it.
    static std::optional<std::string> stamp(const std::filesystem::path& path);
    // The lower-case hex SHA-256 of the file, read as a stream, or nullopt when it does not exist. Throws
    // OsError on a read failure.
    static std::optional<std::string> file_sha256(const std::filesystem::path& path);
    // Moves a body that failed its check to "damaged" (kept for the operator) and returns where it went.
    std::filesystem::path move_aside(const std::filesystem::path& body) const;

    // Removes the temporary folders of processes that are gone, and loose temporary files older than a day
    // (left by versions without temporary folders). Returns how many entries were removed.
    int remove_orphan_temporaries();

    const std::filesystem::path& data_dir() const { return _data_dir; }
    const std::filesystem::path& temporary_folder() const { return _temporary_folder; }

private:
    void _take_temporary_folder();

    std::filesystem::path _data_dir;
    std::filesystem::path _temporary_folder;
    std::filesystem::path _lock_path;
    int _lock_fd = -1;
    // Syncs are numbered as they begin; a call is covered once a sync numbered above the count at its start
    // has finished.
    std::atomic<std::uint64_t> _syncs_begun{0};
    std::uint64_t _last_finished = 0;
    std::atomic<std::uint64_t> _syncs_done{0};
    std::mutex _sync_mutex;
};

}  // namespace halvane::server
