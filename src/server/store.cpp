// SQLite access for the server: statement wrapper, transactions and the schema.
#include "server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "util/errors.h"

namespace halvane::server {
namespace {

// Wraps the SQLite C calls for one write connection and a pool of read-only ones, turning result
// codes into exceptions. The Database constructor creates the file, sets up the connection and
// upgrades the tables; after that, callers hold the write mutex, prepare Statements and group
// writes in a Transaction, while a Reader borrows a pooled connection and bypasses that mutex. The
// commit hook notes the log's length in _wal_pages, and releasing the write mutex reads it to
// decide on a checkpoint. Statements on the write connection must therefore be finished before the
// mutex is released, and a Reader must outlive the statements it prepared.
const char* FULL_MESSAGE = "The server's data disk is full.";

// Must run directly after the failing call on the same connection, because sqlite3_errcode and
// sqlite3_errmsg describe the latest one. A full disk and an interrupted statement get exception
// types of their own, so callers can tell them from other failures.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    const int code = sqlite3_errcode(db);
    if (code == SQLITE_FULL) throw StorageFull(FULL_MESSAGE);
    if (code == SQLITE_INTERRUPT) throw ReadTooLong("The request took longer than this server allows.");
    throw std::runtime_error(std::string("The server database failed (") + what + "): " + sqlite3_errmsg(db));
}

// A write-ahead log of more pages than this is checkpointed and truncated right after the commit that made
// it so; below it SQLite's own passive checkpoints keep it from growing.
constexpr int WAL_TRUNCATE_PAGES = 4096;
// sqlite3_wal_hook in the constructor displaces SQLite's automatic checkpoint, which is itself
// such a hook, so _checkpoint_if_due has to start the passive ones too. At 999 logged pages
// nothing happens, from 1000 a passive checkpoint runs, and from 4096 a truncating one.
constexpr int WAL_PASSIVE_PAGES = 1000;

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
-- Chunks that the plan of an open session reported as held: kept from collection until that session ends,
-- whichever other session touched them last.
CREATE TABLE IF NOT EXISTS session_chunks (
    session_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    content_id TEXT NOT NULL,
    PRIMARY KEY (session_id, content_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS session_chunks_chunk ON session_chunks(user_id, content_id);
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
)sql";

// Version 2: each held body remembers when it was last read back and found to match its SHA-256 (0: never
// since it was stored), and the file's stamp then, so a plan can tell a body that changed on the disk.
const char* SCHEMA_2 = R"sql(
ALTER TABLE user_chunks ADD COLUMN verified_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_chunks ADD COLUMN file_stamp TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS user_chunks_verified ON user_chunks(verified_at);
-- A disabled account cannot sign in and its tokens are refused; enabling it lets them work again.
ALTER TABLE users ADD COLUMN disabled_at TEXT;
-- Addresses (IPv6: /64) from which an account signed in: failures from elsewhere never hold them back.
CREATE TABLE IF NOT EXISTS sign_in_addresses (
    user_id TEXT NOT NULL,
    address TEXT NOT NULL,
    last_success INTEGER NOT NULL,
    PRIMARY KEY (user_id, address)
) WITHOUT ROWID;
)sql";

// Version 3: when a restore last read each run (Unix seconds, 0: never), so that retention holds a run that is
// being restored.
const char* SCHEMA_3 = R"sql(
ALTER TABLE sessions ADD COLUMN read_at INTEGER NOT NULL DEFAULT 0;
)sql";

}  // namespace

// The length is passed along, so the view needs no terminating zero. A failed prepare leaves
// _statement null, so nothing leaks although the destructor does not run after a throw.
Statement::Statement(sqlite3* db, std::string_view sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_statement, nullptr) != SQLITE_OK)
        fail(db, "prepare");
}

// Finalizing also ends whatever the statement still had open on its connection, which the
// checkpoint at unlock depends on. A moved-from object holds null, for which sqlite3_finalize does
// nothing.
Statement::~Statement() { sqlite3_finalize(_statement); }

Statement::Statement(Statement&& other) noexcept : _db(other._db), _statement(other._statement) {
    // Without this, both objects would finalize the same handle.
    other._statement = nullptr;
}

