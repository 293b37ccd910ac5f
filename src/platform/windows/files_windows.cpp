// Source files, their status and identity, and anonymous cache files on Windows. Source files are opened with
// every sharing right, so a backup never blocks the programs that use them. The cache is opened for
// overlapped I/O at explicit offsets, so that reads at an offset from several threads never move the position.
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"
#include "util/ids.h"

namespace halvane::platform {
namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
std::int64_t nanoseconds(const FILETIME& time) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // Ticks before 1970 come out negative; one tick after the epoch gives 100.
    return (ticks - 116444736000000000LL) * 100;
}

// Shared by file_status and InputFile::status. The handle stays the caller's, also when this
// throws; the path serves only the error message.
FileStatus status_of(HANDLE handle, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) throw windows_error(::GetLastError(), path);
    FileStatus status;
    status.volume = info.dwVolumeSerialNumber;
    // The index is unique only within one volume, so identity needs the volume serial number
    // beside it.
    status.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.modified_ns = nanoseconds(info.ftLastWriteTime);
    // Windows fills this with the creation time, so later writes to the file do not move it.
    status.changed_ns = nanoseconds(info.ftCreationTime);
    return status;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Keeps a size_t request within a DWORD: without this cap, 4 GiB would be cast to 0 and look like
// the end of the file. Callers must therefore expect fewer bytes than they asked for.
constexpr DWORD MAX_IO = 1u << 30;

// One overlapped transfer at `offset`, waited for; the number of bytes moved (0 at the end of the file).
std::size_t transfer(HANDLE file, bool writing, std::uint64_t offset, void* buffer, std::size_t size,
                     const std::filesystem::path& path) {
    OVERLAPPED overlapped{};
    // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // Each transfer waits on its own event; with several threads on one handle, waiting on the
    // handle itself could not tell whose transfer had finished.
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) throw windows_error(::GetLastError(), path);
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, MAX_IO));
    DWORD moved = 0;
    const BOOL started = writing ? ::WriteFile(file, buffer, count, nullptr, &overlapped)
                                 : ::ReadFile(file, buffer, count, nullptr, &overlapped);
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    // A transfer may finish at once or stay pending; the byte count is fetched here in both cases.
    // The wait must end before returning, because the system still uses `overlapped` and the
    // buffer until then.
    if (started || error == ERROR_IO_PENDING) {
        error = ::GetOverlappedResult(file, &overlapped, &moved, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    }
    ::CloseHandle(overlapped.hEvent);
    // The end of the file can be reported at the start or on completion; both arrive here in
    // `error`.
    if (error == ERROR_HANDLE_EOF) return 0;
    if (error != ERROR_SUCCESS) throw windows_error(error, path);
    return moved;
}

}  // namespace

FileStatus file_status(const std::filesystem::path& path) {
    // Backup semantics let the same call examine folders; links are followed.
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), path);
    // status_of may throw, and the handle is a plain value without a guard, so both ways out close
    // it.
    try {
        const FileStatus status = status_of(handle, path);
        ::CloseHandle(handle);
        return status;
    } catch (...) {
        ::CloseHandle(handle);
        throw;
    }
}

std::vector<FolderEntry> read_folder(const std::filesystem::path& folder) {
    std::vector<FolderEntry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        entries.push_back({it->path().filename(), it->symlink_status(status_error).type()});
    }
    if (error) throw os_error(error, folder);
    return entries;
}

InputFile::InputFile(const std::filesystem::path& path, AccessTime) : _path(path) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), path);
    _handle = value_of(handle);
}

InputFile::~InputFile() {
    // -1 marks a closed file and has the same value as INVALID_HANDLE_VALUE. A failed close is
    // ignored here; call close() to learn of it.
    if (_handle != -1) ::CloseHandle(handle_of(_handle));
}

FileStatus InputFile::status() const { return status_of(handle_of(_handle), _path); }

