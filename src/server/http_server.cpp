// cpp-httplib set-up: limits, time-outs, JSON error pages, access log and maintenance.
#include "server/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "server/catalog.h"
#include "server/http_connections.h"
#include "server/memory.h"
#include "server/routes_common.h"
#include "util/log.h"

namespace halvane::server {

namespace {

// When the request being handled on this thread had its head read. cpp-httplib passes no per-request slot
// from the start of routing to the logger, but both run on the worker thread that handles the request.
thread_local std::optional<std::chrono::steady_clock::time_point> request_started;

// The route that took the request as its pattern, each captured id shown as "{id}", so that the label set
// stays as small as the route table; "other" when no route matched (unknown paths, refused requests).
std::string route_label(const httplib::Request& request) {
    if (request.matches.empty()) return "other";
    std::string label;
    size_t at = 0;
    for (size_t group = 1; group < request.matches.size(); ++group) {
        if (!request.matches[group].matched) continue;
        const auto position = static_cast<size_t>(request.matches.position(group));
        if (position < at || position > request.path.size()) return "other";
        label.append(request.path, at, position - at);
        label += "{id}";
        at = position + static_cast<size_t>(request.matches.length(group));
    }
    if (at < request.path.size()) label.append(request.path, at, std::string::npos);
    return label;
}

// A method from the request line, or "OTHER": the client's text must not grow the set of metric labels.
std::string_view method_label(const std::string& method) {
    for (const std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (method == known) return known;
    return "OTHER";
}

const char* status_detail(int status) {
    switch (status) {
        case 400:
            return "Bad request.";
        case 404:
            return "Not found.";
        case 405:
            return "Method not allowed.";
        case 413:
            return "The request body is larger than this server accepts.";
        case 414:
            return "The request address is too long.";
        default:
            return "The request could not be completed.";
    }
}

}  // namespace

HttpServer::HttpServer(Service& service, const std::optional<TlsFiles>& tls, bool access_log) : _service(service) {
    const ServerSettings& settings = service.settings;
    // Short time-outs and a deadline on every request: a client that sends nothing, or a byte now and then,
    // loses its connection instead of holding a thread; a kept-open connection serves a bounded number of
    // requests; connections beyond the bounds are turned away at once.
    ConnectionBounds bounds;
    bounds.max_connections = static_cast<size_t>(settings.max_connections);
    bounds.max_per_address = static_cast<size_t>(settings.max_connections_per_address);
    bounds.read_timeout = std::chrono::seconds(settings.read_timeout_seconds);
    bounds.write_timeout = std::chrono::seconds(std::max(settings.read_timeout_seconds, 30));
    bounds.idle_timeout = std::chrono::seconds(settings.idle_timeout_seconds);
    bounds.request_deadline = std::chrono::seconds(settings.request_deadline_seconds);
    if (tls) {
        auto secure = std::make_unique<BoundedServer<httplib::SSLServer>>(bounds, tls->certificate.c_str(),
                                                                          tls->private_key.c_str());
        if (!secure->is_valid())
            throw std::runtime_error("The TLS certificate " + tls->certificate.string() + " or key " +
                                     tls->private_key.string() + " could not be loaded.");
        secure->connections().on_quiet(release_free_memory);
        _connections = &secure->connections();
        _server = std::move(secure);
        _https = true;
    } else {
        auto plain = std::make_unique<BoundedServer<httplib::Server>>(bounds);
        plain->connections().on_quiet(release_free_memory);
        _connections = &plain->connections();
        _server = std::move(plain);
    }
    httplib::Server& server = *_server;
    // The largest body any route takes: a chunk of max_chunk_bytes or a catalogue part. Longer bodies are
    // refused with 413 before they are read.
    server.set_payload_max_length(std::max<size_t>(static_cast<size_t>(service.settings.max_chunk_bytes),
                                                   std::max(MAX_PART_BYTES, MAX_JSON_BODY_BYTES)));
    // Answers are written in pieces (headers, then body); with Nagle's algorithm the second piece waits for
    // the client's delayed acknowledgement, about 40 ms on every request of a kept-open connection.
    server.set_tcp_nodelay(true);
    // The options of the library's default, and a note of the listening socket for bind().
    server.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        _listen_socket = sock;
    });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_json(response, response.status, ordered_json::object({{"detail", status_detail(response.status)}}));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_started = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every answer is counted; the log line holds method, path and status only: query strings may hold file
    // names, and headers hold the token.
    server.set_logger([&service, access_log](const httplib::Request& request, const httplib::Response& response) {
        std::optional<std::chrono::nanoseconds> elapsed;
        if (request_started) elapsed = std::chrono::steady_clock::now() - *request_started;
        request_started.reset();
        service.metrics.count_request(method_label(request.method), route_label(request), response.status, elapsed);
        if (access_log)
            log::info("server", request.method + " " + request.path + " " + std::to_string(response.status));
    });
    register_account_routes(server, service);
    register_upload_routes(server, service);
    register_catalog_routes(server, service);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
    const int bound = port == 0 ? _server->bind_to_any_port(host) : (_server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("The server could not listen on " + host + " port " + std::to_string(port) + ".");
    // cpp-httplib listens with a backlog of 5: forty clients connecting at once overflow it and some of their
    // connections are lost. A second listen() on the socket only raises the backlog.
    if (_listen_socket >= 0) ::listen(_listen_socket, SOMAXCONN);
    return bound;
}

void HttpServer::serve(int maintenance_seconds) {
    std::thread maintenance([this, maintenance_seconds] {
        std::unique_lock lock(_mutex);
        while (!_stopping) {
            lock.unlock();
            try {
                run_maintenance(_service);
            } catch (const std::exception& error) {
                log::error("server", std::string("Maintenance failed: ") + error.what());
            }
            release_free_memory();
            lock.lock();
            _wake.wait_for(lock, std::chrono::seconds(maintenance_seconds), [this] { return _stopping.load(); });
        }
    });
    _serving = true;
    if (!_stopping) _server->listen_after_bind();
    _finished = true;
    {
        std::lock_guard guard(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    maintenance.join();
}

void HttpServer::stop() {
    {
        std::lock_guard guard(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    // A stop that arrives while serve() is about to listen would be lost by cpp-httplib; wait until the
    // listener runs, then stop it.
    while (_serving && !_finished && !_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _server->stop();
}

void HttpServer::wait_until_ready() {
    while (!_server->is_running() && !_finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ConnectionFigures HttpServer::connection_figures() const { return _connections->figures(); }

std::string HttpServer::url(const std::string& host, int port) const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(_https ? "https" : "http") + "://" + shown + ":" + std::to_string(port);
}

}  // namespace halvane::server
