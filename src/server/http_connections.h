// The life of client connections: one event loop waits on every connection that is idle or still sending its
// request head, decides which connections may stay when the server is full, and hands only connections with a
// whole request head to a small pool of workers, which run cpp-httplib's parser on a stream whose every wait is
// bounded by the request's deadline.
//
// Why here and not in cpp-httplib: the library gives every accepted connection a thread for its whole life,
// idle keep-alive time and a request trickling in included, so a few clients holding sockets hold all threads,
// and it has no hook on the accepted socket for a bound or a deadline. It does call one overridable member per
// accepted socket (`process_and_close_socket`) and offers its request parser to subclasses (`process_request`,
// which reads from any `Stream`). `BoundedServer` overrides that member to hand the socket to the loop, and runs
// the library's accept loop with a task queue that does nothing but that hand-over.
//
// The layer knows nothing of what the requests do: the server's storage may change beneath it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace halvane::server {

// A request (headers and body) must arrive within the deadline of its first byte, and an answer must leave
// within the deadline of its first byte, each extended by one second for every this many bytes moved, so a
// large chunk on a slow line still gets through while a client that sends a byte now and then does not.
constexpr std::int64_t MIN_TRANSFER_BYTES_PER_SECOND = 8192;
// Seconds a turned-away client is asked to wait.
constexpr int BUSY_RETRY_SECONDS = 5;
// The longest request head (request line and headers) read; a longer one is answered 431.
constexpr size_t MAX_REQUEST_HEAD_BYTES = 65536;

struct ConnectionBounds {
    size_t max_connections = 256;
    size_t max_per_address = 64;
    size_t keep_alive_requests = 1000;
    std::chrono::milliseconds read_timeout{15000};
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds idle_timeout{5000};
    std::chrono::milliseconds request_deadline{60000};
    // A connection still without a whole request head this long after it opened (or after the first byte of a
    // later request) is the first to be closed when the server is full.
    std::chrono::milliseconds head_grace{2000};
    // Requests being handled at once, in all and from one client address; the others wait, already read up to
    // their body, without holding a thread.
    size_t workers = 32;
    size_t workers_per_address = 8;
};

// What the loop reports, for logs and tests.
struct ConnectionFigures {
    size_t open = 0;     // connections counted against the bounds
    size_t busy = 0;     // requests being handled by a worker
    size_t evicted = 0;  // connections closed to make room, since the start
    size_t refused = 0;  // connections turned away with 503, since the start
};

// Reads one request from the stream and answers it (cpp-httplib's parser and routes).
using RequestProcessor = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;

// The event loop, its workers and every open connection. `tls` is the context of an HTTPS server, else null.
class ConnectionLoop {
public:
    ConnectionLoop(const ConnectionBounds& bounds, SSL_CTX* tls, RequestProcessor process);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Takes an accepted socket over; it is closed by the loop. Safe from any thread.
    void adopt(socket_t sock);
    // Closes every connection, waits for the requests being handled and ends the loop. Idempotent.
    void stop();
    // Called on a worker, outside every lock, when the last request of a burst has been answered (at most once
    // a second): the place to give memory back.
    void on_quiet(std::function<void()> quiet);
    ConnectionFigures figures() const;

    class Impl;

private:
    std::unique_ptr<Impl> _impl;
};

// The task queue cpp-httplib's accept loop hands each accepted socket to: it runs the hand-over at once, on the
// accepting thread, and stops the connection loop when the library stops listening.
class HandOverQueue final : public httplib::TaskQueue {
public:
    explicit HandOverQueue(std::function<void()> on_shutdown) : _on_shutdown(std::move(on_shutdown)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { _on_shutdown(); }

private:
    std::function<void()> _on_shutdown;
};

// httplib::Server or httplib::SSLServer with the connection handling above.
template <class Base>
class BoundedServer final : public Base {
public:
    template <class... Args>
    explicit BoundedServer(const ConnectionBounds& bounds, Args&&... args) : Base(std::forward<Args>(args)...) {
        _parse_first_request();
        SSL_CTX* tls = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
        _loop = std::make_unique<ConnectionLoop>(
            bounds, tls, [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
                return this->process_request(stream, close_connection, connection_closed, nullptr);
            });
        this->new_task_queue = [this] { return new HandOverQueue([this] { _loop->stop(); }); };
    }
    ~BoundedServer() override { _loop->stop(); }

    ConnectionLoop& connections() { return *_loop; }

private:
    // cpp-httplib builds lookup tables when it parses its first request, behind a one-time guard that its
    // compiled library tests inline, where ThreadSanitizer cannot see it; a table first built on one worker
    // and read on another then looks like a race. One request parsed here, before any route exists and before
    // the connection loop starts its workers, builds them on this thread first.
    void _parse_first_request() {
        httplib::detail::BufferStream stream;
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        stream.write(request.data(), request.size());
        bool closed = false;
        this->process_request(stream, true, closed, nullptr);
    }

    bool process_and_close_socket(socket_t sock) override {
        _loop->adopt(sock);
        return true;
    }

    std::unique_ptr<ConnectionLoop> _loop;
};

}  // namespace halvane::server
