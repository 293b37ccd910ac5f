// The server's metadata store: one SQLite database in WAL mode, reached only through prepared statements
// with bound parameters. One write connection is shared by the request threads behind one mutex, which keeps
// every read-check-write sequence (quota, session state) atomic without retry loops; plain reads borrow a
// connection of their own from a pool, so they neither wait behind writers nor behind each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halvane::server {

// The disk under the data folder is full (SQLITE_FULL, ENOSPC): the request cannot be stored.
class StorageFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read ran past the time allowed for one request and was interrupted.
class ReadTooLong : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;

    // Parameters are numbered from 1, as in SQL "?1".
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullptr_t);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // Binds every argument in order from parameter 1.
    template <typename... Args>
    Statement& with(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;

private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _statement = nullptr;
};

class Database;

// A read-only connection borrowed from the database's pool for the life of this object. Each read sees one
// consistent snapshot per statement and never holds the write mutex.
class Reader {
public:
    // `time_limit` > 0 interrupts any statement of this reader that runs longer (ReadTooLong).
    explicit Reader(Database& db, std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Statement prepare(std::string_view sql);

private:
    static int _progress(void* self);

    Database& _db;
    sqlite3* _connection = nullptr;
    std::chrono::steady_clock::time_point _deadline{};
};

// The write connection's mutex. Checkpoints wait until it is released, when the holder's statements are
// all finished: a checkpoint beside a statement still open on the same connection cannot reach the end of
// the log, and a log that is never fully checkpointed is never reused and grows without bound.
class WriteMutex {
public:
    explicit WriteMutex(Database& db) : _db(db) {}
    void lock() { _mutex.lock(); }
    bool try_lock() { return _mutex.try_lock(); }
    void unlock();

private:
    Database& _db;
    std::mutex _mutex;
};

class Database {
public:
    // Opens (creating when needed) the database file and brings its schema up to date.
    explicit Database(const std::filesystem::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Statement prepare(std::string_view sql) { return Statement(_db, sql); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // Guards the connection; hold it for every statement and for the whole of a transaction.
    WriteMutex& mutex() { return _mutex; }
    // Moves every logged page into the database and truncates the write-ahead log (maintenance).
    void checkpoint();

private:
    void _exec(const char* sql);
    void _create_schema();
    sqlite3* _open_reader();
    static int _wal_written(void* self, sqlite3* db, const char* name, int pages);
    // Runs the checkpoint that the last commits asked for; called with the write mutex held, nothing open.
    void _checkpoint_if_due() noexcept;

    std::filesystem::path _path;
    sqlite3* _db = nullptr;
    WriteMutex _mutex{*this};
    int _wal_pages = 0;
    std::mutex _pool_mutex;
    std::vector<sqlite3*> _idle_readers;

    friend class Transaction;
    friend class Reader;
    friend class WriteMutex;
};

// How much a transaction's commit waits for. The database runs with synchronous = NORMAL: a commit is
// atomic and survives a crash of the process, and the log is synced at each checkpoint, but a power cut may
// take the last commits back. A durable commit syncs the log before it returns, which also makes every commit
// before it durable; whatever the server acknowledges as kept (a restore point, an account change) uses it.
enum class Durability { after_checkpoint, on_commit };

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed. The caller holds the mutex.
class Transaction {
public:
    explicit Transaction(Database& db, Durability durability = Durability::after_checkpoint);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    void _end();

    Database& _db;
    bool _done = false;
    bool _durable = false;
};

}  // namespace halvane::server
