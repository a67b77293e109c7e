#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrilo::devbackend {

// A value bound to or read from a statement: SQL NULL, text (also used for blobs) or an integer.
using SqlValue = std::variant<std::monostate, std::string, std::int64_t>;

class Database;

// One prepared statement. Values are always bound as parameters, never spliced into SQL text.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, const SqlValue& value);
    Statement& bind_text(int index, std::string_view text);
    Statement& bind_blob(int index, std::string_view bytes);
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_null(int index);

    // Advances to the next row: true while there is one. A failure is kept and reported by `done`.
    bool step();
    // Runs the statement to its end; answers the first failure, if any.
    Result<void> done();

    bool is_null(int column) const;
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    SqlValue value(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    std::optional<std::string> m_error;
};

// One SQLite connection. Not thread-safe: the caller serialises access.
class Database {
public:
    // Opens (creating when needed) the database file; an empty path keeps the data in memory.
    static Result<Database> open(const std::string& path);

    Database(Database&& other) noexcept;
    Database& operator=(Database&&) = delete;
    ~Database();

    Result<void> exec(const char* sql);
    // Prepares a statement; SQL errors in the stand-in's own fixed statements are programming
    // faults, so a statement that does not prepare aborts with the SQLite message.
    Statement prepare(std::string_view sql);
    std::int64_t changes() const;

private:
    explicit Database(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
};

// Runs `BEGIN IMMEDIATE` and rolls back at the end unless `commit` was called.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Result<void> commit();

private:
    Database& m_db;
    bool m_open = false;
};

} // namespace ostrilo::devbackend
