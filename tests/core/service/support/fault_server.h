// A scripted HTTP server on 127.0.0.1 for the service client's tests: each (method, path) answers from a list
// of replies (the last one repeats) or from a handler, every request is recorded, and a reply can drop the
// connection after its headers to lose an answer on the way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvane::testing {

struct Reply {
    Reply(int status = 200, std::string body = "{}", std::string content_type = "application/json",
          std::vector<std::pair<std::string, std::string>> headers = {}, bool drop = false)
        : status(status),
          body(std::move(body)),
          content_type(std::move(content_type)),
          headers(std::move(headers)),
          drop(drop) {}

    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;  // send the headers, then close the connection instead of the body
};

struct Seen {
    std::string method;
    std::string path;                                 // decoded, without the query
    std::multimap<std::string, std::string> params;   // the decoded query
    std::multimap<std::string, std::string> headers;  // names as httplib keeps them (compared case-insensitively)
    std::string body;

    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

class FaultServer {
public:
    using Handler = std::function<Reply(const Seen&)>;

    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string origin() const;
    int port() const { return _port; }

    // Replies for one method and exact path, used in order; the last one repeats.
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
    // A handler for one method and every path that starts with `prefix`; scripts of exact paths win.
    void handle(const std::string& method, const std::string& prefix, Handler handler);

    // Whether recorded requests keep their bodies (on by default); off for tests that send many megabytes.
    void keep_bodies(bool keep);

    std::vector<Seen> seen() const;
    std::vector<Seen> seen(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

// {"detail": text}.
std::string detail_body(const std::string& detail);

}  // namespace halvane::testing
