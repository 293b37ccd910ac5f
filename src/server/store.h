// The server's metadata store: one SQLite database in WAL mode, reached only through prepared statements
// with bound parameters. A single connection is shared by the request threads behind one mutex, which keeps
// every read-check-write sequence (quota, session state) atomic without retry loops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace halvane::server {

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
    std::mutex& mutex() { return _mutex; }

private:
    void _exec(const char* sql);
    void _create_schema();

    sqlite3* _db = nullptr;
    std::mutex _mutex;

    friend class Transaction;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed. The caller holds the mutex.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& _db;
    bool _done = false;
};

}  // namespace halvane::server
