// A reference server running in this process on a free loopback port, with a small HTTP client that speaks
// to it the way the backup client does, and helpers to build chunks and catalogues.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/accounts.h"
#include "server/http_server.h"
#include "server/service.h"
#include "support/test_support.h"
#include "util/hashing.h"
#include "util/json_io.h"

namespace halvane::testing {

using server::HttpServer;
using server::ServerSettings;
using server::Service;

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    ordered_json json;  // the parsed body, null when it is not JSON
    std::string error;  // why there is no answer (status 0)

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// One signed-in (or anonymous) client of the running server.
class Api {
public:
    // `from` binds the client's end to one of the loopback addresses (127.0.0.x), so tests can speak from
    // several client addresses.
    Api(int port, std::string token = {}, const std::string& from = {})
        : _client("127.0.0.1", port), _token(std::move(token)) {
        _client.set_read_timeout(30, 0);
        if (!from.empty()) _client.set_interface(from);
    }

    Reply get(const std::string& path, const httplib::Params& params = {}) {
        return _wrap(_client.Get(path.c_str(), params, _headers(), httplib::Progress()));
    }
    Reply post(const std::string& path, const ordered_json& body = ordered_json::object()) {
        return _wrap(_client.Post(path.c_str(), _headers(), body.dump(), "application/json"));
    }
    Reply patch(const std::string& path, const ordered_json& body) {
        return _wrap(_client.Patch(path.c_str(), _headers(), body.dump(), "application/json"));
    }
    Reply del(const std::string& path) { return _wrap(_client.Delete(path.c_str(), _headers())); }
    Reply put(const std::string& path, const std::string& body, httplib::Headers extra) {
        auto headers = _headers();
        headers.insert(extra.begin(), extra.end());
        return _wrap(_client.Put(path.c_str(), headers, body, "application/octet-stream"));
    }

    // PUT of a chunk with the headers the backup client sends.
    Reply put_chunk(const std::string& session, const std::string& content_id, const std::string& body,
                    bool encrypted = false, std::optional<std::string> digest = std::nullopt) {
        return put("/api/v1/backups/sessions/" + session + "/chunks/" + content_id, body,
                   {{"X-Vessa-Encrypted", encrypted ? "true" : "false"},
                    {"X-Cipher-SHA256", digest.value_or(sha256_hex(body))}});
    }

    std::string token() const { return _token; }

private:
    httplib::Headers _headers() const {
        httplib::Headers headers{{"User-Agent", "Halvane-Windows/0.3.2"}};
        if (!_token.empty()) headers.emplace("Authorization", "Bearer " + _token);
        return headers;
    }
    static Reply _wrap(const httplib::Result& result) {
        Reply reply;
        if (!result) {
            reply.error = httplib::to_string(result.error());
            return reply;
        }
        reply.status = result->status;
        reply.body = result->body;
        reply.headers = result->headers;
        reply.json = parse_json(result->body).value_or(ordered_json());
        return reply;
    }

    httplib::Client _client;
    std::string _token;
};

class RunningServer {
public:
    explicit RunningServer(ServerSettings settings = {}) {
        if (settings.data_dir.empty()) settings.data_dir = dir.path() / "data";
        service = std::make_unique<Service>(settings);
        http = std::make_unique<HttpServer>(*service, std::nullopt, false);
        port = http->bind("127.0.0.1", 0);
        thread = std::thread([this] { http->serve(3600); });
        http->wait_until_ready();
    }
    ~RunningServer() {
        http->stop();
        thread.join();
    }

    // Creates an account and signs in; the password is "correct horse".
    Api account(const std::string& email, std::int64_t quota = 1 << 30, std::int64_t retention = 3650) {
        server::add_user(*service, email, "correct horse", quota, retention);
        Api anonymous(port);
        const Reply reply = anonymous.post("/api/v1/auth/login",
                                           {{"email", email}, {"password", "correct horse"}, {"device_name", "PC"}});
        return Api(port, reply.json.at("access_token").get<std::string>());
    }

