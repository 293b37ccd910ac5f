// The server process against clients that hold connections: a bound on the connections open at once from one
// address and in all, answered 503 with Retry-After, and a deadline on every request that cuts off a client
// sending a byte just inside each read time-out. Every loopback address (127.0.0.0/8) reaches this host, so a
// test can be several client addresses at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/connection_flood.h"
#include "support/reference_server.h"
#include "support/test_support.h"
#include "util/json_io.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;  // 0: the connection ended (or stayed silent) before a whole answer
    std::string head;
    std::string body;
};

// One raw connection to the server from a chosen loopback address.
class RawClient {
public:
    // `receive_buffer` above 0 makes the client's socket buffer that small, so the server's writes fill it.
    RawClient(int port, const std::string& from, int receive_buffer = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("cannot connect from " + from);
    }
    ~RawClient() { ::close(_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(const std::string& text) {
        return ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Whether the server sent something or closed within `timeout`.
    bool readable_within(std::chrono::milliseconds timeout) {
        if (!_pending.empty()) return true;
        pollfd entry{_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }

    // Reads one answer (headers and a Content-Length body).
    Answer read_answer(std::chrono::milliseconds timeout = 10s) {
        const auto until = Clock::now() + timeout;
        Answer answer;
        size_t end = std::string::npos;
        while ((end = _pending.find("\r\n\r\n")) == std::string::npos)
            if (!_receive(until)) return answer;
        answer.head = _pending.substr(0, end + 2);
        _pending.erase(0, end + 4);
        size_t length = 0;
        const auto field = lower(answer.head).find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 17));
        while (_pending.size() < length)
            if (!_receive(until)) return answer;
        answer.body = _pending.substr(0, length);
        _pending.erase(0, length);
        answer.status = std::stoi(answer.head.substr(9, 3));
        return answer;
    }

    Answer exchange(const std::string& request) {
        if (!send(request)) return {};
        return read_answer();
    }

private:
    bool _receive(Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        _pending.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int _fd = -1;
    std::string _pending;
};

const std::string ACCOUNT_GET = "GET /api/v1/account HTTP/1.1\r\nHost: server\r\n\r\n";

std::string header_of(const Answer& answer, const std::string& name) {
    const std::string folded = lower(answer.head);
    const auto at = folded.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return {};
    const auto start = answer.head.find_first_not_of(' ', at + name.size() + 3);
    return answer.head.substr(start, answer.head.find("\r\n", start) - start);
}

// Signs in from `from` and reads the account with the token: a whole client served.
void expect_served(int port, const std::string& from) {
    const std::string body =
        ordered_json{{"email", "alice@example.com"}, {"password", ACCOUNT_PASSWORD}, {"device_name", "PC"}}.dump();
    RawClient client(port, from);
    const Answer signed_in = client.exchange(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(signed_in.status, 200) << from << ": " << signed_in.head << signed_in.body;
    const std::string token = parse_json(signed_in.body).value().at("access_token").get<std::string>();
    const Answer account =
        client.exchange("GET /api/v1/account HTTP/1.1\r\nHost: server\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(account.status, 200) << from << ": " << account.head;
}

// Connections that have been served once and now stay open, idle, counted by the server.
std::vector<std::unique_ptr<RawClient>> hold(int port, const std::vector<std::string>& addresses) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (const auto& address : addresses) {
        held.push_back(std::make_unique<RawClient>(port, address));
        const Answer answer = held.back()->exchange(ACCOUNT_GET);
        EXPECT_EQ(answer.status, 401) << address << ": " << answer.head;
    }
    return held;
}

void expect_turned_away(const Answer& answer) {
    EXPECT_EQ(answer.status, 503) << answer.head;
    EXPECT_EQ(header_of(answer, "Retry-After"), "5") << answer.head;
    EXPECT_NE(parse_json(answer.body).value_or(ordered_json()).value("detail", ""), "") << answer.body;
}

// Once one held connection goes, the server admits a new one from `from` (it noticed the close).
void expect_admitted_after_close(int port, const std::string& from) {
    const auto until = Clock::now() + 10s;
    int status = 0;
    while (Clock::now() < until && status != 401) {
        RawClient client(port, from);
        status = client.exchange(ACCOUNT_GET).status;
        ASSERT_TRUE(status == 401 || status == 503) << status;
    }
    EXPECT_EQ(status, 401);
}

class ServerConnections : public ::testing::Test {
protected:
    std::unique_ptr<ServerProcess> start(const std::vector<std::string>& options) {
        auto server = std::make_unique<ServerProcess>(dir.path() / "data", options);
        server->add_user("alice@example.com");
        return server;
    }
    TempDir dir;
};

TEST_F(ServerConnections, IdleSocketsFromOneAddressBeyondItsBoundDoNotStopAnotherClient) {
    const auto server = start({"--max-connections-per-address", "4", "--idle-timeout", "60"});
    auto held = hold(server->port, {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"});
    // A flood of silent sockets from the same address: none of them is admitted, and each is told to wait.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<RawClient>(server->port, "127.0.0.1"));
    for (auto& socket : flood) expect_turned_away(socket->read_answer(5s));
    RawClient more(server->port, "127.0.0.1");
    expect_turned_away(more.exchange(ACCOUNT_GET));
    // Other addresses are served meanwhile, one of them more than once.
    expect_served(server->port, "127.0.0.2");
    expect_served(server->port, "127.0.0.3");
    expect_served(server->port, "127.0.0.2");
    held.pop_back();
    expect_admitted_after_close(server->port, "127.0.0.1");
}

// Connections that are in the middle of a request (here: a body still to come) are never closed to make room:
// beyond the bound in all, new ones are turned away.
TEST_F(ServerConnections, ConnectionsBeyondTheBoundInAllAreTurnedAwayWhenNoneIsIdle) {
    const auto server = start({"--max-connections", "4", "--idle-timeout", "60"});
    std::vector<std::unique_ptr<RawClient>> held;
    for (const std::string from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        held.push_back(std::make_unique<RawClient>(server->port, from));
        ASSERT_TRUE(
            held.back()->send("POST /api/v1/auth/login HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
                              "Content-Length: 1000\r\n\r\n{"));
    }
    // Each is in a worker's hands as soon as its head has been read, which is before the next one is admitted.
    for (const std::string from : {"127.0.0.20", "127.0.0.11"}) {
        RawClient other(server->port, from);
        expect_turned_away(other.exchange(ACCOUNT_GET));
    }
    held.erase(held.begin());
    expect_admitted_after_close(server->port, "127.0.0.20");
}

// A full server closes a kept-open idle connection for a new client rather than turning the client away.
TEST_F(ServerConnections, AnIdleKeptOpenConnectionIsClosedForANewClient) {
    const auto server = start({"--max-connections", "4", "--idle-timeout", "60"});
    auto held = hold(server->port, {"127.0.0.11", "127.0.0.12", "127.0.0.12", "127.0.0.13"});
    RawClient fresh(server->port, "127.0.0.20");
    EXPECT_EQ(fresh.exchange(ACCOUNT_GET).status, 401);
    // The one closed is of the address that held the most.
    EXPECT_FALSE(held[0]->readable_within(200ms));
    EXPECT_FALSE(held[3]->readable_within(0ms));
    EXPECT_TRUE(held[1]->readable_within(0ms) || held[2]->readable_within(0ms));
}

// Fifty clients that keep their connections open, all from this computer's address and all at once: each
// signs in and reads its account several times on one connection, and none waits anywhere near its read
// time-out (a pool the size of the machine's cores once left some of them unable to sign in at all).
TEST_F(ServerConnections, FiftyKeptOpenClientsFromOneAddressAreAllServed) {
    const auto server = start({});
    constexpr int CLIENTS = 50;
    constexpr int READ_TIMEOUT_SECONDS = 20;
    std::vector<int> statuses(CLIENTS * 6, 0);
    std::vector<double> slowest(CLIENTS, 0);
    // cpp-httplib builds a table on the first answer it reads, behind a one-time guard inside its compiled library
    // that ThreadSanitizer cannot see; one answer read here, before the clients' threads, builds it first.
    httplib::Client("127.0.0.1", server->port).Get("/");
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", server->port);
            client.set_keep_alive(true);
            client.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
            const auto timed = [&](auto&& call) {
                const auto started = Clock::now();
                auto result = call();
                slowest[i] = std::max(slowest[i], std::chrono::duration<double>(Clock::now() - started).count());
                return result;
            };
            const std::string body = ordered_json{
                {"email", "alice@example.com"},
                {"password", ACCOUNT_PASSWORD},
                {"device_name", "PC"}}.dump();
            const auto signed_in = timed([&] { return client.Post("/api/v1/auth/login", body, "application/json"); });
            if (!signed_in) return;
            statuses[i * 6] = signed_in->status;
            const std::string token =
                parse_json(signed_in->body).value_or(ordered_json::object()).value("access_token", "");
            for (int request = 1; request < 6; ++request) {
                const auto account = timed([&] {
                    return client.Get("/api/v1/account", httplib::Headers{{"Authorization", "Bearer " + token}});
                });
                if (account) statuses[i * 6 + request] = account->status;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < CLIENTS; ++i)
        for (int request = 0; request < 6; ++request)
            EXPECT_EQ(statuses[i * 6 + request], 200) << "client " << i << ", request " << request;
    const double worst = *std::max_element(slowest.begin(), slowest.end());
    std::printf("slowest request of any client: %.2f s\n", worst);
    EXPECT_LT(worst, READ_TIMEOUT_SECONDS);
}

// A client that sends one byte every 300 ms, well inside the read time-out, in the headers or in the body.
TEST_F(ServerConnections, SlowDripBeyondTheRequestDeadlineIsCutOffAndOthersAreServed) {
    const auto server = start({"--request-deadline", "2", "--read-timeout", "1"});
    struct Case {
        const char* name;
        std::string start;
    };
    const std::vector<Case> cases{
        {"headers", "GET /api/v1/account HTTP/1.1\r\nHost: server\r\nX-Padding: "},
        {"body",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
         "Content-Length: 100000\r\n\r\n{\"email\":\""},
    };
    for (const Case& drip : cases) {
        SCOPED_TRACE(drip.name);
        RawClient slow(server->port, "127.0.0.5");
        ASSERT_TRUE(slow.send(drip.start));
        const auto started = Clock::now();
        bool cut = false, others_checked = false;
        while (!cut && Clock::now() - started < 12s) {
            cut = slow.readable_within(300ms);
            if (!cut) cut = !slow.send("a");
            if (!others_checked && Clock::now() - started > 1s) {
                expect_served(server->port, "127.0.0.6");
                others_checked = true;
            }
        }
        const auto took = Clock::now() - started;
        ASSERT_TRUE(cut) << "the client was still connected after 12 s";
        EXPECT_GE(took, 1500ms);
        EXPECT_LT(took, 6s);
        // The server answers 408 when it can still write; a reset may come first.
        const Answer answer = slow.read_answer(2s);
        EXPECT_TRUE(answer.status == 0 || answer.status == 408) << answer.head;
    }
    expect_served(server->port, "127.0.0.5");
}

TEST_F(ServerConnections, EachRequestOfAKeptOpenConnectionGetsItsOwnDeadline) {
    const auto server = start({"--request-deadline", "1", "--idle-timeout", "10"});
    RawClient client(server->port, "127.0.0.7");
    const auto started = Clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(client.exchange(ACCOUNT_GET).status, 401) << "request " << i;
        // The pause between requests is what this test is about: together they outlast the deadline.
        EXPECT_FALSE(client.readable_within(700ms)) << "the server closed the kept-open connection";
    }
    EXPECT_GT(Clock::now() - started, 2s);
}

// Over HTTPS the bounds close the connection (a plain answer would be noise inside TLS), and the deadline
// covers the handshake too.
TEST_F(ServerConnections, HttpsConnectionsOverTheBoundAreClosedAndASlowHandshakeIsCutOff) {
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl is not installed";
    const auto server = start({"--cert", cert, "--key", key, "--max-connections-per-address", "2", "--request-deadline",
                               "2", "--read-timeout", "1", "--idle-timeout", "60"});
    const auto client = [&] {
        auto made = std::make_unique<httplib::SSLClient>("127.0.0.1", server->port);
        made->set_ca_cert_path(cert.c_str());
        made->enable_server_certificate_verification(true);
        made->set_keep_alive(true);
        return made;
    };
    // httplib's TLS client writes to the refused connection; that must fail, not end this test program.
    struct IgnorePipe {
        void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnorePipe() { std::signal(SIGPIPE, before); }
    } const ignore_pipe;
    auto first = client(), second = client(), third = client();
    for (auto* kept : {first.get(), second.get()}) {
        const auto answer = kept->Get("/api/v1/account");
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 401);
    }
    EXPECT_FALSE(third->Get("/api/v1/account"));

    // A TLS record header, then the hello a byte every 300 ms.
    RawClient slow(server->port, "127.0.0.9");
    ASSERT_TRUE(slow.send(std::string("\x16\x03\x01\x00\xc8", 5)));
    const auto started = Clock::now();
    bool cut = false;
    while (!cut && Clock::now() - started < 12s) {
        cut = slow.readable_within(300ms);
        if (!cut) cut = !slow.send("a");
    }
    EXPECT_TRUE(cut) << "the handshake was still open after 12 s";
    EXPECT_LT(Clock::now() - started, 6s);
    // The kept-open connections still serve.
    const auto again = first->Get("/api/v1/account");
    ASSERT_TRUE(again) << httplib::to_string(again.error());
    EXPECT_EQ(again->status, 401);
}

// A client that sends its requests one after another without waiting, then reads slowly: every answer's
// status line, headers and body must leave whole, although the server can write only a little at a time.
TEST_F(ServerConnections, PipelinedAnswersToASlowReaderLeaveWhole) {
    const auto server = start({});
    Api anonymous(server->port);
    const Reply signed_in = anonymous.post(
        "/api/v1/auth/login", {{"email", "alice@example.com"}, {"password", ACCOUNT_PASSWORD}, {"device_name", "PC"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string token = signed_in.json["access_token"].get<std::string>();
    Api alice(server->port, token);
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 997);
    const Chunk big = plain_chunk(body);
    std::string set_id;
    open_session(alice, &set_id);
    const Reply committed = backup(alice, set_id, {{"big.bin", {big}}});
    ASSERT_EQ(committed.status, 200) << committed.body;
    const Reply files = alice.get("/api/v1/files", {{"q", "big.bin"}});
    ASSERT_EQ(files.json.size(), 1u) << files.body;
    const std::string chunk_get = "GET /api/v1/files/" + files.json[0]["id"].get<std::string>() + "/chunks/" + big.id +
                                  " HTTP/1.1\r\nHost: server\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    const std::string account_get =
        "GET /api/v1/account HTTP/1.1\r\nHost: server\r\nAuthorization: Bearer " + token + "\r\n\r\n";

    RawClient client(server->port, "127.0.0.8", 4096);
    std::string requests;
    for (int i = 0; i < 4; ++i) requests += chunk_get + account_get;
    ASSERT_TRUE(client.send(requests));
    for (int i = 0; i < 4; ++i) {
        const Answer chunk = client.read_answer(30s);
        ASSERT_EQ(chunk.status, 200) << "chunk " << i << ": " << chunk.head;
        EXPECT_EQ(header_of(chunk, "X-Cipher-SHA256"), big.id) << "chunk " << i;
        EXPECT_TRUE(chunk.body == body) << "chunk " << i << ": " << chunk.body.size() << " bytes";
        const Answer account = client.read_answer(30s);
        ASSERT_EQ(account.status, 200) << "account " << i << ": " << account.head;
        EXPECT_EQ(parse_json(account.body).value_or(ordered_json())["email"], "alice@example.com");
    }
}

// What a fresh client got while others held connections.
struct FreshClient {
    int served = 0;
    int refused = 0;
    int failed = 0;
    long most_threads = 0;
};

// A fresh client from `from`: a new connection for each of `requests` requests, one every 200 ms (a pace, not
// a wait), while the server's threads are counted.
FreshClient fresh_client(const ServerProcess& server, const std::string& from, int requests) {
    FreshClient seen;
    for (int i = 0; i < requests; ++i) {
        seen.most_threads = std::max(seen.most_threads, process_status_field(server.pid(), "Threads"));
        RawClient client(server.port, from);
        const int status = client.exchange(ACCOUNT_GET).status;
        (status == 401 ? seen.served : status == 503 ? seen.refused : seen.failed) += 1;
        std::this_thread::sleep_for(200ms);
    }
    seen.most_threads = std::max(seen.most_threads, process_status_field(server.pid(), "Threads"));
    return seen;
}

std::vector<std::string> loopback_addresses(int first, int count) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back("127.0.0." + std::to_string(first + i));
    return addresses;
}

// Waits until the flood holds about all the server's connections and has been turned away at least once.
void wait_until_full(const ConnectionFlood& flood, size_t connections) {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && (flood.held() + 8 < connections || flood.reopened() == 0))
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.held() + 8, connections) << "the flood never filled the server";
}

// Five addresses, sixty connections each, every one trickling a request head in at a byte a second and opened
// again whenever the server closes it: more than the server's 256 connections, all within the bound per
// address. A fresh client is served every time, and the server does not start a thread per socket.
TEST_F(ServerConnections, FiveAddressesTricklingHeadsDoNotKeepAFreshClientOut) {
    const auto server = start({});
    ConnectionFlood flood(server->port, loopback_addresses(21, 5), 60, ConnectionFlood::Kind::dripping_head);
    wait_until_full(flood, 256);
    expect_served(server->port, "127.0.0.40");
    const FreshClient seen = fresh_client(*server, "127.0.0.40", 25);
    std::printf(
        "flood held %zu connections (at most %zu), %zu reopened; fresh client: %d served, %d refused; "
        "server threads at most %ld\n",
        flood.held(), flood.most_held(), flood.reopened(), seen.served, seen.refused, seen.most_threads);
    EXPECT_EQ(seen.served, 25);
    EXPECT_LE(seen.most_threads, 48);
}

// Ten addresses, fifty silent sockets each, kept open as long as the server lets them.
TEST_F(ServerConnections, TenAddressesOfIdleSocketsDoNotKeepAFreshClientOut) {
    const auto server = start({"--idle-timeout", "60"});
    ConnectionFlood flood(server->port, loopback_addresses(41, 10), 50, ConnectionFlood::Kind::idle);
    wait_until_full(flood, 256);
    const FreshClient seen = fresh_client(*server, "127.0.0.60", 25);
    std::printf(
        "flood held %zu connections (at most %zu), %zu reopened; fresh client: %d served, %d refused; "
        "server threads at most %ld\n",
        flood.held(), flood.most_held(), flood.reopened(), seen.served, seen.refused, seen.most_threads);
    EXPECT_EQ(seen.served, 25);
    EXPECT_LE(seen.most_threads, 48);
}

// Five addresses, sixty connections each, every one sending a whole request head and then its body at a byte a
// second: more requests than the server has workers and connections. A fresh client is still served, every
// request within seconds.
TEST_F(ServerConnections, FiveAddressesTricklingBodiesDoNotKeepAFreshClientOut) {
    const auto server = start({});
    ConnectionFlood flood(server->port, loopback_addresses(71, 5), 60, ConnectionFlood::Kind::dripping_body);
    wait_until_full(flood, 256);
    const auto started = Clock::now();
    const FreshClient seen = fresh_client(*server, "127.0.0.90", 25);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf(
        "flood held %zu connections (at most %zu), %zu reopened; fresh client: %d served, %d refused, "
        "%d failed in %.1f s; server threads at most %ld\n",
        flood.held(), flood.most_held(), flood.reopened(), seen.served, seen.refused, seen.failed, seconds,
        seen.most_threads);
    EXPECT_EQ(seen.served, 25);
    EXPECT_LE(seen.most_threads, 48);
}

}  // namespace
}  // namespace halvane::testing
