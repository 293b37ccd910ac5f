// Content-addressed chunk files, session part files, the process's own temporaries and body checks.
#include "server/chunks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "util/errors.h"
#include "util/hashing.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/tempfiles.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// The sweep sorts the entries of "tmp" by these names: "proc-<id>.lock" is a process's lock,
// "proc-<id>" its folder, and ".new-<id>" a lock not yet in place. Since a lock also starts with
// "proc-", the suffix is tested first.
const std::string LOCK_SUFFIX = ".lock";
const std::string OWNED_PREFIX = "proc-";
const std::string NEW_LOCK_PREFIX = ".new-";

// Folders under the data folder are its owner's only, like the data folder itself.
void make_folder(const fs::path& folder) {
    // The mode is set only when this call made the folder; one that already exists keeps its own.
    if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, const std::string& suffix) {
    // Without the size test, the subtraction would wrap around for a text shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether nobody holds the lock of `path`; when so, `fd` stays open with the lock taken (the caller closes it).
bool take_abandoned_lock(const fs::path& path, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel drops a flock when its holder's last descriptor closes, even after a crash, so
    // getting it at once shows that the owner is gone. LOCK_NB keeps the sweep from waiting for a
    // live process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
}

}  // namespace

// The folders come first because the lock file is created in "tmp". The sweep comes last, when
// this process's own lock and folder are known and can be skipped.
FileStore::FileStore(fs::path data_dir) : _data_dir(std::move(data_dir)) {
    for (const char* name : {"chunks", "sessions", "tmp", "damaged"}) make_folder(_data_dir / name);
    _take_temporary_folder();
    remove_orphan_temporaries();
}

// The descriptor is closed last: until then the lock keeps other processes' sweeps away from the
// folder being emptied.
FileStore::~FileStore() {
    std::error_code ignored;
    fs::remove_all(_temporary_folder, ignored);
    fs::remove(_lock_path, ignored);
    if (_lock_fd >= 0) ::close(_lock_fd);
}

void FileStore::_take_temporary_folder() {
    const fs::path tmp = _data_dir / "tmp";
    // The lock is taken under a name that no sweep treats as a process's lock, then renamed into place, so no
    // other process ever sees an owner's lock file unlocked. A sweep may remove the new file in between (it
    // cannot tell it from one a crash left); then the rename fails and this tries again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string id = uuid4();
        const fs::path fresh = tmp / (NEW_LOCK_PREFIX + id);
        const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw_errno(fresh);
        // This waits, because a sweep may hold the new file's lock for a moment. If that sweep
        // deletes the file, the rename below reports ENOENT and the next attempt uses a new id.
        if (::flock(fd, LOCK_EX) != 0) {
            const int error = errno;
            ::close(fd);
            throw OsError::from_errno(error, fresh);
        }
        const fs::path lock = tmp / (OWNED_PREFIX + id + LOCK_SUFFIX);
        if (::rename(fresh.c_str(), lock.c_str()) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == ENOENT) continue;
            throw OsError::from_errno(error, fresh);
        }
        // The lock belongs to the open descriptor, not to the name, so it survived the rename. It
        // must stay open as long as this object lives.
        _lock_fd = fd;
        _lock_path = lock;
        _temporary_folder = tmp / (OWNED_PREFIX + id);
        make_folder(_temporary_folder);
        return;
    }
    throw std::runtime_error("The server could not take a temporary folder under " + tmp.string() + ".");
}