// Binding needs a fresh or reset statement: SQLite refuses it on one that has been stepped, and
// that refusal arrives here as an exception.
Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(_statement, index, value) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so a temporary string
    // may be bound and be gone by the time the statement is stepped.
    if (sqlite3_bind_text64(_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(_db, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(_statement, index) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

// The column methods have a row to read only after this returned true. An INSERT or UPDATE does
// its work in the first call and returns false.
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

// sqlite3_reset repeats the error of the last step, which step() has already thrown, so its result
// is ignored. Clearing the bindings keeps a value of the previous round from slipping into the
// next one.
void Statement::reset() {
    sqlite3_reset(_statement);
    sqlite3_clear_bindings(_statement);
}

// SQL NULL reads as 0 here; optional_integer keeps the two apart.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_statement, column); }

std::string Statement::text(int column) const {
    // The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
    // the UTF-8 form just produced. The pointer lasts only until the next step, hence the copy
    // below.
    const auto* data = sqlite3_column_text(_statement, column);
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<size_t>(sqlite3_column_bytes(_statement, column)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }

std::optional<std::string> Statement::optional_text(int column) const {
    // The type is asked for before the value is read, since SQLite leaves the type undefined once
    // a read has converted the value.
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

Database::Database(const std::filesystem::path& path) : _path(path) {
    // The database holds password hashes and token digests: created for its owner only. SQLite gives its
    // log and shared-memory files the database file's mode.
    const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (created < 0) {
        if (errno == ENOSPC || errno == EDQUOT) throw StorageFull(FULL_MESSAGE);
        throw OsError::from_errno(errno, path);
    }
    ::close(created);
    // The file exists by now, so SQLite keeps the mode it was created with. With NOMUTEX SQLite
    // does not serialise calls on this connection; WriteMutex has to.
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open normally still yields a handle that carries the message, and it must be
        // closed here because a throwing constructor gets no destructor call. A null handle means
        // that not even that could be allocated.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw std::runtime_error("The server database " + path.string() + " could not be opened: " + message);
    }
    // The command line tool may write (user add) while the server runs; wait for its lock instead of failing.
    sqlite3_busy_timeout(_db, 10000);
    // WAL mode lets other connections read while this one writes, which is what allows a Reader to
    // skip the write mutex.
    _exec("PRAGMA journal_mode = WAL");
    _exec("PRAGMA synchronous = NORMAL");
    // INSERT OR REPLACE removes the row it replaces; with this, that removal runs the delete triggers too.
    _exec("PRAGMA recursive_triggers = ON");
    // A log that was reset is cut back to this size, so one burst does not leave a large file behind.
    _exec("PRAGMA journal_size_limit = 16777216");
    // Registered before the schema is created, so the commit of that schema is counted as well and
    // the unlock after it can already checkpoint.
    sqlite3_wal_hook(_db, &Database::_wal_written, this);
    _create_schema();
}

// Readers must be gone by now: a connection still borrowed is not in _idle_readers and would not
// be closed, and its Reader would hand it back to a destroyed pool.
Database::~Database() {
    for (sqlite3* reader : _idle_readers) sqlite3_close(reader);
    sqlite3_close(_db);
}

// SQLite calls this after a commit on the write connection, in the committing thread. That thread
// holds the write mutex, so a plain int is enough. A result other than SQLITE_OK would make the
// statement that committed report an error although its data is in.
int Database::_wal_written(void* self, sqlite3*, const char*, int pages) {
    static_cast<Database*>(self)->_wal_pages = pages;
    return SQLITE_OK;
}

void Database::_checkpoint_if_due() noexcept {
    if (_wal_pages < WAL_PASSIVE_PAGES) return;
    // Readers hold their snapshot only for one statement, so the truncating checkpoint waits at most that long.
    const int mode = _wal_pages >= WAL_TRUNCATE_PAGES ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
    int logged = 0, moved = 0;
    // A passive checkpoint can succeed after moving just part of the log: with 1200 logged and 900
    // moved the count stays, and the next unlock tries again. A truncating one that succeeds
    // reports 0 and 0, which also match. A failure is dropped here and likewise retried.
    if (sqlite3_wal_checkpoint_v2(_db, nullptr, mode, &logged, &moved) == SQLITE_OK && logged == moved) _wal_pages = 0;
}

// The checkpoint uses the write connection, so it runs before the mutex is let go. With a
// lock_guard, statements declared after the guard are already destroyed at this point.
void WriteMutex::unlock() {
    _db._checkpoint_if_due();
    _mutex.unlock();
}

void Database::checkpoint() {
    std::lock_guard guard(_mutex);
    // SQLITE_BUSY is tolerated: another connection stood in the way for longer than the timeout.
    // _wal_pages then keeps its value, so a later unlock can try again.
    if (sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
        _wal_pages = 0;
    else if (sqlite3_errcode(_db) != SQLITE_BUSY)
        fail(_db, "checkpoint");
}

// The pool's mutex covers just the pop; opening a new connection happens outside it. The pool has
// no upper bound and grows to the largest number of Readers alive at once.
sqlite3* Database::_open_reader() {
    {
        std::lock_guard guard(_pool_mutex);
        if (!_idle_readers.empty()) {
            sqlite3* reader = _idle_readers.back();
            _idle_readers.pop_back();
            return reader;
        }
    }
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(_path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string message = reader ? sqlite3_errmsg(reader) : "out of memory";
        sqlite3_close(reader);
        throw std::runtime_error("The server database " + _path.string() + " could not be opened: " + message);
    }
    sqlite3_busy_timeout(reader, 10000);
    return reader;
}

Reader::Reader(Database& db, std::chrono::milliseconds time_limit) : _db(db), _connection(db._open_reader()) {
    if (time_limit.count() > 0) {
        // The limit counts from here for the whole Reader, not anew per statement: with 2 seconds
        // allowed, a statement started after 1.5 seconds has half a second left.
        _deadline = std::chrono::steady_clock::now() + time_limit;
        // SQLite calls _progress about once per 1000 instructions of its virtual machine. It keeps
        // this pointer, which stays valid because a Reader can be neither copied nor moved.
        sqlite3_progress_handler(_connection, 1000, &Reader::_progress, this);
    }
}

Reader::~Reader() {
    // The handler points to this object, so it must be gone before the connection returns to the
    // pool; the next borrower's statements would otherwise call into a destroyed Reader.
    sqlite3_progress_handler(_connection, 0, nullptr, nullptr);
    std::lock_guard guard(_db._pool_mutex);
    _db._idle_readers.push_back(_connection);
}

// A nonzero result makes SQLite abort the statement with SQLITE_INTERRUPT, which fail() turns into
// ReadTooLong.
int Reader::_progress(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Reader*>(self)->_deadline ? 1 : 0;
}

Statement Reader::prepare(std::string_view sql) { return Statement(_connection, sql); }

// Read it before the mutex is released and before another write, which replaces the number. A
// write that matched no row gives 0.
int Database::changes() const { return sqlite3_changes(_db); }

// Accepts several statements in one text, as the schema scripts need. SQLite allocates the error
// text, so it is copied and freed before the throw.
void Database::_exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        if (sqlite3_errcode(_db) == SQLITE_FULL) throw StorageFull(FULL_MESSAGE);
        throw std::runtime_error("The server database failed: " + message);
    }
}

// BEGIN IMMEDIATE takes the write lock before the version is read, so a second process opening the
// same file waits and then finds the upgrade done. One transaction covers the tables and the
// version number, so a failed upgrade leaves both as they were.
void Database::_create_schema() {
    std::lock_guard guard(_mutex);
    _exec("BEGIN IMMEDIATE");
    try {
        _exec(SCHEMA);
        int version = 0;
        {
            // The inner scope finalizes this query before the tables are altered and the
            // transaction commits.
            Statement query(_db, "PRAGMA user_version");
            if (query.step()) version = static_cast<int>(query.integer(0));
        }
        // SCHEMA does not set a version, so a new file still has 0 here and gets both upgrades,
        // while a file at version 2 gets just the third. The version check matters because ALTER
        // TABLE ADD COLUMN fails when the column exists.
        if (version < 2) _exec(SCHEMA_2);
        if (version < 3) _exec(SCHEMA_3);
        _exec("PRAGMA user_version = 3");
        _exec("COMMIT");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Transaction::Transaction(Database& db, Durability durability) : _db(db), _durable(durability == Durability::on_commit) {
    // SQLite takes the sync level only outside a transaction; the caller holds the connection throughout.
    if (_durable) _db._exec("PRAGMA synchronous = FULL");
    try {
        // If BEGIN fails, the destructor will not run, so the sync level raised above has to be
        // put back here.
        _db._exec("BEGIN IMMEDIATE");
    } catch (...) {
        _end();
        throw;
    }
}

// The result of ROLLBACK is ignored, since SQLite may already have rolled back by itself after an
// error such as a full disk.
Transaction::~Transaction() {
    if (!_done) {
        sqlite3_exec(_db._db, "ROLLBACK", nullptr, nullptr, nullptr);
        _end();
    }
}

void Transaction::commit() {
    // If COMMIT throws, _done stays false and the destructor rolls back and restores the sync
    // level.
    _db._exec("COMMIT");
    _done = true;
    _end();
}

// Runs after COMMIT or ROLLBACK, because the level cannot change inside a transaction. Without it,
// later ordinary commits would go on paying for a full sync.
void Transaction::_end() {
    if (_durable) sqlite3_exec(_db._db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
}

}  // namespace halvane::server
