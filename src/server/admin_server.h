// The operators' listener: "/healthz" for a load balancer and "/metrics" for Prometheus, on an address of the
// operator's choosing and never on the public one, so clients and the internet see neither.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/http_server.h"
#include "server/metrics.h"
#include "server/service.h"

namespace httplib {
class Server;
}

namespace halvane::server {

// Why the server cannot take work, or nullopt when it can: the database answers a query and a file can be
// created and written in the chunk folder, whose disk has room.
std::optional<std::string> health_problem(Service& service);

// The figures of the metrics read now: stored bytes, accounts and open sessions from the database, and the
// public listener's connections.
MetricGauges read_gauges(Service& service, const HttpServer& public_server);

// "host:port", or "[ipv6]:port", as --admin-listen takes it. Throws ValueError.
std::pair<std::string, int> parse_listen_address(const std::string& text);

class AdminServer {
public:
    AdminServer(Service& service, const HttpServer& public_server);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Binds to `host` and `port` (0 picks a free port) and returns the bound port. Throws std::runtime_error.
    int bind(const std::string& host, int port);
    // Serves until `stop`; blocks.
    void serve();
    // Safe from any thread, also before `serve` has started.
    void stop();

private:
    std::unique_ptr<httplib::Server> _server;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _serving{false};
    std::atomic<bool> _finished{false};
};

}  // namespace halvane::server