int FileStore::remove_orphan_temporaries() {
    const fs::path tmp = _data_dir / "tmp";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // The entries are copied first, so the removals below do not change a directory that is still
    // being read.
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tmp, error)) entries.push_back(entry);
    int removed = 0;
    std::error_code ignored;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.path() == _lock_path || entry.path() == _temporary_folder) continue;
        if (starts_with(name, OWNED_PREFIX) && ends_with(name, LOCK_SUFFIX)) {
            int fd = -1;
            if (!take_abandoned_lock(entry.path(), fd)) continue;  // its process is alive
            const fs::path folder = tmp / name.substr(0, name.size() - LOCK_SUFFIX.size());
            const auto count = fs::remove_all(folder, error);
            if (error) {
                log::warning("server",
                             "Could not remove the temporaries in " + folder.string() + ": " + error.message());
            } else {
                // remove_all counts the folder too: with 3 files in it the count is 4 and the
                // message says 3.
                if (count > 1)
                    log::info("server", "Removed " + std::to_string(count - 1) +
                                            " temporary files of a server process that is gone.");
                // The lock file goes only once its folder is gone; after a failure it stays, so a
                // later sweep tries again.
                fs::remove(entry.path(), ignored);
                removed += static_cast<int>(count);
            }
            ::close(fd);
        } else if (starts_with(name, NEW_LOCK_PREFIX)) {
            int fd = -1;
            if (!take_abandoned_lock(entry.path(), fd)) continue;
            fs::remove(entry.path(), ignored);
            ::close(fd);
            ++removed;
        } else if (starts_with(name, OWNED_PREFIX)) {
            // A folder is made only after its lock is in place and removed before it: without one, nobody owns it.
            if (!fs::exists(tmp / (name + LOCK_SUFFIX), ignored))
                removed += static_cast<int>(fs::remove_all(entry.path(), ignored));
        } else if (entry.last_write_time(ignored) < old) {
            // Names of no known kind have no lock to tell whether they are in use, so only their
            // age of 24 hours decides.
            removed += static_cast<int>(fs::remove_all(entry.path(), ignored));
        }
    }
    return removed;
}

// A content id starting with "ab" is stored in "chunks/ab". With both hashes in the name,
// different bodies of one content id do not overwrite each other. collect_garbage splits this name
// by position, so the two must change together.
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

std::FILE* FileStore::create_temporary(const std::string& prefix, fs::path& created) {
    std::FILE* file = create_unique_file(_temporary_folder, prefix, ".tmp", created);
    ::fchmod(fileno(file), 0600);
    return file;
}

fs::path FileStore::write_temporary(std::string_view body) {
    fs::path created;
    std::FILE* file = create_temporary("upload-", created);
    TempPathGuard guard(created);
    // fwrite may only fill the buffer, so a full disk can first show at the flush. The error
    // number is saved before later calls can change it.
    const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size() && std::fflush(file) == 0;
    const int error = errno;
    // The disk starts on the body now, so the commit's sync finds little left to write.
    if (written) ::sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::fclose(file);
    if (!written) throw OsError::from_errno(error, created);
    guard.release();
    return created;
}

void FileStore::make_durable() {
    // Syncs that began before this call may have missed a change made just before it; one that begins later
    // cannot.
    const std::uint64_t begun_before = _syncs_begun.load();
    std::lock_guard guard(_sync_mutex);
    // If 5 syncs had begun on entry, a finished sync 6 covers this caller, but sync 5 does not, as
    // it may have started before the change. Callers waiting together can thus share one sync.
    if (_last_finished > begun_before) return;
    const std::uint64_t number = ++_syncs_begun;
    const int folder = ::open(_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw_errno(_data_dir);
    const bool synced = ::syncfs(folder) == 0;
    const int error = errno;
    ::close(folder);
    if (!synced) throw OsError::from_errno(error, _data_dir);
    // Reached only on success, so after a failed sync the waiting callers do their own.
    _last_finished = number;
    _syncs_done.fetch_add(1);
}

void FileStore::publish(const fs::path& temporary, const fs::path& target) const {
    TempPathGuard guard(temporary);
    make_folder(target.parent_path());
    // The rename replaces an existing target in one step, so a reader finds the old body or the
    // whole new one. It does not sync; that is left to make_durable.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) throw_errno(target);
    guard.release();
}

std::optional<std::string> FileStore::read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only an absent file gives nullopt. One that exists but cannot be opened is an error, so
        // it is not mistaken for a lost body.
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

std::optional<std::string> FileStore::stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_errno(path);
    }
    // A replaced file differs in its inode, and one changed in place in its change time. The size
    // must stay first, before a colon, because present_stamp compares that part with the recorded
    // size.
    return std::to_string(info.st_size) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

std::optional<std::string> FileStore::file_sha256(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_errno(path);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Reads of up to 1 MiB keep memory use the same for any body size. A short read is simply
        // hashed, and an interrupted one is repeated.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw OsError::from_errno(error, path);
        }
        digest.update(buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    return to_hex(digest.final());
}

fs::path FileStore::move_aside(const fs::path& body) const {
    // The random ending keeps a second damaged copy of the same body from overwriting the first.
    const fs::path target = _data_dir / "damaged" / (body.filename().string() + "." + uuid4().substr(0, 8));
    if (std::rename(body.c_str(), target.c_str()) != 0) throw_errno(body);
    return target;
}

}  // namespace halvane::server