// Reads at the system's own file position, which moves along with each call, unlike the cache's
// explicit offsets. One call may return less than `size`, and 0 at the end.
std::size_t InputFile::read(void* buffer, std::size_t size) {
    DWORD count = 0;
    if (!::ReadFile(handle_of(_handle), buffer, static_cast<DWORD>(std::min<std::size_t>(size, MAX_IO)), &count,
                    nullptr))
        throw windows_error(::GetLastError(), _path);
    return count;
}

void InputFile::close() {
    if (_handle == -1) return;
    const HANDLE handle = handle_of(_handle);
    // Marked closed before CloseHandle, so that a throw below cannot make the destructor close the
    // handle a second time.
    _handle = -1;
    if (!::CloseHandle(handle)) throw windows_error(::GetLastError(), _path);
}

AnonymousFile::AnonymousFile(const std::filesystem::path& folder, const std::string& prefix)
    : _folder(folder), _prefix(prefix) {
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path candidate = folder / wide(prefix + uuid4().substr(0, 8) + uuid4().substr(0, 4));
        // No sharing: nobody else opens the cache while it exists, and it disappears with the last handle.
        const HANDLE handle =
            ::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            _handle = value_of(handle);
            return;
        }
        const DWORD error = ::GetLastError();
        // Only a name collision is worth another random name; other errors are thrown at once, and
        // collisions after 101 attempts in all.
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100)
            throw windows_error(error, candidate);
    }
}

AnonymousFile::~AnonymousFile() {
    if (_handle != -1) ::CloseHandle(handle_of(_handle));
}

void AnonymousFile::write(const void* data, std::size_t size) {
    // The const is cast away because transfer takes one buffer type for both directions; when
    // writing it only reads from it.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    // Large data goes out in pieces: 2.5 GiB takes at least three transfers. If one fails,
    // `_position` stands after the pieces already written.
    while (size) {
        const std::size_t moved = transfer(handle_of(_handle), true, _position, bytes, size, _folder);
        // Without this check a transfer that moves nothing would repeat forever.
        if (moved == 0) throw windows_error(ERROR_WRITE_FAULT, _folder);
        bytes += moved;
        size -= moved;
        _position += moved;
    }
}

// Shares `_position` with write(), so call rewind() before reading back what was written. The
// position is updated without a lock, so concurrent readers need read_at().
std::size_t AnonymousFile::read(void* buffer, std::size_t size) {
    const std::size_t moved = transfer(handle_of(_handle), false, _position, buffer, size, _folder);
    _position += moved;
    return moved;
}

// Leaves `_position` alone, which is why it can be const and run from several threads at once.
std::size_t AnonymousFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    return transfer(handle_of(_handle), false, offset, buffer, size, _folder);
}

void AnonymousFile::clear() {
    // Zero-initialised, so the new end of the file is offset 0.
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(handle_of(_handle), FileEndOfFileInfo, &end, sizeof end))
        throw windows_error(::GetLastError(), _folder);
    // The position does not follow the truncation; left alone, the next write would land at the
    // old offset and leave a gap before it.
    rewind();
}

void AnonymousFile::reset() { clear(); }

// Touches only the member: the content stays, and the next write overwrites it from the start.
void AnonymousFile::rewind() { _position = 0; }

void AnonymousFile::flush() {
    if (!::FlushFileBuffers(handle_of(_handle))) throw windows_error(::GetLastError(), _folder);
}

// Asks the system for the length, which does not depend on `_position`.
std::uint64_t AnonymousFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(_handle), &size)) throw windows_error(::GetLastError(), _folder);
    return static_cast<std::uint64_t>(size.QuadPart);
}

// The space open to the calling user on the folder's volume, which a quota can make smaller than
// the total free space.
std::uint64_t AnonymousFile::available_space() const {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(_folder.c_str(), &available, nullptr, nullptr))
        throw windows_error(::GetLastError(), _folder);
    return available.QuadPart;
}

}  // namespace halvane::platform
