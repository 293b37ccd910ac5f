// The health check, the metrics page and their listener.
#include "server/admin_server.h"

#include <httplib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "server/http_connections.h"
#include "server/store.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane::server {

namespace {

// Two threads: a probe and a scrape at once, and nothing the public service would miss.
constexpr size_t ADMIN_THREADS = 2;

// Creates, writes, syncs and removes a small file in `folder`; the failure as a sentence, or nullopt.
std::optional<std::string> write_problem(const std::filesystem::path& folder) {
    // mkstemp overwrites the six X's in place, so the path lives in a mutable string, which
    // afterwards holds the real name that unlink needs.
    std::string name = (folder / ".health-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return "No file can be created in the chunk folder " + folder.string() + ": " + std::strerror(errno) + ".";
    const char probe = '1';
    std::optional<std::string> problem;
    // The fsync runs only after the byte was written, and brings out disk errors that a buffered
    // write alone would not report. The message is built before close and unlink, since either may
    // change errno.
    if (::write(fd, &probe, 1) != 1 || ::fsync(fd) != 0)
        problem = "No file can be written in the chunk folder " + folder.string() + ": " + std::strerror(errno) + ".";
    ::close(fd);
    ::unlink(name.c_str());
    return problem;
}

}  // namespace

// Checks run from the database to the chunk folder to its free space, and the first failure is the
// one reported. Each call does a real write and sync, so its cost grows with how often "/healthz"
// is probed.
std::optional<std::string> health_problem(Service& service) {
    try {
        Reader reader(service.db);
        auto query = reader.prepare("SELECT 1");
        if (!query.step() || query.integer(0) != 1) return std::string("The database gave a wrong answer.");
    } catch (const std::exception& error) {
        return std::string("The database does not answer: ") + error.what();
    }
    const std::filesystem::path chunks = service.files.data_dir() / "chunks";
    if (auto problem = write_problem(chunks)) return problem;
    struct statvfs disk {};
    if (::statvfs(chunks.c_str(), &disk) == 0) {
        // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize:
        // 1,000,000 blocks of 4,096 bytes give 4,096,000,000 bytes. The cast comes before the
        // multiplication so that it is done in 64 bits.
        const auto free_bytes = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
        if (free_bytes < MIN_FREE_START_BYTES)
            return "The data disk of " + chunks.string() + " has only " + group_thousands(free_bytes) + " bytes free.";
    }
    return std::nullopt;
}

MetricGauges read_gauges(Service& service, const HttpServer& public_server) {
    MetricGauges gauges;
    {
        Reader reader(service.db);
        // One statement fetches all three figures, so they describe the same state of the
        // database. SUM over no rows is NULL, which COALESCE turns into 0.
        auto query = reader.prepare(
            "SELECT COALESCE((SELECT SUM(used_bytes) FROM user_usage), 0), (SELECT COUNT(*) FROM users), "
            "(SELECT COUNT(*) FROM sessions WHERE status = 'uploading')");
        if (query.step()) {
            gauges.stored_bytes = query.integer(0);
            gauges.accounts = query.integer(1);
            gauges.sessions_open = query.integer(2);
        }
    }
    const ConnectionFigures connections = public_server.connection_figures();
    gauges.connections_open = static_cast<std::int64_t>(connections.open);
    gauges.connections_busy = static_cast<std::int64_t>(connections.busy);
    gauges.connections_refused = static_cast<std::int64_t>(connections.refused);
    gauges.connections_evicted = static_cast<std::int64_t>(connections.evicted);
    return gauges;
}

std::pair<std::string, int> parse_listen_address(const std::string& text) {
    const std::string usage =
        "The admin address \"" + text + "\" must be host:port, such as 127.0.0.1:9470 or [::1]:9470.";
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:9470" gives "[::1]" and
    // "9470", and the brackets are then stripped to "::1". Without brackets "::1:9470" would leave
    // a host with colons in it, which is refused as ambiguous.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ValueError(usage);
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') throw ValueError(usage);
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw ValueError(usage);
    }
    const auto port = parse_whole_number(text.substr(colon + 1));
    // Port 0 is accepted because bind() takes it as a request for any free port.
    if (!port || *port < 0 || *port > 65535) throw ValueError(usage);
    return {host, static_cast<int>(*port)};
}

// Only sets limits and registers handlers; nothing listens until bind() and serve(). The handlers
// keep references to both arguments, so these must outlive the server.
AdminServer::AdminServer(Service& service, const HttpServer& public_server)
    : _server(std::make_unique<httplib::Server>()) {
    httplib::Server& server = *_server;
    // httplib calls this factory when it starts listening and takes ownership of the returned
    // pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(ADMIN_THREADS); };
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    server.set_payload_max_length(1024);
    server.Get("/healthz", [&service](const httplib::Request&, httplib::Response& response) {
        const auto problem = health_problem(service);
        response.status = problem ? 503 : 200;
        response.set_content(problem ? *problem + "\n" : std::string("ok\n"), "text/plain; charset=utf-8");
    });
    server.Get("/metrics", [&service, &public_server](const httplib::Request&, httplib::Response& response) {
        // A failed database read becomes a 503 with the reason as plain text, so a scraper does
        // not take it for metrics.
        try {
            response.set_content(service.metrics.exposition(read_gauges(service, public_server)),
                                 "text/plain; version=0.0.4; charset=utf-8");
        } catch (const std::exception& error) {
            response.status = 503;
            response.set_content(std::string("The metrics could not be read: ") + error.what() + "\n",
                                 "text/plain; charset=utf-8");
        }
    });
}

// stop() does not wait for serve() to return, so a thread running serve() must be joined before
// the object is destroyed.
AdminServer::~AdminServer() { stop(); }

int AdminServer::bind(const std::string& host, int port) {
    // Both httplib calls are brought to one result, the bound port or -1, so a single check covers
    // them. This must succeed before serve(), which listens on the socket bound here.
    const int bound = port == 0 ? _server->bind_to_any_port(host) : (_server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("The admin listener could not listen on " + host + " port " + std::to_string(port) +
                                 ".");
    return bound;
}

void AdminServer::serve() {
    // _serving is set before _stopping is read, while stop() does the reverse. Whichever way the
    // two interleave, either this call sees the stop and skips listening, or stop() sees it
    // serving and waits. _finished ends that wait when the listener was skipped or has already
    // returned.
    _serving = true;
    if (!_stopping) _server->listen_after_bind();
    _finished = true;
}

void AdminServer::stop() {
    _stopping = true;
    // cpp-httplib ignores a stop that comes before its listener runs: wait for it when serve() has begun.
    while (_serving && !_finished && !_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _server->stop();
}

}  // namespace halvane::server