    TempDir dir;
    std::unique_ptr<Service> service;
    std::unique_ptr<HttpServer> http;
    int port = 0;
    std::thread thread;
};

// A plain chunk: its content id is the SHA-256 of its body.
struct Chunk {
    std::string body;
    std::string id;
};
inline Chunk plain_chunk(const std::string& body) { return Chunk{body, sha256_hex(body)}; }

// The manifest of one file made of the given chunks, in the client's member order.
inline ordered_json manifest(const std::string& path, const std::vector<Chunk>& chunks) {
    ordered_json entries = ordered_json::array();
    std::string content;
    for (size_t i = 0; i < chunks.size(); ++i) {
        entries.push_back({{"content_id", chunks[i].id}, {"index", i}, {"size", chunks[i].body.size()}});
        content += chunks[i].body;
    }
    return {{"relative_path", path},
            {"size_bytes", content.size()},
            {"modified_at", "2026-12-20T22:15:46.123456+00:00"},
            {"file_hash", sha256_hex(content)},
            {"encrypted", false},
            {"chunks", entries}};
}

// The session catalogue of the given manifests with an empty run report, encoded compactly.
inline std::string catalogue(const std::vector<ordered_json>& files, std::int64_t warning_count = 0,
                             std::int64_t skipped = 0) {
    std::int64_t total = 0;
    ordered_json list = ordered_json::array();
    for (const auto& file : files) {
        total += file["size_bytes"].get<std::int64_t>();
        list.push_back(file);
    }
    ordered_json warnings = ordered_json::array();
    for (std::int64_t i = 0; i < warning_count; ++i) warnings.push_back("Skipped something " + std::to_string(i));
    return ordered_json{{"files", list},
                        {"total_bytes", total},
                        {"warnings", warnings},
                        {"warning_count", warning_count},
                        {"skipped_files", skipped},
                        {"retryable_skipped_files", 0}}
        .dump();
}

// Sends a catalogue in parts of `part_size` bytes; returns {part count, size, sha256} for the commit.
inline ordered_json send_catalogue(Api& api, const std::string& session, const std::string& text,
                                   size_t part_size = 524288) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); at += part_size, ++count) {
        const std::string part = text.substr(at, part_size);
        api.put("/api/v1/backups/sessions/" + session + "/manifest/" + std::to_string(count), part,
                {{"X-Manifest-SHA256", sha256_hex(part)}});
    }
    return {{"part_count", count}, {"size_bytes", text.size()}, {"sha256", sha256_hex(text)}};
}

// Creates a backup set and a device and opens a session; returns the session id.
inline std::string open_session(Api& api, std::string* set_id = nullptr) {
    const Reply device =
        api.post("/api/v1/devices", {{"name", "PC"}, {"platform", "Windows 11"}, {"agent_version", "0.3.2"}});
    const Reply set = api.post("/api/v1/backup-sets", {{"device_id", device.json["id"]},
                                                       {"name", "Documents"},
                                                       {"kind", "files"},
                                                       {"source_summary", "C:\\Users\\a\\Documents"},
                                                       {"schedule", "manual"},
                                                       {"encryption_mode", "none"},
                                                       {"retention_days", 30},
                                                       {"retention_max_versions", 0}});
    if (set_id) *set_id = set.json["id"].get<std::string>();
    const Reply session =
        api.post("/api/v1/backups/sessions",
                 {{"device_id", device.json["id"]}, {"backup_set_id", set.json["id"]}, {"heartbeat_capable", true}});
    return session.json["id"].get<std::string>();
}

// Opens a session in an existing set, uploads the chunks, sends the catalogue and commits; returns the
// commit answer.
inline Reply backup(Api& api, const std::string& set_id,
                    const std::vector<std::pair<std::string, std::vector<Chunk>>>& files) {
    const Reply session =
        api.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}, {"heartbeat_capable", true}});
    const std::string id = session.json["id"].get<std::string>();
    std::vector<ordered_json> manifests;
    for (const auto& [path, chunks] : files) {
        for (const auto& chunk : chunks) api.put_chunk(id, chunk.id, chunk.body);
        manifests.push_back(manifest(path, chunks));
    }
    const ordered_json commit = send_catalogue(api, id, catalogue(manifests));
    return api.post("/api/v1/backups/sessions/" + id + "/commit", commit);
}

}  // namespace halvane::testing
