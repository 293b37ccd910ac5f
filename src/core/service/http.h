// One HTTP session for the whole client: a libcurl share handle that pools connections, DNS answers and TLS
// sessions across threads, and a small pool of easy handles so that any thread can send a request at any time.
// It knows nothing of the service; the request routine in `api` builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // upper case
    std::string url;
    HttpHeaders headers;
    long connect_timeout_seconds = 10;
    // No byte received or sent for this long ends the request.
    long read_timeout_seconds = 60;
    // The body is sent straight from this memory (never copied); it must stay valid during `perform`.
    std::optional<std::string_view> body;
    // Polled while the request runs (about once a second at least); true gives up the request.
    std::function<bool()> abort;
    // The most body bytes the answer may carry; 0 sets no bound. A longer answer is refused as soon as its
    // Content-Length says so, else when the bound is passed, without reading further.
    std::uint64_t max_body_bytes = 0;
    // Send it on a new connection. A request sent on a reused connection that dies before any answer can only
    // be given up (a request reaches the server once per `perform`); a new one cannot meet a closed idle one.
    bool fresh_connection = false;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // of the final answer, names as received
    std::string body;

    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// No answer was obtained: refused, reset, name resolution, TLS, time-out, unusable address, or a connection
// that closed before answering.
class HttpTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The answer was longer than the request's `max_body_bytes`; it was not read to its end.
class HttpAnswerTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpSession {
public:
    explicit HttpSession(std::string user_agent);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one request and waits for the whole answer; redirects are followed. The request reaches the server
    // once at most: libcurl's own resend on a reused connection that closed without answering is refused (the
    // caller's attempts decide about sending again). Safe from several threads at once. Throws
    // HttpTransportError when no answer arrived, HttpAnswerTooLarge for an answer past its bound.
    HttpResponse perform(const HttpRequest& request);

    const std::string& user_agent() const { return _user_agent; }

    struct Shared;

private:
    void* _acquire();
    void _release(void* easy);

    std::string _user_agent;
    std::unique_ptr<Shared> _shared;
    std::mutex _pool_mutex;
    std::vector<void*> _idle;
};

// Percent-encodes everything but the unreserved characters, for query values. Without `keep_dots` dots are
// encoded too, so that an id placed in a path can never read as "." or "..".
std::string url_escape(std::string_view text, bool keep_dots = true);
inline std::string path_segment(std::string_view id) { return url_escape(id, false); }

}  // namespace halvane
