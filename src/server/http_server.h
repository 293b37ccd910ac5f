// The running HTTP(S) service: binds the address, registers every route on cpp-httplib's thread pool, runs
// the periodic maintenance beside it, and stops cleanly on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/service.h"

namespace httplib {
class Server;
}

namespace halvane::server {

class ConnectionLoop;
struct ConnectionFigures;

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

constexpr int DEFAULT_MAINTENANCE_SECONDS = 600;

class HttpServer {
public:
    // HTTPS when `tls` is given. Throws std::runtime_error when the certificate or key cannot be loaded.
    HttpServer(Service& service, const std::optional<TlsFiles>& tls, bool access_log = true);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to `host` and `port` (0 picks a free port) and returns the bound port. Throws std::runtime_error.
    int bind(const std::string& host, int port);
    // Serves until `stop`; blocks. Maintenance runs every `maintenance_seconds` on a thread of its own.
    void serve(int maintenance_seconds = DEFAULT_MAINTENANCE_SECONDS);
    // Safe from any thread; also before `serve` has started.
    void stop();
    // Waits until `serve` accepts connections (for in-process tests).
    void wait_until_ready();

    // Connections open and requests being handled now, and those refused or evicted since the start.
    ConnectionFigures connection_figures() const;

    bool https() const { return _https; }
    // "http://127.0.0.1:8080", with brackets around an IPv6 host.
    std::string url(const std::string& host, int port) const;

private:
    Service& _service;
    std::unique_ptr<httplib::Server> _server;
    ConnectionLoop* _connections = nullptr;  // owned by _server
    bool _https = false;
    int _listen_socket = -1;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _serving{false};
    std::atomic<bool> _finished{false};
};

}  // namespace halvane::server
