// The life of one client connection: whether it may open at all (a bound in all and per client address),
// the socket reads and writes with their time-outs, a deadline on every request and answer, and the kept-open
// loop that hands each request to cpp-httplib's parser.
//
// Why here and not in cpp-httplib: the library accepts every connection and runs it on a worker until the
// client lets go, and it has no hook on the accepted socket, so neither a bound on connections nor a deadline
// on a request that trickles in byte by byte can be set from outside. It does call one overridable member per
// accepted socket (`process_and_close_socket`) and offers its request parser to subclasses
// (`process_request`, which reads from any `Stream`). `BoundedServer` overrides that member: it counts the
// connection, does the TLS handshake itself when serving HTTPS, and passes the parser a stream of its own whose
// every wait is bounded by the request's deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace halvane::server {

// A request (headers and body) must arrive within the deadline of its first byte, and an answer must leave
// within the deadline of its first byte, each extended by one second for every this many bytes moved, so a
// large chunk on a slow line still gets through while a client that sends a byte now and then does not.
constexpr std::int64_t MIN_TRANSFER_BYTES_PER_SECOND = 8192;
// Threads beyond the connection bound, so that connections over it are turned away at once.
constexpr size_t REFUSING_THREADS = 8;
// Seconds a turned-away client is asked to wait.
constexpr int BUSY_RETRY_SECONDS = 5;

struct ConnectionBounds {
    size_t max_connections = 256;
    size_t max_per_address = 64;
    size_t keep_alive_requests = 1000;
    std::chrono::milliseconds read_timeout{15000};
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds idle_timeout{5000};
    std::chrono::milliseconds request_deadline{60000};
};

// The connections open at once, in all and per client address.
class ConnectionCounter {
public:
    enum class Admission { admitted, over_total, over_address };

    explicit ConnectionCounter(const ConnectionBounds& bounds) : _bounds(bounds) {}
    Admission admit(const std::string& address);
    void release(const std::string& address);

private:
    const ConnectionBounds& _bounds;
    std::mutex _mutex;
    size_t _open = 0;
    std::map<std::string, size_t> _per_address;
    size_t _refused = 0;
    std::chrono::steady_clock::time_point _last_report{};
};

using RequestProcessor = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;

// Serves one accepted socket to its end and closes it. `tls` is the context of an HTTPS server, else null.
// `stopping` tells when the server stops, so kept-open connections end without waiting for their time-out.
bool serve_connection(socket_t sock, SSL_CTX* tls, ConnectionCounter& counter, const ConnectionBounds& bounds,
                      const std::function<bool()>& stopping, const RequestProcessor& process);

// httplib::Server or httplib::SSLServer with the connection handling above.
template <class Base>
class BoundedServer final : public Base {
public:
    template <class... Args>
    explicit BoundedServer(const ConnectionBounds& bounds, Args&&... args)
        : Base(std::forward<Args>(args)...), _bounds(bounds), _counter(_bounds) {
        _parse_first_request();
    }

private:
    // cpp-httplib builds lookup tables when it parses its first request, behind a one-time guard that its
    // compiled library tests inline, where ThreadSanitizer cannot see it; a table first built on one worker
    // and read on another then looks like a race. One request parsed here, before any route exists and on the
    // thread that later starts the workers, builds them first.
    void _parse_first_request() {
        httplib::detail::BufferStream stream;
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        stream.write(request.data(), request.size());
        bool closed = false;
        this->process_request(stream, true, closed, nullptr);
    }

    bool process_and_close_socket(socket_t sock) override {
        SSL_CTX* tls = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
        return serve_connection(
            sock, tls, _counter, _bounds, [this] { return this->svr_sock_ == INVALID_SOCKET; },
            [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
                return this->process_request(stream, close_connection, connection_closed, nullptr);
            });
    }

    const ConnectionBounds _bounds;
    ConnectionCounter _counter;
};

}  // namespace halvane::server
