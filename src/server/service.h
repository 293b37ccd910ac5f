// The state shared by every request of one running server: its settings, the metadata database, the file
// storage and the clock. The operations themselves live in accounts, uploads and catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "server/chunks.h"
#include "server/metrics.h"
#include "server/sign_in_throttle.h"
#include "server/store.h"
#include "util/timestamps.h"

namespace halvane::server {

// The client uses chunk bodies of up to max_chunk_bytes - 64 plain bytes plus 32 bytes of encryption overhead;
// this default lets it use its full 4 MiB chunks.
constexpr std::int64_t DEFAULT_MAX_CHUNK_BYTES = 4194304 + 64;
constexpr std::int64_t DEFAULT_LEASE_SECONDS = 600;
constexpr std::int64_t DEFAULT_GRACE_DAYS = 7;
constexpr std::int64_t DEFAULT_QUOTA_BYTES = 10737418240;  // 10 GiB
constexpr std::int64_t DEFAULT_RETENTION_DAYS = 3650;
constexpr int BACKUP_PROTOCOL_VERSION = 3;
constexpr std::int64_t DEFAULT_TOKEN_DAYS = 90;
constexpr std::int64_t DEFAULT_SEARCH_MILLISECONDS = 5000;
// A stored body is read back and checked against its SHA-256 before a plan relies on it when its last check
// is older than this; the background scrub re-reads bodies checked more than half of it ago.
constexpr std::int64_t DEFAULT_VERIFY_DAYS = 30;
// Bytes of bodies the background scrub re-reads per maintenance round (every 10 minutes): 1.5 GB an hour.
constexpr std::int64_t DEFAULT_SCRUB_BYTES_PER_ROUND = 256 << 20;
// Bytes of bodies one plan request may read back; what is due beyond it is left to the scrub.
constexpr std::int64_t PLAN_VERIFY_BYTES = 256 << 20;
// The server refuses to start with less free space than this on the data disk: SQLite could not even grow
// its shared-memory index there.
constexpr std::int64_t MIN_FREE_START_BYTES = 4 << 20;
// The same nesting limit as the client's JSON reader: deeper text is refused before it is parsed.
constexpr size_t MAX_JSON_DEPTH = 512;

// Request size limits: JSON bodies, one catalogue part, the whole catalogue, ids per planning request.
constexpr size_t MAX_JSON_BODY_BYTES = 1 << 20;
constexpr size_t MAX_PART_BYTES = 1 << 20;
constexpr std::int64_t MAX_CATALOGUE_BYTES = 134217728;
constexpr std::int64_t MAX_CATALOGUE_PARTS = 4096;
constexpr size_t MAX_CATALOGUE_FILES = 100000;
constexpr size_t MAX_PLAN_IDS = 1000;

struct ServerSettings {
    std::filesystem::path data_dir;
    std::int64_t max_chunk_bytes = DEFAULT_MAX_CHUNK_BYTES;
    std::int64_t lease_seconds = DEFAULT_LEASE_SECONDS;
    std::int64_t grace_days = DEFAULT_GRACE_DAYS;
    // A sign-in token unused for this long stops working; every use renews it.
    std::int64_t token_days = DEFAULT_TOKEN_DAYS;
    // The longest one file search may run before it is cut off.
    std::int64_t search_milliseconds = DEFAULT_SEARCH_MILLISECONDS;
    std::int64_t verify_days = DEFAULT_VERIFY_DAYS;
    // 0 switches the background scrub off (the operator's "scrub" command still runs).
    std::int64_t scrub_bytes_per_round = DEFAULT_SCRUB_BYTES_PER_ROUND;
    // Seconds one read or write on a connection may wait, and seconds a kept-open connection may sit idle.
    int read_timeout_seconds = 15;
    int idle_timeout_seconds = 5;
    // Connections open at once, in all and from one client address (an IPv6 client by its /64). A full server
    // closes a waiting connection of the address holding the most for a new one; when none can go, new ones
    // are answered 503 with Retry-After (closed, over HTTPS).
    int max_connections = 256;
    int max_connections_per_address = 64;
    // Seconds a request's headers and body may take to arrive from its first byte, and its answer to leave,
    // plus one second per MIN_TRANSFER_BYTES_PER_SECOND bytes moved. A request that misses it gets 408.
    int request_deadline_seconds = 60;
    // Operator commands run beside a live server and may run on a full disk: no free-space check for them.
    bool check_free_space = true;
};

class Service {
public:
    // Opens "halvane.db" and the storage folders under the data folder, creating them when needed.
    explicit Service(ServerSettings settings);

    // Unix seconds and the ISO text of the current instant, both moved by `clock_offset_seconds`.
    std::int64_t now() const;
    Instant now_instant() const;
    std::string now_text() const { return iso_utc(now_instant()); }

    const ServerSettings settings;
    Database db;
    SignInThrottle throttle;
    FileStore files;
    // Counters for the admin listener's metrics; retention and collection count their passes here.
    ServerMetrics metrics;
    // Lets tests move the server's clock forward (lease expiry, grace period) without waiting.
    std::atomic<std::int64_t> clock_offset_seconds{0};
};

}  // namespace halvane::server
