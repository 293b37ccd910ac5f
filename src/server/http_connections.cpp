// Connection bounds, the bounded socket stream and the kept-open loop (see the header for why).
#include "server/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "util/log.h"

namespace halvane::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// The stream that cpp-httplib's parser reads requests from and writes answers to. The socket is non-blocking;
// every wait is a poll bounded by the read or write time-out and by the current deadline. The deadline runs
// from the first byte in one direction: a request's arrival, then its answer's departure.
class ClientStream final : public httplib::Stream {
public:
    ClientStream(int fd, SSL* ssl, const ConnectionBounds& bounds) : _fd(fd), _ssl(ssl), _bounds(bounds) {}

    bool is_readable() const override {
        if (_failed) return false;
        if (_begin < _end || (_ssl && SSL_pending(_ssl) > 0)) return true;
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
        if (_begin == _end) {
            // Large reads (bodies) go straight to the caller; the parser's byte-wise header reads use the buffer.
            if (size >= _buffer.size()) return _receive(ptr, size);
            const ssize_t got = _receive(_buffer.data(), _buffer.size());
            if (got <= 0) return got;
            _begin = 0;
            _end = static_cast<size_t>(got);
        }
        const size_t taken = std::min(size, _end - _begin);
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

    // Waits for the first byte of the next request: false when the connection stays idle for the idle
    // time-out, or the server stops meanwhile.
    bool wait_for_request(const std::function<bool()>& stopping) {
        if (_failed) return false;
        if (_begin < _end || (_ssl && SSL_pending(_ssl) > 0)) return true;
        const auto until = Clock::now() + _bounds.idle_timeout;
        while (!stopping()) {
            // Short slices, so a stopping server does not wait for every idle connection's time-out.
            const auto slice = std::min(until, Clock::now() + milliseconds(200));
            if (wait_ready(_fd, POLLIN, slice)) return true;
            if (Clock::now() >= until) return false;
        }
        return false;
    }

    void begin_request() {
        _direction = Direction::receiving;
        _started = Clock::now();
        _bytes = 0;
        _answered = false;
    }
    bool failed() const { return _failed; }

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
            if (!wait_ready(_fd, want, std::min(Clock::now() + _bounds.write_timeout, _deadline()))) return _fail();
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
            if (!wait_ready(_fd, want, std::min(Clock::now() + _bounds.read_timeout, deadline))) {
                if (Clock::now() >= deadline && !_answered) _answer_late_request();
                return _fail();
            }
        }
    }

    // A request that did not arrive within its deadline gets 408 before the connection is closed (the parser
    // only sees the read fail, and its own answer can no longer be written).
    void _answer_late_request() {
        _answered = true;
        const std::string text = http_answer(408, "Request Timeout",
                                             "The request took too long to arrive and was not read to its end; "
                                             "the connection is closed.",
                                             0);
        _direction = Direction::sending;
        _started = Clock::now();
        _bytes = 0;
        write(text.data(), text.size());
    }

    const int _fd;
    SSL* const _ssl;
    const ConnectionBounds& _bounds;
    std::array<char, 16384> _buffer{};
    size_t _begin = 0;
    size_t _end = 0;
    Direction _direction = Direction::receiving;
    Clock::time_point _started = Clock::now();
    std::int64_t _bytes = 0;
    bool _answered = false;
    bool _failed = false;
};

// The TLS handshake, bounded like a request: a client that trickles its hello in does not hold the thread.
bool tls_accept(SSL* ssl, int fd, const ConnectionBounds& bounds) {
    const auto deadline = Clock::now() + bounds.request_deadline;
    for (;;) {
        ERR_clear_error();
        const int done = SSL_accept(ssl);
        if (done == 1) return true;
        const int error = SSL_get_error(ssl, done);
        short want = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE)
            want = POLLOUT;
        else if (error != SSL_ERROR_WANT_READ)
            return false;
        if (!wait_ready(fd, want, std::min(Clock::now() + bounds.read_timeout, deadline))) return false;
    }
}

// Turns away a connection over a bound with 503 and Retry-After, as cheaply as possible: one non-blocking
// write, then whatever of the request has already arrived is read, so that the close does not reset the
// connection before the client has read the answer.
void refuse(int fd, ConnectionCounter::Admission admission) {
    const std::string text =
        http_answer(503, "Service Unavailable",
                    admission == ConnectionCounter::Admission::over_address
                        ? "Too many connections from your address are open at this server; try again shortly."
                        : "This server has too many connections open; try again shortly.",
                    BUSY_RETRY_SECONDS);
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
    ::shutdown(fd, SHUT_WR);
    std::array<char, 4096> drain{};
    for (int i = 0; i < 16 && ::recv(fd, drain.data(), drain.size(), MSG_DONTWAIT) > 0; ++i) {
    }
}

struct SocketCloser {
    int fd;
    ~SocketCloser() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

ConnectionCounter::Admission ConnectionCounter::admit(const std::string& address) {
    std::lock_guard guard(_mutex);
    size_t& mine = _per_address[address];
    Admission admission = Admission::admitted;
    if (_open >= _bounds.max_connections)
        admission = Admission::over_total;
    else if (mine >= _bounds.max_per_address)
        admission = Admission::over_address;
    if (admission == Admission::admitted) {
        ++_open;
        ++mine;
        return admission;
    }
    if (mine == 0) _per_address.erase(address);
    // One line now and then, not one per refused connection: a flood must not flood the log too.
    ++_refused;
    const auto now = Clock::now();
    if (now - _last_report >= std::chrono::seconds(10)) {
        log::warning("server",
                     "Turned away " + std::to_string(_refused) + " connections over the bounds (the latest " +
                         (admission == Admission::over_address ? "from " + address + ", over the bound per address"
                                                               : "over the bound in all") +
                         ").");
        _refused = 0;
        _last_report = now;
    }
    return admission;
}

void ConnectionCounter::release(const std::string& address) {
    std::lock_guard guard(_mutex);
    --_open;
    const auto found = _per_address.find(address);
    if (found != _per_address.end() && --found->second == 0) _per_address.erase(found);
}

bool serve_connection(socket_t sock, SSL_CTX* tls, ConnectionCounter& counter, const ConnectionBounds& bounds,
                      const std::function<bool()>& stopping, const RequestProcessor& process) {
    const SocketCloser closer{sock};
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    const std::string address = address_key(sock);
    const auto admission = counter.admit(address);
    if (admission != ConnectionCounter::Admission::admitted) {
        // Over HTTPS a plain answer would be noise to the client, and a handshake is too dear for a refusal.
        if (!tls) refuse(sock, admission);
        return false;
    }
    struct Release {
        ConnectionCounter& counter;
        const std::string& address;
        ~Release() { counter.release(address); }
    } const release{counter, address};

    std::unique_ptr<SSL, SslFree> ssl;
    if (tls) {
        ssl.reset(SSL_new(tls));
        if (!ssl || SSL_set_fd(ssl.get(), sock) != 1 || !tls_accept(ssl.get(), sock, bounds)) return false;
    }
    ClientStream stream(sock, ssl.get(), bounds);
    bool served = true;
    for (size_t left = bounds.keep_alive_requests; left > 0; --left) {
        if (!stream.wait_for_request(stopping)) break;
        stream.begin_request();
        bool connection_closed = false;
        served = process(stream, left == 1 || stopping(), connection_closed);
        if (!served || connection_closed || stream.failed()) break;
    }
    if (ssl && !stream.failed()) SSL_shutdown(ssl.get());
    return served;
}

}  // namespace halvane::server
