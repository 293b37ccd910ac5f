// Child processes on POSIX: posix_spawn without a shell, so arguments reach the program exactly as given, and
// close-on-exec pipes, so no other child of this process holds an end of them (a held input end would keep
// the child from ever seeing the end of its input).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "util/errors.h"

extern char** environ;

namespace halvane::platform {
namespace {

constexpr std::size_t READ_SIZE = 4096;

// Owns one file descriptor until it is released.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(Descriptor&& other) noexcept : _fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (_fd >= 0) ::close(_fd);
            _fd = other.release();
        }
        return *this;
    }

    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// Moves a descriptor above the three standard ones, so that the child's dup2 onto 0 and 1 cannot overwrite
// the other pipe end first. Only matters when this process was started with a standard stream closed.
int above_standard(Descriptor& descriptor) {
    if (descriptor.get() > 2) return descriptor.release();
    const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_errno();
    return moved;
}

struct Pipe {
    Descriptor read;
    Descriptor write;
};

void open_pipe(Pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno();
    Descriptor read(ends[0]), write(ends[1]);
    pipe.read = Descriptor(above_standard(read));
    pipe.write = Descriptor(above_standard(write));
}

// The spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check_spawn(int result) {
    if (result != 0) throw OsError::from_errno(result);
}

// Blocks SIGPIPE for the calling thread while it writes to a pipe, so that writing to a child that has gone
// fails with EPIPE instead of ending this process; a SIGPIPE raised by that write is consumed afterwards.
class SigpipeGuard {
public:
    SigpipeGuard() {
        ::sigemptyset(&_pipe);
        ::sigaddset(&_pipe, SIGPIPE);
        sigset_t pending;
        ::sigpending(&pending);
        _was_pending = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
    }
    ~SigpipeGuard() {
        if (raised && !_was_pending) {
            const timespec zero{};
            while (::sigtimedwait(&_pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    bool raised = false;

private:
    sigset_t _pipe;
    sigset_t _old;
    bool _was_pending = false;
};

// Appends what the pipe holds; false at the end of the output.
bool read_more(int fd, std::string& buffer) {
    char chunk[READ_SIZE];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) return false;
        if (errno != EINTR) throw_errno();
    }
}

// The bytes as UTF-8 text, each byte that does not start a valid sequence replaced by U+FFFD.
std::string decoded(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        utf8proc_int32_t code_point = -1;
        const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos),
                                             static_cast<utf8proc_ssize_t>(bytes.size() - pos), &code_point);
        if (length <= 0) {
            out += "\xEF\xBF\xBD";
            pos += 1;
            continue;
        }
        out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
    }
    return out;
}

int exit_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::optional<std::vector<std::string>>& environment,
                           const std::optional<std::filesystem::path>& error_output) {
    Pipe input, output;
    open_pipe(input);
    open_pipe(output);

    SpawnSetup setup;
    check_spawn(::posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), STDIN_FILENO));
    check_spawn(::posix_spawn_file_actions_adddup2(&setup.actions, output.write.get(), STDOUT_FILENO));
    if (error_output)
        check_spawn(::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, error_output->c_str(),
                                                       O_WRONLY | O_CREAT | O_TRUNC, 0600));
    else
        check_spawn(::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    // An ignored SIGPIPE and a blocked signal would both survive exec; the child starts with neither. Its own
    // process group lets kill() reach what it started, and keeps a terminal's Ctrl+C from cutting a helper off
    // before it has cleaned up after itself (it sees the end of its input when this process ends).
    sigset_t defaults, empty;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&empty);
    check_spawn(::posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    check_spawn(::posix_spawnattr_setsigmask(&setup.attributes, &empty));
    check_spawn(::posix_spawnattr_setpgroup(&setup.attributes, 0));
    check_spawn(::posix_spawnattr_setflags(&setup.attributes,
                                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (environment) {
        envp.reserve(environment->size() + 1);
        for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                     environment ? envp.data() : environ);
    if (result != 0) throw OsError::from_errno(result, program);
    _process = pid;
    _input = input.write.release();
    _output = output.read.release();
}

ChildProcess::~ChildProcess() {
    if (_input >= 0) ::close(static_cast<int>(_input));
    if (_output >= 0) ::close(static_cast<int>(_output));
    if (_process > 0 && !_exit_code) {
        int status = 0;
        ::waitpid(static_cast<pid_t>(_process), &status, WNOHANG);
    }
}

void ChildProcess::write_input(const std::string& text) {
    if (_input < 0) throw OsError::from_errno(EPIPE);
    SigpipeGuard guard;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = ::write(static_cast<int>(_input), text.data() + written, text.size() - written);
        if (done >= 0) {
            written += static_cast<std::size_t>(done);
            continue;
        }
        if (errno == EINTR) continue;
        const int error = errno;
        guard.raised = error == EPIPE;
        throw OsError::from_errno(error);
    }
}

void ChildProcess::close_input() {
    if (_input < 0) return;
    ::close(static_cast<int>(_input));
    _input = -1;
}

std::optional<std::string> ChildProcess::read_line() {
    std::size_t searched = 0;
    for (;;) {
        const auto end = _buffer.find('\n', searched);
        if (end != std::string::npos) {
            std::string_view line(_buffer.data(), end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::string text = decoded(line);
            _buffer.erase(0, end + 1);
            return text;
        }
        searched = _buffer.size();
        if (_output < 0 || !read_more(static_cast<int>(_output), _buffer)) break;
    }
    if (_buffer.empty()) return std::nullopt;
    // The last line may lack its line end.
    std::string_view line(_buffer);
    if (line.back() == '\r') line.remove_suffix(1);
    std::string text = decoded(line);
    _buffer.clear();
    return text;
}

std::string ChildProcess::read_rest() {
    while (_output >= 0 && read_more(static_cast<int>(_output), _buffer)) {
    }
    std::string text;
    text.reserve(_buffer.size());
    for (std::size_t i = 0; i < _buffer.size(); ++i) {
        if (_buffer[i] == '\r' && i + 1 < _buffer.size() && _buffer[i + 1] == '\n') continue;
        text += _buffer[i];
    }
    _buffer.clear();
    return decoded(text);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (_exit_code || _process <= 0) return _exit_code;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polling with a growing pause: a child that ends at once is seen at once, a long wait costs little.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(_process), &status, WNOHANG);
        if (done == static_cast<pid_t>(_process)) {
            _exit_code = exit_code(status);
            return _exit_code;
        }
        if (done < 0 && errno != EINTR) throw_errno();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

int ChildProcess::process_id() const { return static_cast<int>(_process); }

void ChildProcess::kill() {
    // Until it is reaped the child's id (and its group's) cannot be reused, so this never hits a stranger.
    if (_exit_code || _process <= 0) return;
    const auto pid = static_cast<pid_t>(_process);
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void ChildProcess::terminate() {
    if (_exit_code || _process <= 0) return;
    const auto pid = static_cast<pid_t>(_process);
    if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

}  // namespace halvane::platform
