// The harnesses that tests of every kind share for the peers they talk to: the reference server started for
// real as a child process on a loopback port, a scripted cpp-httplib proxy in front of it that can alter
// answers, and the probe that tells whether this session bus has a Secret Service.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/shell/config.h"
#include "platform/platform.h"
#include "support/primed_http_server.h"
#include "util/text.h"

namespace halvane::testing {

// The password of the accounts that tests create on the reference server.
inline const std::string ACCOUNT_PASSWORD = "correct horse battery";

namespace reference_server_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Whether the session bus has a Secret Service that answers: a read of an entry nobody wrote.
inline bool secret_service_available() {
    try {
        platform::credential_get(KEYRING_SERVICE, "halvane-test-probe");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The reference server, started for real; killed with its process group when the object goes.
class ServerProcess {
public:
    // `fixed_port` 0 lets the server pick a free port.
    ServerProcess(fs::path data, const std::vector<std::string>& extra = {}, int fixed_port = 0)
        : data(std::move(data)) {
        std::vector<std::string> arguments{"serve", "--data", this->data.string(), "--port",
                                           std::to_string(fixed_port)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        _child = std::make_unique<platform::ChildProcess>(program(), arguments);
        const auto line = _child->read_line();
        const std::string prefix = "listening on ";
        if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("the server did not start");
        origin = line->substr(prefix.size());
        port = std::stoi(origin.substr(origin.rfind(':') + 1));
    }
    ~ServerProcess() {
        _child->kill();
        _child->wait_for(10s);
    }

    static fs::path program() {
#ifdef HALVANE_SERVER_EXE
        return HALVANE_SERVER_EXE;
#else
        return {};
#endif
    }

    // Creates an account with `user add`, the password on standard input.
    void add_user(const std::string& email, const std::string& password = ACCOUNT_PASSWORD) const {
        platform::ChildProcess add(program(), {"user", "add", email, "--data", data.string()});
        add.write_input(password + "\n");
        add.close_input();
        const std::string output = add.read_rest();
        const auto code = add.wait_for(30s);
        if (code != 0) throw std::runtime_error("user add failed: " + output);
    }

    int pid() const { return _child->process_id(); }

    fs::path data;
    std::string origin;
    int port = 0;

private:
    std::unique_ptr<platform::ChildProcess> _child;
};

// A proxy in front of the server: every request is forwarded as it came; `alter` may change the answer.
// Every request is logged with the status it got.
class FaultProxy {
public:
    struct Seen {
        std::string method;
        std::string path;
        int status = 0;
    };
    using Alter = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit FaultProxy(int upstream_port) : _upstream_port(upstream_port) {
        const auto forward = [this](const httplib::Request& request, httplib::Response& response) {
            _forward(request, response);
        };
        const char* any = ".*";
        _server.Get(any, forward);
        _server.Post(any, forward);
        _server.Put(any, forward);
        _server.Patch(any, forward);
        _server.Delete(any, forward);
        port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        // This cpp-httplib has no readiness wait; a stop before the loop runs would be lost.
        while (!_server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FaultProxy() {
        _server.stop();
        _thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Replaces the alter, and returns once no request is still inside the one it replaces, so that what that
    // one refers to (a test's locals) may go.
    void set_alter(Alter alter) {
        std::unique_lock lock(_mutex);
        std::shared_ptr<const Alter> replaced = std::move(_alter);
        if (alter) _alter = std::make_shared<const Alter>(std::move(alter));
        // A request inside the replaced alter holds a copy of it.
        _alter_done.wait(lock, [&] { return !replaced || replaced.use_count() == 1; });
    }
    std::vector<Seen> seen() {
        std::lock_guard guard(_mutex);
        return _seen;
    }
    void clear() {
        std::lock_guard guard(_mutex);
        _seen.clear();
    }
    // Paths of the requests of one method whose path contains `part` and that the server accepted.
    std::vector<std::string> accepted(const std::string& method, const std::string& part) {
        std::vector<std::string> paths;
        for (const Seen& entry : seen())
            if (entry.method == method && entry.path.find(part) != std::string::npos && entry.status < 300)
                paths.push_back(entry.path);
        return paths;
    }

    int port = 0;

private:
    void _forward(const httplib::Request& request, httplib::Response& response) {
        httplib::Client client("127.0.0.1", _upstream_port);
        client.set_read_timeout(60, 0);
        httplib::Request upstream;
        upstream.method = request.method;
        upstream.path = request.target;
        for (const auto& [name, value] : request.headers) {
            const std::string folded = lower(name);
            if (folded == "host" || folded == "content-length" || folded.starts_with("remote-") ||
                folded.starts_with("local-"))
                continue;
            upstream.headers.emplace(name, value);
        }
        upstream.body = request.body;
        const httplib::Result result = client.send(upstream);
        if (!result) {
            response.status = 502;
            return;
        }
        response.status = result->status;
        response.body = result->body;
        for (const auto& [name, value] : result->headers) {
            const std::string folded = lower(name);
            if (folded == "content-length" || folded == "transfer-encoding" || folded == "connection") continue;
            response.headers.emplace(name, value);
        }
        std::shared_ptr<const Alter> alter;
        {
            std::lock_guard guard(_mutex);
            alter = _alter;
        }
        if (alter) (*alter)(request, response);
        {
            std::lock_guard guard(_mutex);
            _seen.push_back({request.method, request.path, response.status});
            alter.reset();
        }
        _alter_done.notify_all();
    }

    int _upstream_port;
    PrimedHttpServer _server;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _alter_done;
    std::shared_ptr<const Alter> _alter;
    std::vector<Seen> _seen;
};

}  // namespace reference_server_detail

using reference_server_detail::FaultProxy;
using reference_server_detail::secret_service_available;
using reference_server_detail::ServerProcess;

}  // namespace halvane::testing
