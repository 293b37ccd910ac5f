// Content-addressed chunk files and session part files.
#include "server/chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "util/errors.h"
#include "util/tempfiles.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// Folders under the data folder are its owner's only, like the data folder itself.
void make_folder(const fs::path& folder) {
    if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace

FileStore::FileStore(fs::path data_dir) : _data_dir(std::move(data_dir)) {
    for (const char* name : {"chunks", "sessions", "tmp"}) make_folder(_data_dir / name);
}

fs::path FileStore::chunk_path(std::string_view content_id, std::string_view body_sha256) const {
    return _data_dir / "chunks" / std::string(content_id.substr(0, 2)) /
           (std::string(content_id) + "-" + std::string(body_sha256));
}

fs::path FileStore::session_folder(std::string_view session_id) const {
    return _data_dir / "sessions" / std::string(session_id);
}

fs::path FileStore::part_path(std::string_view session_id, std::int64_t index) const {
    return session_folder(session_id) / ("part-" + std::to_string(index));
}

fs::path FileStore::write_temporary(std::string_view body) {
    fs::path created;
    std::FILE* file = create_unique_file(_data_dir / "tmp", "upload-", ".tmp", created);
    TempPathGuard guard(created);
    const bool written = ::fchmod(fileno(file), 0600) == 0 &&
                         std::fwrite(body.data(), 1, body.size(), file) == body.size() && std::fflush(file) == 0;
    const int error = errno;
    // The disk starts on the body now, so the commit's sync finds little left to write.
    if (written) ::sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::fclose(file);
    if (!written) throw OsError::from_errno(error, created);
    _written.fetch_add(1);
    guard.release();
    return created;
}

void FileStore::make_durable() {
    const std::uint64_t wanted = _written.load();
    std::lock_guard guard(_sync_mutex);
    if (_synced >= wanted) return;  // a sync that began after those writes has finished meanwhile
    const std::uint64_t covered = _written.load();
    const int folder = ::open(_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw_errno(_data_dir);
    const bool synced = ::syncfs(folder) == 0;
    const int error = errno;
    ::close(folder);
    if (!synced) throw OsError::from_errno(error, _data_dir);
    _synced = covered;
}

void FileStore::publish(const fs::path& temporary, const fs::path& target) const {
    TempPathGuard guard(temporary);
    make_folder(target.parent_path());
    if (std::rename(temporary.c_str(), target.c_str()) != 0) throw_errno(target);
    guard.release();
}

std::optional<std::string> FileStore::read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!fs::exists(path)) return std::nullopt;
        throw OsError::from_errno(EIO, path);
    }
    std::string data;
    in.seekg(0, std::ios::end);
    data.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (!in) throw OsError::from_errno(EIO, path);
    return data;
}

}  // namespace halvane::server
