// The scripted server behind FaultServer: one cpp-httplib server on a thread of its own.
#include "fault_server.h"

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "support/primed_http_server.h"
#include "util/json_io.h"

namespace halvane::testing {

// Answers HTTP requests from scripts or handlers and keeps a record of what arrived. The
// constructor routes five HTTP methods to serve(), which runs on httplib's threads while the test
// thread calls script(), handle() and seen(), so one mutex guards the shared maps and lists.
// serve() records a request first, then looks for a reply in an exact script, then from the first
// matching handler, and falls back to a 404. A test has to set its replies before the client
// sends, since a request is answered from what is registered when it arrives.
struct FaultServer::Impl {
    PrimedHttpServer server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts;
    std::map<std::pair<std::string, std::string>, std::size_t> used;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> handlers;
    std::vector<Seen> seen;
    bool keep_bodies = true;

    void serve(const httplib::Request& request, httplib::Response& response) {
        Seen record;
        record.method = request.method;
        record.path = request.path;
        for (const auto& [key, value] : request.params) record.params.emplace(key, value);
        for (const auto& [key, value] : request.headers) record.headers.emplace(key, value);
        record.body = request.body;

        Reply reply;
        bool found = false;
        Handler handler;
        {
            std::lock_guard guard(mutex);
            // Recorded before a reply is chosen, so a request whose answer is dropped still
            // counts.
            seen.push_back(record);
            // Clears the stored copy alone: `record` keeps its body, so a handler can still read
            // it.
            if (!keep_bodies) seen.back().body.clear();
            const auto key = std::make_pair(request.method, request.path);
            if (auto script = scripts.find(key); script != scripts.end() && !script->second.empty()) {
                std::size_t& index = used[key];
                // With two replies the index runs 0, 1, 1 and so on: the minimum holds it at the
                // last one. The check for an empty list above keeps size() - 1 from wrapping
                // round.
                reply = script->second[std::min(index, script->second.size() - 1)];
                ++index;
                found = true;
            } else {
                for (const auto& [route, candidate] : handlers)
                    if (route.first == request.method && request.path.rfind(route.second, 0) == 0) {
                        // Copied under the lock and called after it is released, so a handler may
                        // itself call seen() or script(), which take the same non-recursive mutex.
                        handler = candidate;
                        break;
                    }
            }
        }
        if (!found && handler) {
            reply = handler(record);
            found = true;
        }
        if (!found) reply = Reply{404, detail_body("Not Found")};

        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (reply.drop) {
            // Announces 100 bytes more than the body holds (102 for "{}"); the provider then fails
            // at once, so the client is left with headers that promise a body which does not come.
            const std::size_t length = reply.body.size() + 100;
            response.set_content_provider(length, reply.content_type,
                                          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else {
            response.set_content(reply.body, reply.content_type);
        }
    }
};

std::string Seen::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

std::string Seen::param(const std::string& name) const {
    auto found = params.find(name);
    return found == params.end() ? "" : found->second;
}

FaultServer::FaultServer() : _impl(std::make_unique<Impl>()) {
    auto serve = [impl = _impl.get()](const httplib::Request& request, httplib::Response& response) {
        impl->serve(request, response);
    };
    _impl->server.Get(".*", serve);
    _impl->server.Post(".*", serve);
    _impl->server.Put(".*", serve);
    _impl->server.Patch(".*", serve);
    _impl->server.Delete(".*", serve);
    _impl->server.set_payload_max_length(512ULL << 20);
    _port = _impl->server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("fault server: cannot bind");
    _impl->thread = std::thread([impl = _impl.get()] { impl->server.listen_after_bind(); });
    while (!_impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FaultServer::~FaultServer() {
    // stop() ends the listen loop, which lets the join return. The constructor waits until the
    // server is running, so the stop cannot come before there is a loop to end.
    _impl->server.stop();
    if (_impl->thread.joinable()) _impl->thread.join();
}

std::string FaultServer::origin() const { return "http://127.0.0.1:" + std::to_string(_port); }

void FaultServer::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard guard(_impl->mutex);
    _impl->scripts[{method, path}] = std::move(replies);
    // A second script for the same route starts again at its first reply.
    _impl->used[{method, path}] = 0;
}

void FaultServer::handle(const std::string& method, const std::string& prefix, Handler handler) {
    std::lock_guard guard(_impl->mutex);
    _impl->handlers.push_back({{method, prefix}, std::move(handler)});
}

void FaultServer::keep_bodies(bool keep) {
    std::lock_guard guard(_impl->mutex);
    _impl->keep_bodies = keep;
}

std::vector<Seen> FaultServer::seen() const {
    std::lock_guard guard(_impl->mutex);
    return _impl->seen;
}

std::vector<Seen> FaultServer::seen(const std::string& method, const std::string& path) const {
    std::vector<Seen> out;
    // seen() takes the lock itself; holding it here as well would deadlock.
    for (const auto& record : seen())
        if (record.method == method && record.path == path) out.push_back(record);
    return out;
}

std::size_t FaultServer::count(const std::string& method, const std::string& path) const {
    return seen(method, path).size();
}

std::string detail_body(const std::string& detail) { return ordered_json{{"detail", detail}}.dump(); }

}  // namespace halvane::testing
