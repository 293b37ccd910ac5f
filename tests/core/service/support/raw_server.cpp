// The sockets behind RawServer: one thread accepts, one thread per connection reads requests (headers and a
// Content-Length body) and writes what the handler decides.
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace halvane::testing {
namespace {

// Accepts plain TCP connections and speaks HTTP over them by hand. The constructor binds and
// starts _accept_loop(), which starts one _serve() thread per connection; _serve() cuts requests
// out of the byte stream, records them, calls the handler and then writes, drops or streams the
// answer. _mutex guards _seen and _open, which those threads share with the test thread, while the
// stop flag and the streamed count are atomic. Shutdown needs a fixed order: stop accepting, wake
// blocked reads, then join.
bool send_all(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace

RawAnswer RawAnswer::json(std::string body, int status) {
    RawAnswer answer;
    // The size is read before the body is moved from. The blank line after the head is added in
    // _serve().
    answer.head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
    answer.body = std::move(body);
    return answer;
}

RawAnswer RawAnswer::lost() {
    RawAnswer answer;
    answer.kind = Kind::lose;
    return answer;
}

RawAnswer RawAnswer::streamed(std::string head, std::uint64_t bytes, char fill) {
    RawAnswer answer;
    answer.kind = Kind::stream;
    answer.head = std::move(head);
    answer.stream_bytes = bytes;
    answer.fill = fill;
    return answer;
}

RawServer::RawServer(Handler handler) : _handler(std::move(handler)) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::runtime_error("raw server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0, left by the zeroed address, lets the kernel choose a free port; getsockname() then
    // reads the choice back into `address`.
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_listener, 64) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server: cannot listen");
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { _accept_loop(); });
}

RawServer::~RawServer() {
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    // After this join no thread is added to _threads, so it can be walked below without the lock.
    _acceptor.join();
    {
        std::lock_guard guard(_mutex);
        for (int socket : _open) ::shutdown(socket, SHUT_RDWR);
    }
    // Joined outside the lock, because a connection thread takes _mutex to close its socket.
    for (auto& thread : _threads) thread.join();
    ::close(_listener);
}

std::string RawServer::origin() const { return "http://127.0.0.1:" + std::to_string(_port); }

std::vector<RawRequest> RawServer::seen() const {
    std::lock_guard guard(_mutex);
    return _seen;
}

std::size_t RawServer::count(const std::string& method, const std::string& prefix) const {
    std::size_t found = 0;
    for (const RawRequest& request : seen())
        if (request.method == method && request.path.rfind(prefix, 0) == 0) ++found;
    return found;
}

void RawServer::_accept_loop() {
    int connections = 0;
    while (!_stopping) {
        pollfd waiting{_listener, POLLIN, 0};
        // The limit of 200 ms lets the loop look at _stopping even when no client connects.
        if (::poll(&waiting, 1, 200) <= 0) continue;
        const int socket = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::lock_guard guard(_mutex);
        if (_stopping) {
            ::close(socket);
            break;
        }
        _open.push_back(socket);
        const int connection = ++connections;
        _threads.emplace_back([this, socket, connection] { _serve(socket, connection); });
    }
}

void RawServer::_serve(int socket, int connection) {
    // Holds bytes received beyond the current request, which begin the next one on this
    // connection.
    std::string buffer;
    char block[65536];
    int requests = 0;
    const auto close_socket = [&] {
        std::lock_guard guard(_mutex);
        // Taken off the list before the close and under the same lock, so the destructor cannot
        // shut down a descriptor number that has been given out again.
        _open.erase(std::remove(_open.begin(), _open.end(), socket), _open.end());
        ::close(socket);
    };
    while (!_stopping) {
        std::size_t end = buffer.find("\r\n\r\n");
        while (end == std::string::npos) {
            const ssize_t got = ::recv(socket, block, sizeof block, 0);
            if (got <= 0) return close_socket();
            buffer.append(block, static_cast<std::size_t>(got));
            end = buffer.find("\r\n\r\n");
        }
        RawRequest request;
        request.connection = connection;
        request.on_connection = ++requests;
        const std::string head = buffer.substr(0, end);
        const std::size_t first_space = head.find(' ');
        const std::size_t second_space = head.find(' ', first_space + 1);
        request.method = head.substr(0, first_space);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1"; the next
        // line cuts it to "/a".
        request.path = head.substr(first_space + 1, second_space - first_space - 1);
        request.path = request.path.substr(0, request.path.find('?'));
        std::size_t body_size = 0;
        // `at` is the line break before a header, so the request line is skipped. For the last
        // header the inner find() gives npos and substr() stops at the end of the head.
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0)
                body_size = std::stoull(line.substr(15));
        }
        buffer.erase(0, end + 4);
        while (buffer.size() < body_size) {
            const ssize_t got = ::recv(socket, block, sizeof block, 0);
            if (got <= 0) return close_socket();
            buffer.append(block, static_cast<std::size_t>(got));
        }
        request.body = buffer.substr(0, body_size);
        buffer.erase(0, body_size);
        {
            std::lock_guard guard(_mutex);
            // Recorded before the handler runs, so a lost answer still leaves its request in
            // seen().
            _seen.push_back(request);
        }
        // Called without the lock; handlers for several connections can run at the same time.
        const RawAnswer answer = _handler(request);
        if (answer.kind == RawAnswer::Kind::lose) return close_socket();
        const std::string head_text = answer.head + "\r\n\r\n";
        if (answer.kind == RawAnswer::Kind::answer) {
            if (!send_all(socket, head_text.data(), head_text.size()) ||
                !send_all(socket, answer.body.data(), answer.body.size()))
                return close_socket();
            continue;
        }
        if (!send_all(socket, head_text.data(), head_text.size())) return close_socket();
        const std::string filler(sizeof block, answer.fill);
        for (std::uint64_t left = answer.stream_bytes; left > 0 && !_stopping;) {
            // 150000 bytes go out as 65536, 65536 and 18928 when each send() takes its whole
            // piece.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
            const ssize_t sent = ::send(socket, filler.data(), piece, MSG_NOSIGNAL);
            if (sent <= 0) break;
            _streamed += static_cast<std::uint64_t>(sent);
            left -= static_cast<std::uint64_t>(sent);
        }
        return close_socket();
    }
    close_socket();
}

}  // namespace halvane::testing
