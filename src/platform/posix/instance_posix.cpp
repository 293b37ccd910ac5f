// The instance lock and the show-request channel on POSIX: an flock on a lock file and a FIFO, both in the
// user's runtime folder. The kernel drops an flock when its holder ends, also on a crash, so a dead copy never
// blocks the next launch.
//
// Name mapping (the file names inside runtime_dir()):
//   the client's own INSTANCE_NAME          -> "halvane-instance.lock"
//   INSTANCE_NAME + ".Show"                 -> "halvane-instance.show"
//   any other mutex name N                  -> "halvane-instance-" + encode(N) + ".lock"
//   any other event name N + ".Show"        -> "halvane-instance-" + encode(N) + ".show"
//   any other event name E (no ".Show")     -> "halvane-instance-" + encode(E) + ".event"
// where a leading "Local\" is dropped first and encode keeps ASCII letters, digits, '.', '_' and '-' and writes
// every other byte as "%XX", so different names never share a file.
#include "platform/posix/instance_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

constexpr const char* LOCAL_PREFIX = "Local\\";
constexpr const char* SHOW_SUFFIX = ".Show";

// Closes a descriptor on every way out unless it was handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard() {
        if (_fd >= 0) ::close(_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

std::string encode(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::string stem(const std::string& name) {
    if (name == INSTANCE_NAME) return "halvane-instance";
    std::string local = name;
    if (local.rfind(LOCAL_PREFIX, 0) == 0) local.erase(0, std::string(LOCAL_PREFIX).size());
    return "halvane-instance-" + encode(local);
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Our own instance files only: anything else in their place is refused rather than used.
void check_owned(int fd, const std::filesystem::path& path, bool fifo) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_errno(path);
    const bool right_kind = fifo ? S_ISFIFO(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_kind || info.st_uid != ::geteuid()) throw OsError::from_errno(EACCES, path);
}

}  // namespace

std::string lock_file_name(const std::string& mutex_name) { return stem(mutex_name) + ".lock"; }

std::string event_file_name(const std::string& event_name) {
    if (ends_with(event_name, SHOW_SUFFIX))
        return stem(event_name.substr(0, event_name.size() - std::string(SHOW_SUFFIX).size())) + ".show";
    return stem(event_name) + ".event";
}

void ensure_private_dir(const std::filesystem::path& path) {
    const bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) throw_errno(path);
    // O_NOFOLLOW with O_DIRECTORY refuses a link or anything else that is not a real folder (ENOTDIR) without
    // ever blocking on a FIFO planted in our place; checking the opened folder itself leaves no gap between the
    // test and what was tested.
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    FdGuard guard(fd);
    if (created && ::fchmod(fd, 0700) != 0) throw_errno(path);  // the umask may have taken more than 077
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_errno(path);
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) throw OsError::from_errno(EACCES, path);
}

std::filesystem::path runtime_dir() {
    // The XDG base-directory rules ignore a relative value.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return xdg;
    const std::filesystem::path fallback = "/tmp/halvane-" + std::to_string(::geteuid());
    ensure_private_dir(fallback);
    return fallback;
}

NamedMutex::NamedMutex(const std::string& name) {
    const auto path = runtime_dir() / lock_file_name(name);
    const int fd = open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(path);
    FdGuard guard(fd);
    check_owned(fd, path, false);
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno != EWOULDBLOCK) throw_errno(path);
        _existed = true;
    }
    _handle = guard.release();
}

NamedMutex::~NamedMutex() {
    if (_handle >= 0) ::close(static_cast<int>(_handle));
}

NamedEvent::NamedEvent(const std::string& name) {
    const auto path = runtime_dir() / event_file_name(name);
    // Read and write ends in one descriptor: every copy keeps the pipe alive, so a byte written by a second
    // launch waits in the pipe for the primary, and writing never meets a pipe without readers.
    const int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int fd = open_retrying(path, flags);
    for (int attempt = 0; fd < 0 && errno == ENOENT && attempt < 3; ++attempt) {
        if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) throw_errno(path);
        fd = open_retrying(path, flags);
    }
    if (fd < 0) throw_errno(path);
    FdGuard guard(fd);
    check_owned(fd, path, true);
    _handle = guard.release();
}

NamedEvent::~NamedEvent() {
    if (_handle >= 0) ::close(static_cast<int>(_handle));
}

void NamedEvent::signal() {
    const char byte = 1;
    for (;;) {
        const ssize_t written = ::write(static_cast<int>(_handle), &byte, 1);
        if (written == 1) return;
        if (written < 0 && errno == EINTR) continue;
        // A full pipe already holds a request that has not been consumed; one more would change nothing.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        throw_errno();
    }
}

bool NamedEvent::try_consume() {
    // Drain everything, so several launches between two checks give one show.
    char buffer[512];
    bool signalled = false;
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(_handle), buffer, sizeof buffer);
        if (got > 0) {
            signalled = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: the pipe is empty. Any other failure counts as no request, like a failed wait on Windows.
        return signalled;
    }
}

}  // namespace halvane::platform
