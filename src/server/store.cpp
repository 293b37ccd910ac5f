// SQLite access for the server: statement wrapper, transactions and the schema.
#include "server/store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace halvane::server {
namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw std::runtime_error(std::string("The server database failed (") + what + "): " + sqlite3_errmsg(db));
}

// Version 1 of the schema. Every account-owned row carries user_id so that each lookup can be confined to the
// signed-in account in the same statement.
const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    quota_bytes INTEGER NOT NULL,
    retention_days INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    device_name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    agent_version TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_seen_at TEXT
);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id);
CREATE TABLE IF NOT EXISTS backup_sets (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    device_id TEXT,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    source_summary TEXT NOT NULL,
    schedule TEXT NOT NULL,
    encryption_mode TEXT NOT NULL,
    retention_days INTEGER NOT NULL,
    retention_max_versions INTEGER NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS backup_sets_user ON backup_sets(user_id);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    backup_set_id TEXT NOT NULL,
    device_id TEXT,
    status TEXT NOT NULL,
    encrypted INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    started_us INTEGER NOT NULL,
    finished_at TEXT,
    lease_seconds INTEGER NOT NULL,
    lease_expires INTEGER NOT NULL,
    total_files INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    uploaded_bytes INTEGER NOT NULL DEFAULT 0,
    warnings TEXT NOT NULL DEFAULT '[]',
    warning_count INTEGER NOT NULL DEFAULT 0,
    skipped_files INTEGER NOT NULL DEFAULT 0,
    retryable_skipped_files INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    catalogue_parts INTEGER,
    catalogue_bytes INTEGER,
    catalogue_sha256 TEXT
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id, started_us);
CREATE INDEX IF NOT EXISTS sessions_set ON sessions(backup_set_id);
CREATE TABLE IF NOT EXISTS session_parts (
    session_id TEXT NOT NULL,
    part_index INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    PRIMARY KEY (session_id, part_index)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS user_chunks (
    user_id TEXT NOT NULL,
    content_id TEXT NOT NULL,
    cipher_sha256 TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    uploaded_at INTEGER NOT NULL,
    committed INTEGER NOT NULL,
    PRIMARY KEY (user_id, content_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS user_chunks_body ON user_chunks(content_id, cipher_sha256);
CREATE TABLE IF NOT EXISTS files (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    encrypted INTEGER NOT NULL,
    modified_at TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    manifest TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS files_path ON files(session_id, relative_path);
CREATE INDEX IF NOT EXISTS files_user ON files(user_id);
CREATE TABLE IF NOT EXISTS file_chunks (
    file_id TEXT NOT NULL,
    content_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (file_id, content_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS file_chunks_user ON file_chunks(user_id, content_id);
CREATE TABLE IF NOT EXISTS pending_removals (
    path TEXT PRIMARY KEY
);
-- Each account's stored bytes, kept by triggers, so that the quota check of every chunk upload is one lookup
-- instead of a sum over all the account's chunks. Rebuilt from user_chunks whenever the database is opened.
CREATE TABLE IF NOT EXISTS user_usage (
    user_id TEXT PRIMARY KEY,
    used_bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS user_chunks_added AFTER INSERT ON user_chunks BEGIN
    INSERT INTO user_usage (user_id, used_bytes) VALUES (NEW.user_id, NEW.size_bytes)
        ON CONFLICT (user_id) DO UPDATE SET used_bytes = used_bytes + NEW.size_bytes;
END;
CREATE TRIGGER IF NOT EXISTS user_chunks_removed AFTER DELETE ON user_chunks BEGIN
    UPDATE user_usage SET used_bytes = used_bytes - OLD.size_bytes WHERE user_id = OLD.user_id;
END;
CREATE TRIGGER IF NOT EXISTS user_chunks_changed AFTER UPDATE OF user_id, size_bytes ON user_chunks BEGIN
    UPDATE user_usage SET used_bytes = used_bytes - OLD.size_bytes WHERE user_id = OLD.user_id;
    INSERT INTO user_usage (user_id, used_bytes) VALUES (NEW.user_id, NEW.size_bytes)
        ON CONFLICT (user_id) DO UPDATE SET used_bytes = used_bytes + NEW.size_bytes;
END;
DELETE FROM user_usage;
INSERT INTO user_usage (user_id, used_bytes) SELECT user_id, SUM(size_bytes) FROM user_chunks GROUP BY user_id;
PRAGMA user_version = 1;
)sql";

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_statement, nullptr) != SQLITE_OK)
        fail(db, "prepare");
}

Statement::~Statement() { sqlite3_finalize(_statement); }

Statement::Statement(Statement&& other) noexcept : _db(other._db), _statement(other._statement) {
    other._statement = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(_statement, index, value) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text64(_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(_db, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(_statement, index) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db, "step");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(_statement);
    sqlite3_clear_bindings(_statement);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_statement, column); }

std::string Statement::text(int column) const {
    const auto* data = sqlite3_column_text(_statement, column);
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<size_t>(sqlite3_column_bytes(_statement, column)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

Database::Database(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw std::runtime_error("The server database " + path.string() + " could not be opened: " + message);
    }
    // The command line tool may write (user add) while the server runs; wait for its lock instead of failing.
    sqlite3_busy_timeout(_db, 10000);
    _exec("PRAGMA journal_mode = WAL");
    _exec("PRAGMA synchronous = NORMAL");
    // INSERT OR REPLACE removes the row it replaces; with this, that removal runs the delete triggers too.
    _exec("PRAGMA recursive_triggers = ON");
    _create_schema();
}

Database::~Database() { sqlite3_close(_db); }

int Database::changes() const { return sqlite3_changes(_db); }

void Database::_exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("The server database failed: " + message);
    }
}

void Database::_create_schema() {
    std::lock_guard guard(_mutex);
    _exec("BEGIN IMMEDIATE");
    try {
        _exec(SCHEMA);
        _exec("COMMIT");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Transaction::Transaction(Database& db) : _db(db) { _db._exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!_done) sqlite3_exec(_db._db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    _db._exec("COMMIT");
    _done = true;
}

}  // namespace halvane::server
