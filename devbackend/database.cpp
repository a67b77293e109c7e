/*
 * Wraps the SQLite C API in move-only handles: a Database owns one connection, prepare hands out
 * Statements tied to it, and a Transaction brackets writes between BEGIN IMMEDIATE and COMMIT or
 * ROLLBACK. A Statement is bound, stepped row by row and read column by column, and is finalised
 * when destroyed; a step failure is remembered and surfaces from done. Connections are opened
 * without SQLite's own locking, so callers serialise every use.
 */
#include "devbackend/database.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace ostrilo::devbackend {

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_error(std::move(other.m_error))
{
    // Clearing the source's handle keeps its destructor from finalising the statement this object
    // now owns.
    other.m_stmt = nullptr;
}

Statement::~Statement()
{
    if (m_stmt) sqlite3_finalize(m_stmt);
}

Statement& Statement::bind(int index, const SqlValue& value)
{
    // Dispatches on the type the variant holds; the empty state binds SQL NULL.
    if (auto* text = std::get_if<std::string>(&value)) return bind_text(index, *text);
    if (auto* number = std::get_if<std::int64_t>(&value)) return bind_int(index, *number);
    return bind_null(index);
}

Statement& Statement::bind_text(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to stay valid for this
    // call.
    sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes)
{
    sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

Statement& Statement::bind_null(int index)
{
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

bool Statement::step()
{
    // Once a failure is recorded, every later step answers false without touching SQLite, so done
    // reports the first failure.
    if (m_error) return false;
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) m_error = sqlite3_errmsg(m_db);
    return false;
}

Result<void> Statement::done()
{
    while (step()) {
    }
    if (m_error) return fail(*m_error);
    return {};
}

bool Statement::is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

std::string Statement::text(int column) const
{
    // Reads through the blob accessor so text and blob columns both come back as raw bytes,
    // embedded zero bytes included; a NULL or empty value gives an empty string.
    const void* data = sqlite3_column_blob(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    if (!data || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

SqlValue Statement::value(int column) const
{
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return integer(column);
    // Text, blob and floating values all come back as text.
    default: return text(column);
    }
}

Result<Database> Database::open(const std::string& path)
{
    sqlite3* db = nullptr;
    const std::string name = path.empty() ? ":memory:" : path;
    // NOMUTEX drops SQLite's per-connection locking; the Store mutex is what serialises access.
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite may hand back a handle even when opening fails; it is closed here, and its
        // message is preferred over the bare text for the code.
        sqlite3_close(db);
        return fail("cannot open database " + name + ": " + message);
    }
    // Waits up to 5000 ms for another connection's lock instead of failing at once with a busy
    // error.
    sqlite3_busy_timeout(db, 5000);
    return Database(db);
}

Database::Database(Database&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }

Database::~Database()
{
    if (m_db) sqlite3_close(m_db);
}

Result<void> Database::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown SQLite error";
        sqlite3_free(message);
        return fail(text);
    }
    return {};
}

Statement Database::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored.
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "devbackend: cannot prepare statement: %s\n%.*s\n", sqlite3_errmsg(m_db),
                     static_cast<int>(sql.size()), sql.data());
        std::abort();
    }
    return Statement(m_db, stmt);
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Database::changes() const { return sqlite3_changes64(m_db); }

// IMMEDIATE takes the write lock at the start; if BEGIN fails the object stays closed, so commit
// answers an error and the destructor issues no ROLLBACK.
Transaction::Transaction(Database& db) : m_db(db) { m_open = static_cast<bool>(m_db.exec("BEGIN IMMEDIATE")); }

Transaction::~Transaction()
{
    if (m_open) (void)m_db.exec("ROLLBACK");
}

Result<void> Transaction::commit()
{
    if (!m_open) return fail("no transaction is open");
    // Marked closed before COMMIT runs, so the destructor never sends ROLLBACK afterwards,
    // whatever COMMIT answers.
    m_open = false;
    return m_db.exec("COMMIT");
}

} // namespace ostrilo::devbackend
