// A bare HTTP/1.1 server on 127.0.0.1 over plain sockets, for faults a library server cannot stage: an answer
// lost after its request arrived (the connection closed without a byte of answer, as a server or proxy that
// dies mid-request does), and answers far larger than they may be, streamed from a counter so that the bytes
// the client took before it stopped reading can be counted. Connections are kept alive between answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

struct RawRequest {
    std::string method;
    std::string path;  // without the query
    std::string body;
    int connection = 0;     // which accepted connection brought it (1, 2, …)
    int on_connection = 0;  // its place on that connection (1 for the first request)
};

struct RawAnswer {
    enum class Kind { answer, lose, stream };
    Kind kind = Kind::answer;
    std::string head;                // status line and headers, without the blank line that ends them
    std::string body;                // for `answer`
    std::uint64_t stream_bytes = 0;  // for `stream`: this many bytes of `fill` follow the head, then the close
    char fill = ' ';

    // A JSON answer with its Content-Length.
    static RawAnswer json(std::string body, int status = 200);
    // Close the connection once the request has arrived, answering nothing.
    static RawAnswer lost();
    // `head` (its own headers: a Content-Length or none, read until the close), then `bytes` of `fill`.
    static RawAnswer streamed(std::string head, std::uint64_t bytes, char fill);
};

class RawServer {
public:
    using Handler = std::function<RawAnswer(const RawRequest&)>;

    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string origin() const;
    std::vector<RawRequest> seen() const;
    // Requests of one method whose path starts with `prefix`.
    std::size_t count(const std::string& method, const std::string& prefix) const;
    // Bytes of streamed answers the client accepted from the socket (the kernel's buffers included).
    std::uint64_t streamed_bytes() const { return _streamed.load(); }

private:
    void _accept_loop();
    void _serve(int socket, int connection);

    Handler _handler;
    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<std::uint64_t> _streamed{0};
    mutable std::mutex _mutex;
    std::vector<RawRequest> _seen;
    std::vector<int> _open;
    std::vector<std::thread> _threads;
    std::thread _acceptor;
};

}  // namespace halvane::testing
