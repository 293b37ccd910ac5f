// The connection loop, its workers and the bounded socket stream (see the header for why).
#include "server/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log.h"

namespace halvane::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the loop looks for connections past a time-out.
constexpr milliseconds SWEEP_INTERVAL{100};
constexpr size_t READ_PIECE = 16384;

// Waits until `fd` is ready for `events` or `until` passes. Errors and hang-ups count as ready: the next read
// or write reports them.
bool wait_ready(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The key connections are counted under: the IPv4 address, or the /64 network of an IPv6 address, since one
// host is commonly given a whole /64.
std::string address_key(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        return text.data();
    }
    if (address.ss_family == AF_INET6) {
        in6_addr v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            ::inet_ntop(AF_INET, &v6.s6_addr[12], text.data(), text.size());
            return text.data();
        }
        std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
        ::inet_ntop(AF_INET6, &v6, text.data(), text.size());
        return std::string(text.data()) + "/64";
    }
    return "other";
}

// Numeric host and port, as cpp-httplib gives them to requests (the sign-in throttle keys on them).
void numeric_name(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                      service.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = std::atoi(service.data());
    }
}

std::string http_answer(int status, const char* reason, const std::string& detail, int retry_after) {
    const std::string body = "{\"detail\":\"" + detail + "\"}";
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (retry_after > 0) text += "Retry-After: " + std::to_string(retry_after) + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string LATE_REQUEST =
    http_answer(408, "Request Timeout",
                "The request took too long to arrive and was not read to its end; the connection is closed.", 0);
const std::string BUSY = http_answer(
    503, "Service Unavailable", "This server has too many connections open; try again shortly.", BUSY_RETRY_SECONDS);
const std::string LONG_HEAD = http_answer(431, "Request Header Fields Too Large",
                                          "The request's headers are longer than this server accepts.", 0);

// Whether `buffer` holds a whole request head. `from` is where the search may begin (bytes before it were
// searched already).
bool whole_head(const std::string& buffer, size_t from = 0) {
    return buffer.find("\r\n\r\n", from >= 3 ? from - 3 : 0) != std::string::npos;
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One open connection. The loop owns it; while a worker handles its request, only that worker touches it.
struct Connection {
    enum class State {
        handshaking,  // TLS handshake under way
        waiting,      // no byte of the next request yet (a new connection, or one kept open)
        receiving,    // part of a request head
        ready,        // a whole request head, waiting for a worker
        busy,         // a worker handles its request
    };

    int fd = -1;
    std::string address;
    std::unique_ptr<SSL, SslFree> ssl;
    State state = State::waiting;
    bool served = false;  // has answered a request: a kept-open connection
    size_t requests = 0;
    std::string buffer;  // bytes read and not yet parsed
    Clock::time_point opened = Clock::now();
    Clock::time_point head_started = opened;  // the open, or the first byte of a later request
    Clock::time_point first_byte = opened;    // of the request being read
    Clock::time_point last_progress = opened;
    bool keep = true;  // set by the worker: false when the connection is to be closed
};

// The stream that cpp-httplib's parser reads requests from and writes answers to, on a worker. It starts with
// the bytes the loop has read. The socket is non-blocking; every wait is a poll bounded by the read or write
// time-out and by the current deadline. The deadline runs from the first byte in one direction: a request's
// arrival, then its answer's departure.
class ClientStream final : public httplib::Stream {
public:
    // `starved` tells whether other requests wait for a worker, so that a slow transfer must make way.
    ClientStream(Connection& connection, const ConnectionBounds& bounds, std::function<bool()> starved)
        : _fd(connection.fd),
          _ssl(connection.ssl.get()),
          _bounds(bounds),
          _starved(std::move(starved)),
          _buffer(std::move(connection.buffer)) {
        connection.buffer.clear();
    }

    bool is_readable() const override {
        if (_failed) return false;
        if (_begin < _buffer.size() || (_ssl && SSL_pending(_ssl) > 0)) return true;
        return wait_ready(_fd, POLLIN, std::min(Clock::now() + _bounds.read_timeout, _deadline()));
    }
    bool is_writable() const override {
        if (_failed) return false;
        auto until = Clock::now() + _bounds.write_timeout;
        // Before an answer's first byte only the request's deadline runs, and that one is not the answer's.
        if (_direction == Direction::sending) until = std::min(until, _deadline());
        return wait_ready(_fd, POLLOUT, until);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (_failed) return -1;
        _enter(Direction::receiving);
        if (_begin == _buffer.size()) {
            // Large reads (bodies) go straight to the caller; the parser's byte-wise header reads use the buffer.
            if (size >= READ_PIECE) return _receive(ptr, size);
            _buffer.resize(READ_PIECE);
            const ssize_t got = _receive(_buffer.data(), _buffer.size());
            _buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
            _begin = 0;
            if (got <= 0) return got;
        }
        const size_t taken = std::min(size, _buffer.size() - _begin);
        std::memcpy(ptr, _buffer.data() + _begin, taken);
        _begin += taken;
        return static_cast<ssize_t>(taken);
    }

    // Writes all of `size` or fails, as cpp-httplib's own blocking socket stream does, so that no caller in the
    // library has to handle a short count.
    ssize_t write(const char* ptr, size_t size) override {
        if (_failed) return -1;
        _enter(Direction::sending);
        for (size_t sent = 0; sent < size;) {
            const ssize_t put = _send(ptr + sent, size - sent);
            if (put < 0) return -1;
            sent += static_cast<size_t>(put);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            numeric_name(address, length, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            numeric_name(address, length, ip, port);
    }
    socket_t socket() const override { return _fd; }

    // A request's deadline runs from its first byte, which the loop may have read long before.
    void begin_request(Clock::time_point first_byte, std::int64_t bytes_before) {
        _direction = Direction::receiving;
        _started = first_byte;
        _bytes = bytes_before;
        _answered = false;
    }
    bool failed() const { return _failed; }
    // Whether the bytes already read hold the next request's whole head (a client that pipelines).
    bool holds_whole_head() const { return _buffer.find("\r\n\r\n", _begin) != std::string::npos; }
    // The bytes read and not parsed, for the loop.
    std::string leftover() { return _buffer.substr(_begin); }

private:
    enum class Direction { receiving, sending };

    Clock::time_point _deadline() const {
        return _started + _bounds.request_deadline + milliseconds(_bytes * 1000 / MIN_TRANSFER_BYTES_PER_SECOND);
    }

    // The deadline starts again when the direction changes: the handler's own time is not the client's.
    void _enter(Direction direction) {
        if (direction == Direction::sending) _answered = true;
        if (direction == _direction) return;
        _direction = direction;
        _started = Clock::now();
        _bytes = 0;
    }

    ssize_t _moved(ssize_t bytes) {
        _bytes += bytes;
        return bytes;
    }

    // Whether this transfer has run past the grace time slower than the least rate, while other requests wait
    // for a worker: then it makes way for them.
    bool _makes_way() const {
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - _started).count();
        return elapsed >= _bounds.head_grace.count() && _bytes * 1000 < elapsed * MIN_TRANSFER_BYTES_PER_SECOND &&
               _starved();
    }

    // Waits until the socket is ready for `want` or `until` passes, in short slices while others may be
    // waiting for this worker; false when the wait ended or the transfer must make way (`cut` then true).
    bool _wait(short want, Clock::time_point until, bool& cut) {
        cut = false;
        for (;;) {
            if (_makes_way()) {
                cut = true;
                return false;
            }
            const auto slice = std::min(until, Clock::now() + milliseconds(250));
            if (wait_ready(_fd, want, slice)) return true;
            if (Clock::now() >= until) return false;
        }
    }

    ssize_t _fail() {
        _failed = true;
        return -1;
    }

    // One piece of at most one TLS record, so the deadline sees the progress of a large answer.
    ssize_t _send(const char* ptr, size_t size) {
        const int piece = static_cast<int>(std::min<size_t>(size, 16384));
        for (;;) {
            short want = POLLOUT;
            if (_ssl) {
                ERR_clear_error();
                const int put = SSL_write(_ssl, ptr, piece);
                if (put > 0) return _moved(put);
                const int error = SSL_get_error(_ssl, put);
                if (error == SSL_ERROR_WANT_READ)
                    want = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE)
                    return _fail();
            } else {
                const ssize_t put = ::send(_fd, ptr, static_cast<size_t>(piece), MSG_NOSIGNAL);
                if (put > 0) return _moved(put);
                if (put < 0 && errno == EINTR) continue;
                if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return _fail();
            }
            bool cut = false;
            if (!_wait(want, std::min(Clock::now() + _bounds.write_timeout, _deadline()), cut)) return _fail();
        }
    }

    ssize_t _receive(char* into, size_t size) {
        for (;;) {
            short want = POLLIN;
            if (_ssl) {
                ERR_clear_error();
                const int got = SSL_read(_ssl, into, static_cast<int>(std::min<size_t>(size, INT_MAX)));
                if (got > 0) return _moved(got);
                const int error = SSL_get_error(_ssl, got);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (error == SSL_ERROR_WANT_WRITE)
                    want = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ)
                    return _fail();
            } else {
                const ssize_t got = ::recv(_fd, into, size, 0);
                if (got > 0) return _moved(got);
                if (got == 0) return 0;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return _fail();
            }
            const auto deadline = _deadline();
            bool cut = false;
            if (!_wait(want, std::min(Clock::now() + _bounds.read_timeout, deadline), cut)) {
                if ((cut || Clock::now() >= deadline) && !_answered) _answer_late_request();
                return _fail();
            }
        }
    }

    // A request that did not arrive within its deadline gets 408 before the connection is closed (the parser
    // only sees the read fail, and its own answer can no longer be written).
    void _answer_late_request() {
        _answered = true;
        _direction = Direction::sending;
        _started = Clock::now();
        _bytes = 0;
        write(LATE_REQUEST.data(), LATE_REQUEST.size());
    }

    const int _fd;
    SSL* const _ssl;
    const ConnectionBounds& _bounds;
    const std::function<bool()> _starved;
    std::string _buffer;
    size_t _begin = 0;
    Direction _direction = Direction::receiving;
    Clock::time_point _started = Clock::now();
    std::int64_t _bytes = 0;
    bool _answered = false;
    bool _failed = false;
};

// Worker threads started as requests need them, up to a bound, and let go again when they stay idle.
class WorkerPool {
public:
    explicit WorkerPool(size_t maximum) : _maximum(std::max<size_t>(1, maximum)) {}
    ~WorkerPool() { shutdown(); }

    void enqueue(std::function<void()> job) {
        std::lock_guard guard(_mutex);
        _reap_locked();
        _jobs.push_back(std::move(job));
        if (_idle < _jobs.size() && _threads.size() < _maximum) _start_locked();
        _wake.notify_one();
    }

    // Runs the queued jobs, then joins every thread.
    void shutdown() {
        {
            std::lock_guard guard(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (;;) {
            std::map<std::thread::id, std::thread> threads;
            std::unique_lock lock(_mutex);
            _reap_locked();
            if (_threads.empty()) break;
            threads.swap(_threads);
            lock.unlock();
            for (auto& [id, thread] : threads) thread.join();
        }
    }

private:
    void _start_locked() {
        std::thread thread([this] { _work(); });
        const auto id = thread.get_id();
        _threads.emplace(id, std::move(thread));
    }

    void _reap_locked() {
        for (auto& thread : _finished) thread.join();
        _finished.clear();
    }

    void _work() {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            const bool woken =
                _wake.wait_for(lock, std::chrono::seconds(30), [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_jobs.empty() && (_stopping || !woken)) break;
            if (_jobs.empty()) continue;
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        // A thread cannot join itself: it hands its handle to whoever reaps next.
        const auto self = _threads.find(std::this_thread::get_id());
        if (self != _threads.end()) {
            _finished.push_back(std::move(self->second));
            _threads.erase(self);
        }
    }

    const size_t _maximum;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::map<std::thread::id, std::thread> _threads;
    std::vector<std::thread> _finished;
    size_t _idle = 0;
    bool _stopping = false;
};

}  // namespace

class ConnectionLoop::Impl {
public:
    Impl(const ConnectionBounds& bounds, SSL_CTX* tls, RequestProcessor process)
        : _bounds(bounds), _tls(tls), _process(std::move(process)), _workers(bounds.workers) {
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
        _wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_epoll < 0 || _wake < 0) throw std::runtime_error("The server could not set up its connection loop.");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = _wake;
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &event);
        _thread = std::thread([this] { _run(); });
    }

    ~Impl() {
        stop();
        ::close(_wake);
        ::close(_epoll);
    }

    void adopt(int fd) {
        {
            std::lock_guard guard(_mutex);
            if (_stopping) {
                ::close(fd);
                return;
            }
            _adopted.push_back(fd);
        }
        _signal();
    }

    void stop() {
        {
            std::lock_guard guard(_mutex);
            if (_stopping && !_thread.joinable()) return;
            _stopping = true;
        }
        _signal();
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
        _workers.shutdown();
    }

    void on_quiet(std::function<void()> quiet) {
        std::lock_guard guard(_mutex);
        _quiet = std::move(quiet);
    }

    ConnectionFigures figures() const { return {_open.load(), _busy_total.load(), _evicted.load(), _refused.load()}; }

private:
    using State = Connection::State;

    void _signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
    }

    void _run() {
        std::array<epoll_event, 256> events{};
        auto next_sweep = Clock::now() + SWEEP_INTERVAL;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(next_sweep - Clock::now()).count();
            const int count = ::epoll_wait(_epoll, events.data(), static_cast<int>(events.size()),
                                           static_cast<int>(std::max<long long>(0, left)));
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == _wake) continue;
                const auto found = _connections.find(fd);
                if (found != _connections.end()) _advance(*found->second);
            }
            if (_take_messages()) break;
            if (Clock::now() >= next_sweep) {
                _sweep();
                next_sweep = Clock::now() + SWEEP_INTERVAL;
            }
            _dispatch_ready();
        }
        _close_all();
    }

    // Adopted sockets and connections handed back by workers; true once the loop is to end.
    bool _take_messages() {
        std::uint64_t drained;
        [[maybe_unused]] const auto got = ::read(_wake, &drained, sizeof drained);
        std::vector<int> adopted;
        std::vector<Connection*> returned;
        bool stopping;
        {
            std::lock_guard guard(_mutex);
            adopted.swap(_adopted);
            returned.swap(_returned);
            stopping = _stopping;
        }
        for (Connection* connection : returned) _take_back(*connection);
        for (const int fd : adopted) {
            if (stopping)
                ::close(fd);
            else
                _admit(fd);
        }
        return stopping;
    }

    void _admit(int fd) {
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            ::close(fd);
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const std::string address = address_key(fd);
        const size_t mine = _count_of(address);
        if (mine >= _bounds.max_per_address) return _refuse(fd, address, true);
        if (_connections.size() >= _bounds.max_connections && !_make_room(address, mine))
            return _refuse(fd, address, false);

        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->address = address;
        if (_tls) {
            connection->ssl.reset(SSL_new(_tls));
            if (!connection->ssl || SSL_set_fd(connection->ssl.get(), fd) != 1) {
                ::close(fd);
                return;
            }
            connection->state = State::handshaking;
        }
        ++_per_address[address];
        Connection& added = *connection;
        _connections.emplace(fd, std::move(connection));
        _open = _connections.size();
        _watch(added, EPOLLIN, EPOLL_CTL_ADD);
        _advance(added);
    }

    size_t _count_of(const std::string& address) const {
        const auto found = _per_address.find(address);
        return found == _per_address.end() ? 0 : found->second;
    }

    // The server is full: closes one connection for a new one from `address`, which holds `mine` already, and
    // says whether it did. The connection closed is one that is not being served, of the address that holds
    // the most: first one still without a whole request head after the grace time, then one kept open idle,
    // then one whose request waits for a worker (it is answered 503), then one that only just opened. A
    // connection is never closed for a client that would then hold as many.
    bool _make_room(const std::string& address, size_t mine) {
        const auto now = Clock::now();
        Connection* victim = nullptr;
        std::tuple<size_t, int, Clock::duration> best{0, -1, Clock::duration::zero()};
        for (auto& [fd, connection] : _connections) {
            const int rank = _eviction_rank(*connection, now);
            if (rank < 0) continue;
            const std::tuple<size_t, int, Clock::duration> key{_count_of(connection->address), rank,
                                                               now - connection->head_started};
            if (!victim || key > best) {
                victim = connection.get();
                best = key;
            }
        }
        if (!victim || victim->address == address) return false;
        const auto [theirs, rank, age] = best;
        // A young connection goes only when the balance clearly moves: otherwise two clients opening
        // connections at once would close each other's in turn.
        if (rank == 0 ? mine + 1 >= theirs : mine >= theirs) return false;
        ++_evicted;
        _report("closed " + std::to_string(_evicted.load()) + " waiting connections to make room (the latest from " +
                victim->address + ")");
        if (victim->state == State::ready)
            _answer_and_close(*victim, BUSY);
        else
            _close(*victim);
        return true;
    }

    // 3: no whole request head after the grace time; 2: kept open and idle; 1: a whole request head waits for
    // a worker; 0: just opened; -1: never closed to make room (a worker handles its request).
    int _eviction_rank(const Connection& connection, Clock::time_point now) const {
        switch (connection.state) {
            case State::busy:
                return -1;
            case State::ready:
                return 1;
            case State::waiting:
                if (connection.served) return 2;
                [[fallthrough]];
            case State::handshaking:
            case State::receiving:
                return now - connection.head_started >= _bounds.head_grace ? 3 : 0;
        }
        return -1;
    }

    // Turns away a connection over a bound with 503 and Retry-After, as cheaply as possible: one non-blocking
    // write, then whatever of the request has already arrived is read, so that the close does not reset the
    // connection before the client has read the answer. Over HTTPS a plain answer would be noise to the
    // client, and a handshake is too dear for a refusal.
    void _refuse(int fd, const std::string& address, bool over_address) {
        ++_refused;
        _report("turned away " + std::to_string(_refused.load()) + " connections over the bounds (the latest " +
                (over_address ? "from " + address + ", over the bound per address" : "over the bound in all") + ")");
        if (!_tls) {
            const std::string text = http_answer(
                503, "Service Unavailable",
                over_address ? "Too many connections from your address are open at this server; try again shortly."
                             : "This server has too many connections open; try again shortly.",
                BUSY_RETRY_SECONDS);
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
                ::shutdown(fd, SHUT_WR);
                std::array<char, 4096> drain{};
                for (int i = 0; i < 16 && ::recv(fd, drain.data(), drain.size(), MSG_DONTWAIT) > 0; ++i) {
                }
            }
        }
        ::close(fd);
    }

    // One line now and then, not one per connection: a flood must not flood the log too.
    void _report(const std::string& what) {
        const auto now = Clock::now();
        if (now - _last_report < std::chrono::seconds(10)) return;
        _last_report = now;
        log::warning("server", "The server is full: it " + what + ".");
    }

    void _watch(Connection& connection, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = connection.fd;
        ::epoll_ctl(_epoll, operation, connection.fd, &event);
    }

    // Moves a connection the loop watches as far as its bytes allow: the handshake, then the request head.
    void _advance(Connection& connection) {
        if (connection.state == State::handshaking) {
            ERR_clear_error();
            const int done = SSL_accept(connection.ssl.get());
            if (done != 1) {
                const int error = SSL_get_error(connection.ssl.get(), done);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    connection.last_progress = Clock::now();
                    _watch(connection, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT, EPOLL_CTL_MOD);
                    return;
                }
                return _close(connection);
            }
            connection.state = State::waiting;
            connection.last_progress = Clock::now();
            _watch(connection, EPOLLIN, EPOLL_CTL_MOD);
        }
        if (connection.state != State::waiting && connection.state != State::receiving) return;
        for (;;) {
            const size_t before = connection.buffer.size();
            connection.buffer.resize(before + READ_PIECE);
            ssize_t got;
            if (connection.ssl) {
                ERR_clear_error();
                got = SSL_read(connection.ssl.get(), connection.buffer.data() + before, static_cast<int>(READ_PIECE));
                if (got <= 0) {
                    const int error = SSL_get_error(connection.ssl.get(), static_cast<int>(got));
                    got = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
                    errno = got < 0 ? EAGAIN : 0;
                }
            } else {
                got = ::recv(connection.fd, connection.buffer.data() + before, READ_PIECE, 0);
            }
            connection.buffer.resize(before + static_cast<size_t>(std::max<ssize_t>(0, got)));
            if (got == 0) return _close(connection);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return _close(connection);
            }
            const auto now = Clock::now();
            if (connection.state == State::waiting) {
                connection.state = State::receiving;
                connection.first_byte = now;
                // A new connection's grace runs from its open; a kept-open one's from its next request.
                if (connection.served) connection.head_started = now;
            }
            connection.last_progress = now;
            if (whole_head(connection.buffer, before)) {
                connection.state = State::ready;
                _watch(connection, 0, EPOLL_CTL_DEL);
                _ready.push_back(&connection);
                _waiting_for_worker = _ready.size();
                _dispatch_ready();
                return;
            }
            if (connection.buffer.size() > MAX_REQUEST_HEAD_BYTES) {
                _answer_and_close(connection, LONG_HEAD);
                return;
            }
        }
    }

    // Hands whole request heads to workers within the bounds in all and per address: first the one of the
    // address with the fewest requests in hand, so a few addresses with many requests do not starve another;
    // among those, the oldest.
    void _dispatch_ready() {
        while (!_ready.empty() && _busy_total < _bounds.workers) {
            auto chosen = _ready.end();
            size_t fewest = _bounds.workers_per_address;
            for (auto it = _ready.begin(); it != _ready.end(); ++it) {
                const auto busy = _busy_per_address.find((*it)->address);
                const size_t count = busy == _busy_per_address.end() ? 0 : busy->second;
                if (count < fewest) {
                    fewest = count;
                    chosen = it;
                    if (count == 0) break;
                }
            }
            if (chosen == _ready.end()) return;
            Connection& connection = **chosen;
            ++_busy_per_address[connection.address];
            ++_busy_total;
            connection.state = State::busy;
            _ready.erase(chosen);
            _waiting_for_worker = _ready.size();
            _workers.enqueue([this, &connection] { _serve(connection); });
        }
    }

    // Whether requests wait because every worker is taken: then a request or answer that moves slower than
    // MIN_TRANSFER_BYTES_PER_SECOND is cut off for them.
    bool _starved() const { return _waiting_for_worker > 0 && _busy_total >= _bounds.workers; }

    // On a worker: the requests of a connection, as long as whole ones have arrived.
    void _serve(Connection& connection) {
        const auto first_byte = connection.first_byte;
        const auto head_bytes = static_cast<std::int64_t>(connection.buffer.size());
        ClientStream stream(connection, _bounds, [this] { return _starved(); });
        connection.keep = true;
        for (bool first = true;; first = false) {
            if (first)
                stream.begin_request(first_byte, head_bytes);
            else
                stream.begin_request(Clock::now(), 0);
            bool connection_closed = false;
            const bool last = connection.requests + 1 >= _bounds.keep_alive_requests || _stopping_now();
            const bool served = _process(stream, last, connection_closed);
            ++connection.requests;
            if (!served || connection_closed || stream.failed() || last) {
                connection.keep = false;
                break;
            }
            if (!stream.holds_whole_head()) break;
        }
        if (!connection.keep && connection.ssl && !stream.failed()) SSL_shutdown(connection.ssl.get());
        connection.buffer = stream.leftover();
        std::function<void()> quiet;
        {
            std::lock_guard guard(_mutex);
            _returned.push_back(&connection);
            if (--_busy_total == 0 && Clock::now() - _last_quiet >= std::chrono::seconds(1)) {
                _last_quiet = Clock::now();
                quiet = _quiet;
            }
        }
        _signal();
        if (quiet) quiet();
    }

    bool _stopping_now() {
        std::lock_guard guard(_mutex);
        return _stopping;
    }

    // A connection a worker is done with: closed, or watched again for its next request.
    void _take_back(Connection& connection) {
        const auto found = _busy_per_address.find(connection.address);
        if (found != _busy_per_address.end() && --found->second == 0) _busy_per_address.erase(found);
        if (!connection.keep) return _close(connection);
        const auto now = Clock::now();
        connection.served = true;
        connection.last_progress = now;
        connection.head_started = now;
        connection.first_byte = now;
        connection.state = connection.buffer.empty() ? State::waiting : State::receiving;
        _watch(connection, EPOLLIN, EPOLL_CTL_ADD);
        if (whole_head(connection.buffer)) {
            connection.state = State::ready;
            _watch(connection, 0, EPOLL_CTL_DEL);
            _ready.push_back(&connection);
            _waiting_for_worker = _ready.size();
            _dispatch_ready();
            return;
        }
        // TLS may hold decrypted bytes that the socket no longer signals.
        _advance(connection);
    }

    // Time-outs of the connections the loop watches: the handshake and the request head have the request
    // deadline, a silence the read time-out, and a connection without a byte of its next request the idle
    // time-out.
    void _sweep() {
        const auto now = Clock::now();
        std::vector<Connection*> late, silent;
        for (auto& [fd, connection] : _connections) {
            switch (connection->state) {
                case State::handshaking:
                    if (now - connection->opened >= _bounds.request_deadline ||
                        now - connection->last_progress >= _bounds.read_timeout)
                        silent.push_back(connection.get());
                    break;
                case State::waiting:
                    if (now - connection->last_progress >= _bounds.idle_timeout) silent.push_back(connection.get());
                    break;
                case State::receiving: {
                    const auto deadline = connection->first_byte + _bounds.request_deadline +
                                          milliseconds(static_cast<std::int64_t>(connection->buffer.size()) * 1000 /
                                                       MIN_TRANSFER_BYTES_PER_SECOND);
                    if (now >= deadline)
                        late.push_back(connection.get());
                    else if (now - connection->last_progress >= _bounds.read_timeout)
                        silent.push_back(connection.get());
                    break;
                }
                case State::ready:
                case State::busy:
                    break;
            }
        }
        for (Connection* connection : late) _answer_and_close(*connection, LATE_REQUEST);
        for (Connection* connection : silent) _close(*connection);
    }

    // One non-blocking attempt to say why, then the close.
    void _answer_and_close(Connection& connection, const std::string& answer) {
        if (connection.ssl) {
            if (connection.state != State::handshaking) {
                ERR_clear_error();
                SSL_write(connection.ssl.get(), answer.data(), static_cast<int>(answer.size()));
            }
        } else {
            ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        _close(connection);
    }

    void _close(Connection& connection) {
        const int fd = connection.fd;
        if (connection.state == State::ready) {
            _ready.remove(&connection);
            _waiting_for_worker = _ready.size();
        }
        if (connection.state != State::ready && connection.state != State::busy)
            ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
        const auto count = _per_address.find(connection.address);
        if (count != _per_address.end() && --count->second == 0) _per_address.erase(count);
        connection.ssl.reset();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        _connections.erase(fd);
        _open = _connections.size();
    }

    // At the stop: waits for the workers' requests, then closes everything.
    void _close_all() {
        for (;;) {
            std::vector<Connection*> returned;
            {
                std::lock_guard guard(_mutex);
                returned.swap(_returned);
            }
            for (Connection* connection : returned) {
                connection->keep = false;
                _take_back(*connection);
            }
            std::vector<Connection*> waiting;
            size_t busy = 0;
            for (auto& [fd, connection] : _connections) {
                if (connection->state == State::busy)
                    ++busy;
                else
                    waiting.push_back(connection.get());
            }
            for (Connection* connection : waiting) _close(*connection);
            if (busy == 0) break;
            pollfd entry{_wake, POLLIN, 0};
            ::poll(&entry, 1, 200);
            std::uint64_t drained;
            [[maybe_unused]] const auto got = ::read(_wake, &drained, sizeof drained);
        }
        std::lock_guard guard(_mutex);
        for (const int fd : _adopted) ::close(fd);
        _adopted.clear();
    }

    const ConnectionBounds _bounds;
    SSL_CTX* const _tls;
    const RequestProcessor _process;
    int _epoll = -1;
    int _wake = -1;

    // The loop thread's own.
    std::unordered_map<int, std::unique_ptr<Connection>> _connections;
    std::unordered_map<std::string, size_t> _per_address;
    std::unordered_map<std::string, size_t> _busy_per_address;
    std::list<Connection*> _ready;
    Clock::time_point _last_report{};

    // Shared with adopting threads and workers, under the mutex.
    std::mutex _mutex;
    std::vector<int> _adopted;
    std::vector<Connection*> _returned;
    bool _stopping = false;
    std::function<void()> _quiet;
    Clock::time_point _last_quiet{};

    std::atomic<size_t> _busy_total{0};
    std::atomic<size_t> _waiting_for_worker{0};
    std::atomic<size_t> _open{0};
    std::atomic<size_t> _evicted{0};
    std::atomic<size_t> _refused{0};
    WorkerPool _workers;
    std::thread _thread;
};

ConnectionLoop::ConnectionLoop(const ConnectionBounds& bounds, SSL_CTX* tls, RequestProcessor process)
    : _impl(std::make_unique<Impl>(bounds, tls, std::move(process))) {}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::adopt(socket_t sock) { _impl->adopt(sock); }
void ConnectionLoop::stop() { _impl->stop(); }
void ConnectionLoop::on_quiet(std::function<void()> quiet) { _impl->on_quiet(std::move(quiet)); }
ConnectionFigures ConnectionLoop::figures() const { return _impl->figures(); }

}  // namespace halvane::server
