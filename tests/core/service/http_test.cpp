// The service client against a bare socket server that can lose an answer after the request arrived and can
// send answers far past what they may be: each kind of request reaches the server as often as its attempts
// allow and never more (libcurl resends by itself on a reused connection that closes unanswered), and every
// answer is refused at its bound while it is still arriving, with a message about the server's answer.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/capture/capture.h"
#include "core/capture/crypto.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "support/raw_server.h"
#include "support/test_support.h"
#include "util/hashing.h"
#include "util/ids.h"

namespace halvane {
namespace {

using testing::EnvGuard;
using testing::RawAnswer;
using testing::RawRequest;
using testing::RawServer;
using testing::TempDir;

// A client of its own over `server`, whose waits between attempts are recorded instead of slept.
struct Client {
    explicit Client(const RawServer& server) {
        config.keyring_service = std::string(KEYRING_SERVICE) + " test " + uuid4();
        config.put("server_url", server.origin());
        config.put("device_id", "d1");
        api = std::make_unique<HalvaneAPI>(config);
        api->sleep_override = [this](double seconds) { waits.push_back(seconds); };
    }

    TempDir dir;
    EnvGuard appdata{"APPDATA", dir.path().string()};
    EnvGuard computer{"COMPUTERNAME", std::string("OFFICE-PC")};
    ClientConfig config;
    std::unique_ptr<HalvaneAPI> api;
    std::vector<double> waits;
};

// What the service would answer, enough for each call to go on.
RawAnswer service_answer(const RawRequest& request) {
    if (request.method == "GET" && request.path == "/api/v1/account")
        return RawAnswer::json(R"({"id": "acc-1", "backup_protocol_version": 3})");
    if (request.method == "POST" && request.path == "/api/v1/backups/sessions")
        return RawAnswer::json(R"({"id": "s1", "status": "uploading"})");
    if (request.method == "GET" && request.path == "/api/v1/backups/sessions/s1")
        return RawAnswer::json(R"({"id": "s1", "status": "failed"})");
    if (request.method == "POST" && request.path == "/api/v1/backup-sets") return RawAnswer::json(R"({"id": "b1"})");
    return RawAnswer::json("{}");
}

struct RequestKind {
    const char* name;
    const char* method;
    const char* path;
    int attempts;  // what the request routine allows it
    std::function<void(HalvaneAPI&)> call;
};

const std::string CHUNK_BODY = "chunk bytes";

std::vector<RequestKind> request_kinds() {
    return {
        {"open session", "POST", "/api/v1/backups/sessions", 1, [](HalvaneAPI& api) { api.start_session("b1"); }},
        {"set create", "POST", "/api/v1/backup-sets", 1,
         [](HalvaneAPI& api) {
             api.create_backup_set({{"name", "Docs"}});
         }},
        {"set update", "PATCH", "/api/v1/backup-sets/b1", 1,
         [](HalvaneAPI& api) {
             api.update_backup_set("b1", {{"name", "Docs"}});
         }},
        {"fail", "POST", "/api/v1/backups/sessions/s1/fail", 1, [](HalvaneAPI& api) { api.fail("s1", "broken"); }},
        {"device heartbeat", "POST", "/api/v1/devices/d1/heartbeat", 1, [](HalvaneAPI& api) { api.heartbeat(); }},
        {"commit", "POST", "/api/v1/backups/sessions/s1/commit", 3,
         [](HalvaneAPI& api) { api.finalize("s1", {}, 0, ordered_json::object()); }},
        {"account", "GET", "/api/v1/account", 3, [](HalvaneAPI& api) { api.account(); }},
        {"chunk upload", "PUT", "/api/v1/backups/sessions/s1/chunks/c1", 3,
         [](HalvaneAPI& api) { api.upload_chunk("s1", "c1", CHUNK_BODY, false, sha256_hex(CHUNK_BODY)); }},
        {"set delete", "DELETE", "/api/v1/backup-sets/b1", 3, [](HalvaneAPI& api) { api.delete_backup_set("b1"); }},
    };
}

std::vector<RawRequest> arrivals(const RawServer& server, const RequestKind& kind) {
    std::vector<RawRequest> found;
    for (const RawRequest& request : server.seen())
        if (request.method == kind.method && request.path == kind.path) found.push_back(request);
    return found;
}

// The answer of each kind of request is lost once, and then every time, on a connection an earlier request
// left open: the server sees a single-attempt request once and a retry-safe one at most its three attempts,
// with the routine's wait before each further attempt.
TEST(LostAnswers, EachRequestReachesTheServerNoMoreOftenThanItsAttempts) {
    for (const bool every_time : {false, true}) {
        for (const RequestKind& kind : request_kinds()) {
            SCOPED_TRACE(std::string(kind.name) + (every_time ? ", lost every time" : ", lost once"));
            int lost = 0;
            RawServer server([&](const RawRequest& request) {
                if (request.method == kind.method && request.path == kind.path && (every_time || lost == 0)) {
                    ++lost;
                    return RawAnswer::lost();
                }
                return service_answer(request);
            });
            Client client(server);
            client.api->backup_sets();  // leaves a connection open for the next request to reuse
            try {
                kind.call(*client.api);
            } catch (const ApiError& error) {
                EXPECT_TRUE(error.connection_error) << error.what();
            }
            const std::vector<RawRequest> seen = arrivals(server, kind);
            const std::size_t expected = every_time ? kind.attempts : std::min(kind.attempts, 2);
            EXPECT_EQ(seen.size(), expected);
            // A retry-safe request meets the fault as staged: its first send went on the reused connection.
            if (kind.attempts > 1 && !seen.empty()) {
                EXPECT_GT(seen[0].on_connection, 1);
            }
            EXPECT_EQ(client.waits.size(), seen.size() - 1);
        }
    }
}

const std::string TOO_LARGE_START = "Halvane sent an answer that is larger than it can be (";
const std::string TOO_LARGE_END = "). Please retry or contact your administrator.";
constexpr std::uint64_t MiB = 1ULL << 20;
// What may arrive past the bound before the client stops reading: the kernel's socket buffers on both ends.
constexpr std::uint64_t IN_FLIGHT = 32 * MiB;

// Answers far past their bound, with a Content-Length that says so and without one (read until the close):
// refused with a message about the server's answer before much more than the bound has been read.
TEST(OversizeAnswers, AreRefusedAtTheirBoundWhileArriving) {
    const std::uint64_t chunk_bound = CHUNK_SIZE + CHUNK_OVERHEAD;
    const struct {
        const char* name;
        std::string path;
        std::uint64_t bound;
        std::uint64_t sent;
        bool announced;
        std::function<void(HalvaneAPI&)> call;
    } cases[] = {
        {"chunk body", "/api/v1/files/f1/chunks/c1", chunk_bound, 256 * MiB, false,
         [](HalvaneAPI& api) { api.restore_chunk("f1", "c1"); }},
        {"chunk body of a stated 2 GiB", "/api/v1/files/f1/chunks/c1", chunk_bound, 2048 * MiB, true,
         [](HalvaneAPI& api) { api.restore_chunk("f1", "c1"); }},
        {"listing", "/api/v1/files", ANSWER_LIMIT_BYTES, 512 * MiB, false, [](HalvaneAPI& api) { api.files(); }},
        {"manifest of a stated 3 GiB", "/api/v1/files/f1/manifest", ANSWER_LIMIT_BYTES, 3072 * MiB, true,
         [](HalvaneAPI& api) { api.file_manifest("f1"); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawServer server([&](const RawRequest& request) {
            if (request.path != test.path) return service_answer(request);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close";
            if (test.announced) head += "\r\nContent-Length: " + std::to_string(test.sent);
            return RawAnswer::streamed(head, test.sent, 'x');
        });
        Client client(server);
        std::string message;
        try {
            test.call(*client.api);
        } catch (const ApiError& error) {
            message = error.what();
            EXPECT_FALSE(error.connection_error);
        }
        EXPECT_EQ(message, TOO_LARGE_START + "GET " + test.path + TOO_LARGE_END);
        EXPECT_EQ(server.count("GET", test.path), 1u);  // refused at once, never asked again
        EXPECT_LT(server.streamed_bytes(), (test.announced ? 0 : test.bound) + IN_FLIGHT);
    }
}

// A listing nested far deeper than any record of the service is not parsed into memory.
TEST(OversizeAnswers, ADeeplyNestedListingCannotBeRead) {
    const std::size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    RawServer server([&](const RawRequest& request) {
        if (request.path == "/api/v1/files") return RawAnswer::json(nested);
        return service_answer(request);
    });
    Client client(server);
    try {
        client.api->files();
        ADD_FAILURE() << "the listing was taken";
    } catch (const ApiError& error) {
        ADD_FAILURE() << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Halvane sent an answer that could not be read (GET /api/v1/files). Please retry or contact your "
                  "administrator.");
    }
    // Just inside the bound is taken.
    const std::string shallow =
        std::string(ANSWER_DEPTH_LIMIT - 1, '[') + "{\"a\": \"]]]\"}" + std::string(ANSWER_DEPTH_LIMIT - 1, ']');
    RawServer fair([&](const RawRequest&) { return RawAnswer::json(shallow); });
    Client other(fair);
    EXPECT_NO_THROW(other.api->files());
}

}  // namespace
}  // namespace halvane
