// Clients that try to hold all of a server's connections from a few loopback addresses: each address opens a
// number of sockets that send nothing, trickle a request head in at one byte a second, or send a whole head
// and then trickle the body in at one byte a second, and every
// socket the server closes (or answers) is opened again at once. One thread drives them all; it stops when the
// object goes. Every loopback address (127.0.0.0/8) reaches this host, so one test can be several addresses.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

// Threads of a running process, from /proc/<pid>/status; -1 when it cannot be read.
inline long process_status_field(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

class ConnectionFlood {
public:
    enum class Kind { idle, dripping_head, dripping_body };

    ConnectionFlood(int port, const std::vector<std::string>& addresses, size_t per_address, Kind kind)
        : _port(port), _kind(kind) {
        for (const auto& address : addresses)
            for (size_t i = 0; i < per_address; ++i) _sockets.push_back({address});
        _thread = std::thread([this] { _run(); });
    }
    ~ConnectionFlood() {
        _stop = true;
        _thread.join();
        for (auto& socket : _sockets)
            if (socket.fd >= 0) ::close(socket.fd);
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Sockets open now that the server has neither answered nor closed.
    size_t held() const { return _held; }
    // Sockets the server closed or turned away, each opened again.
    size_t reopened() const { return _reopened; }
    // The most sockets held at once.
    size_t most_held() const { return _most_held; }

private:
    struct Socket {
        std::string address;
        int fd = -1;
        size_t sent = 0;
        std::chrono::steady_clock::time_point next_byte{};
    };

    void _open(Socket& socket) {
        socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, socket.address.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(_port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(socket.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
            if (socket.fd >= 0) ::close(socket.fd);
            socket.fd = -1;
            return;
        }
        socket.sent = 0;
        // Spread over the second, so the bytes do not all arrive at once.
        socket.next_byte = std::chrono::steady_clock::now() + std::chrono::milliseconds(_spread++ % 1000);
    }

    void _run() {
        const std::string head =
            _kind == Kind::dripping_body
                ? "POST /api/v1/auth/login HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
                  "Content-Length: 100000\r\n\r\n{\"email\":\""
                : "GET /api/v1/account HTTP/1.1\r\nHost: server\r\nX-Padding: ";
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        std::vector<pollfd> entries;
        while (!_stop && std::chrono::steady_clock::now() < until) {
            for (auto& socket : _sockets)
                if (socket.fd < 0) _open(socket);
            entries.clear();
            for (const auto& socket : _sockets) entries.push_back({socket.fd, POLLIN, 0});
            // Sockets are opened again on the next tick of 50 ms, not in a tight loop.
            const auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            ::poll(entries.data(), entries.size(), 50);
            std::this_thread::sleep_until(tick);
            const auto now = std::chrono::steady_clock::now();
            size_t held = 0;
            for (size_t i = 0; i < _sockets.size(); ++i) {
                Socket& socket = _sockets[i];
                if (socket.fd < 0) continue;
                if (entries[i].revents != 0) {
                    // An answer (503, 408) or a close: either way the server let go of this one.
                    ::close(socket.fd);
                    socket.fd = -1;
                    ++_reopened;
                    continue;
                }
                if (_kind == Kind::dripping_body && socket.sent == 0) {
                    // The whole head at once (once the connection is made), then the body byte by byte.
                    const ssize_t put = ::send(socket.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (put > 0) socket.sent = static_cast<size_t>(put);
                } else if (_kind != Kind::idle && now >= socket.next_byte) {
                    const char byte = socket.sent < head.size() ? head[socket.sent] : 'a';
                    if (::send(socket.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++socket.sent;
                    socket.next_byte += std::chrono::seconds(1);
                }
                ++held;
            }
            _held = held;
            if (held > _most_held) _most_held = held;
        }
    }

    const int _port;
    const Kind _kind;
    std::vector<Socket> _sockets;
    size_t _spread = 0;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _held{0};
    std::atomic<size_t> _reopened{0};
    std::atomic<size_t> _most_held{0};
    std::thread _thread;
};

}  // namespace halvane::testing
