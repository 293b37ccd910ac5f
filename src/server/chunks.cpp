// Content-addressed chunk files and session part files.
#include "server/chunks.h"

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
    // create_directories returns true only when it made the folder, so the mode of a folder that
    // already exists is left alone.
    if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace

FileStore::FileStore(fs::path data_dir) : _data_dir(std::move(data_dir)) {
    for (const char* name : {"chunks", "sessions", "tmp"}) make_folder(_data_dir / name);
}

fs::path FileStore::chunk_path(std::string_view content_id, std::string_view body_sha256) const {
    // The first two characters of the content id name a subfolder, which spreads the chunks over
    // many folders: id "ab12..." with body digest "9f..." becomes chunks/ab/ab12...-9f....
    return _data_dir / "chunks" / std::string(content_id.substr(0, 2)) /
           (std::string(content_id) + "-" + std::string(body_sha256));
}

fs::path FileStore::session_folder(std::string_view session_id) const {
    return _data_dir / "sessions" / std::string(session_id);
}

fs::path FileStore::part_path(std::string_view session_id, std::int64_t index) const {
    return session_folder(session_id) / ("part-" + std::to_string(index));
}

fs::path FileStore::write_temporary(std::string_view body) const {
    fs::path created;
    std::FILE* file = create_unique_file(_data_dir / "tmp", "upload-", ".tmp", created);
    TempPathGuard guard(created);
    // The chain stops at the first step that fails, so errno belongs to that step; the owner-only
    // mode is set before any content is written.
    const bool written = ::fchmod(fileno(file), 0600) == 0 &&
                         std::fwrite(body.data(), 1, body.size(), file) == body.size() && std::fflush(file) == 0 &&
                         ::fsync(fileno(file)) == 0;
    // Saved here because fclose may overwrite errno before it is reported.
    const int error = errno;
    std::fclose(file);
    if (!written) throw OsError::from_errno(error, created);
    guard.release();
    return created;
}

void FileStore::publish(const fs::path& temporary, const fs::path& target) const {
    TempPathGuard guard(temporary);
    make_folder(target.parent_path());
    // Both paths lie under the data folder, and rename is atomic only within one file system.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) throw_errno(target);
    guard.release();
}

std::optional<std::string> FileStore::read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The stream does not say why opening failed, so a missing file is told apart from an
        // unreadable one here.
        if (!fs::exists(path)) return std::nullopt;
        throw OsError::from_errno(EIO, path);
    }
    std::string data;
    in.seekg(0, std::ios::end);
    data.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short read sets the fail state, so a truncated body is never returned as whole; an empty
    // file passes and gives an empty string.
    if (!in) throw OsError::from_errno(EIO, path);
    return data;
}

}  // namespace halvane::server
