// Source files, their status and identity, and anonymous cache files on POSIX systems. Every call is retried
// when a signal interrupts it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "util/errors.h"
#include "util/ids.h"

namespace halvane::platform {
namespace {

template <class Call>
auto retry_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStatus from_stat(const struct stat& info) {
    FileStatus status;
    status.volume = static_cast<std::uint64_t>(info.st_dev);
    status.file_id = static_cast<std::uint64_t>(info.st_ino);
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modified_ns = nanoseconds(info.st_mtim);
    status.changed_ns = nanoseconds(info.st_ctim);
    return status;
}

int fd(std::intptr_t handle) { return static_cast<int>(handle); }

// A file of this name exists only between its exclusive creation and the unlink right after.
int create_unlinked(const std::filesystem::path& folder, const std::string& prefix) {
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path candidate = folder / (prefix + uuid4().substr(0, 8) + uuid4().substr(0, 4));
        const int handle =
            retry_eintr([&] { return ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        if (handle >= 0) {
            if (::unlink(candidate.c_str()) != 0) {
                const int error = errno;
                ::close(handle);
                throw OsError::from_errno(error, candidate);
            }
            return handle;
        }
        if (errno != EEXIST || attempt >= 100) throw_errno(candidate);
    }
}

int create_anonymous(const std::filesystem::path& folder, const std::string& prefix) {
    const int handle = retry_eintr([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (handle >= 0) return handle;
    // File systems without O_TMPFILE answer one of these; anything else (a missing folder, no permission) is a
    // real error.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(folder);
    return create_unlinked(folder, prefix);
}

}  // namespace

FileStatus file_status(const std::filesystem::path& path) {
    struct stat info {};
    if (retry_eintr([&] { return ::stat(path.c_str(), &info); }) != 0) throw_errno(path);
    return from_stat(info);
}

InputFile::InputFile(const std::filesystem::path& path, AccessTime access) : _path(path) {
    // Without blocking: a FIFO put where a file was expected would otherwise hold the open until a writer comes,
    // beyond the reach of any cancel. Folders open and fail their first read, as a source that became one must.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int handle = -1;
    if (access == AccessTime::keep) {
        // Only the file's owner may ask this; anyone else reads it the ordinary way.
        handle = retry_eintr([&] { return ::open(path.c_str(), flags | O_NOATIME); });
        if (handle < 0 && errno != EPERM) throw_errno(path);
    }
    if (handle < 0) handle = retry_eintr([&] { return ::open(path.c_str(), flags); });
    if (handle < 0) throw_errno(path);
    struct stat info {};
    if (::fstat(handle, &info) != 0) {
        const int error = errno;
        ::close(handle);
        throw OsError::from_errno(error, path);
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        ::close(handle);
        throw OsError(EINVAL, "Not a regular file", path.string());
    }
    _handle = handle;
    const int status_flags = ::fcntl(handle, F_GETFL);
    if (status_flags >= 0) ::fcntl(handle, F_SETFL, status_flags & ~O_NONBLOCK);
    // Only advice: a file system that cannot take it reads just the same.
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() {
    if (_handle >= 0) ::close(fd(_handle));
}

FileStatus InputFile::status() const {
    struct stat info {};
    if (retry_eintr([&] { return ::fstat(fd(_handle), &info); }) != 0) throw_errno(_path);
    return from_stat(info);
}

std::size_t InputFile::read(void* buffer, std::size_t size) {
    const ssize_t count = retry_eintr([&] { return ::read(fd(_handle), buffer, size); });
    if (count < 0) throw_errno(_path);
    return static_cast<std::size_t>(count);
}

void InputFile::close() {
    if (_handle < 0) return;
    const int handle = fd(_handle);
    _handle = -1;
    // POSIX leaves the descriptor closed even when close reports an error, so it is never retried.
    if (::close(handle) != 0 && errno != EINTR) throw_errno(_path);
}

std::vector<FolderEntry> read_folder(const std::filesystem::path& folder) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // Only the folder's owner may ask for O_NOATIME; anyone else lists it the ordinary way.
    int handle = retry_eintr([&] { return ::open(folder.c_str(), flags | O_NOATIME); });
    if (handle < 0 && errno == EPERM) handle = retry_eintr([&] { return ::open(folder.c_str(), flags); });
    if (handle < 0) throw_errno(folder);
    DIR* listing = ::fdopendir(handle);
    if (!listing) {
        const int error = errno;
        ::close(handle);
        throw OsError::from_errno(error, folder);
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        FolderEntry found{std::filesystem::path(std::string(name)), std::filesystem::file_type::unknown};
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(handle, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(info.st_mode);
        }
        switch (type) {
            case DT_REG:
                found.type = std::filesystem::file_type::regular;
                break;
            case DT_DIR:
                found.type = std::filesystem::file_type::directory;
                break;
            case DT_LNK:
                found.type = std::filesystem::file_type::symlink;
                break;
            case DT_FIFO:
                found.type = std::filesystem::file_type::fifo;
                break;
            case DT_SOCK:
                found.type = std::filesystem::file_type::socket;
                break;
            case DT_CHR:
                found.type = std::filesystem::file_type::character;
                break;
            case DT_BLK:
                found.type = std::filesystem::file_type::block;
                break;
            default:
                break;
        }
        entries.push_back(std::move(found));
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) throw OsError::from_errno(error, folder);
    return entries;
}

AnonymousFile::AnonymousFile(const std::filesystem::path& folder, const std::string& prefix)
    : _folder(folder), _prefix(prefix) {
    _handle = create_anonymous(folder, prefix);
}

AnonymousFile::~AnonymousFile() {
    if (_handle >= 0) ::close(fd(_handle));
}

void AnonymousFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size) {
        const ssize_t count = retry_eintr([&] { return ::write(fd(_handle), bytes, size); });
        if (count < 0) throw_errno(_folder);
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
}

std::size_t AnonymousFile::read(void* buffer, std::size_t size) {
    const ssize_t count = retry_eintr([&] { return ::read(fd(_handle), buffer, size); });
    if (count < 0) throw_errno(_folder);
    return static_cast<std::size_t>(count);
}

std::size_t AnonymousFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    const ssize_t count = retry_eintr([&] { return ::pread(fd(_handle), buffer, size, static_cast<off_t>(offset)); });
    if (count < 0) throw_errno(_folder);
    return static_cast<std::size_t>(count);
}

void AnonymousFile::clear() {
    // ext4 marks a file truncated to zero for writing out when it is closed (its guard for programs that
    // rewrite files in place), which would put a whole discarded cache on the disk. A fresh file takes the
    // descriptor instead, and the old one goes away with its data unwritten.
    if (size() > 0) {
        const int fresh = create_anonymous(_folder, _prefix);
        const int result = retry_eintr([&] { return ::dup3(fresh, fd(_handle), O_CLOEXEC); });
        const int error = errno;
        ::close(fresh);
        if (result < 0) throw OsError::from_errno(error, _folder);
    }
    rewind();
}

void AnonymousFile::reset() {
    // An empty file stays untouched: ext4 flags every truncation to zero for a write-out when the file is closed.
    if (size() > 0 && retry_eintr([&] { return ::ftruncate(fd(_handle), 0); }) != 0) throw_errno(_folder);
    rewind();
}

void AnonymousFile::rewind() {
    if (::lseek(fd(_handle), 0, SEEK_SET) < 0) throw_errno(_folder);
}

void AnonymousFile::flush() {
    if (retry_eintr([&] { return ::fdatasync(fd(_handle)); }) != 0) throw_errno(_folder);
}

std::uint64_t AnonymousFile::size() const {
    struct stat info {};
    if (::fstat(fd(_handle), &info) != 0) throw_errno(_folder);
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t AnonymousFile::available_space() const {
    struct statvfs info {};
    if (retry_eintr([&] { return ::fstatvfs(fd(_handle), &info); }) != 0) throw_errno(_folder);
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace halvane::platform
