// The state shared by every request of one running server: its settings, the metadata database, the file
// storage and the clock. The operations themselves live in accounts, uploads and catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/chunks.h"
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
    FileStore files;
    // Lets tests move the server's clock forward (lease expiry, grace period) without waiting.
    std::atomic<std::int64_t> clock_offset_seconds{0};
};

}  // namespace halvane::server
