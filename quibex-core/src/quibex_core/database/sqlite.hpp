#pragma once

// A thin RAII layer over the SQLite C API: one owned connection, prepared statements with a
// per-connection cache, numbered parameters, a column-name lookup built once per statement
// run, type-checked column reads (text only when it is valid UTF-8) and a rollback guard.
//
// Every failure is thrown as `sqlite::Error`, carrying SQLite's extended result code and the
// connection's message for the failing call. Statement texts handed to this layer are
// constants of the program; outside values only ever travel as bound parameters.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quibex_core::database::sqlite {

class Error : public std::runtime_error {
public:
    Error(int code, std::string message, int system_errno = 0)
        : std::runtime_error(std::move(message)), code_(code), system_errno_(system_errno) {}
    // The extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_CORRUPT, ...).
    int code() const { return code_; }
    // The primary result code (the low eight bits).
    int primary_code() const { return code_ & 0xff; }
    // The operating system's error number behind an I/O failure (ENOSPC, EACCES, ...); 0 when
    // there was none.
    int system_errno() const { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

// Storage class of a column value in the current row.
enum class Type { Integer, Real, Text, Blob, Null };

// Open flags used by the project database: read-write, create, URI names, no internal mutex.
int default_open_flags();

// SQLite's file layer that every connection of this program to a file goes through. The first
// connection to a file takes a write lock on it for the whole process, so no other process can
// read or write it while the program has it open; the connections of this process share the
// log's index in the process's own memory instead of in a "-shm" file mapped beside the
// database. A "-shm" file removed, cut short or filled with other bytes under the running
// program is then no part of the database: nothing is read from it, and a mapping of a file
// cut short (which ends the process on its next touch) is never made.
inline constexpr const char* kPrivateIndexLayer = "unix-excl";
// The layer for a connection to `path`: the one above for a file, SQLite's default for a
// database in memory.
const char* file_layer_for(const std::string& path);

class Statement;

class Connection {
public:
    Connection() = default;
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens `path` with the given flags, extended result codes on and the busy timeout.
    static Connection open(const std::string& path, int flags, int busy_timeout_ms);

    bool is_open() const;
    // Finalises every statement of the cache and closes the connection.
    void close() noexcept;

    // Runs one or more statements separated by semicolons (no parameters, rows ignored).
    void execute_batch(const std::string& sql);
    // Runs one statement without parameters to its end (rows ignored).
    void execute(std::string_view sql);

    // A statement of its own, finalised when the returned object goes.
    Statement prepare(std::string_view sql);
    // A statement from the per-connection cache; it goes back (reset, bindings cleared)
    // when the returned object goes.
    Statement prepare_cached(std::string_view sql);
    // Statements kept in the cache at most; the least recently used one goes first.
    void set_cache_capacity(std::size_t capacity);
    void clear_cache() noexcept;

    std::int64_t last_insert_rowid() const;
    int changes() const;
    // True while no transaction is open.
    bool autocommit() const;
    // The file name of the main schema ("" for an in-memory database).
    std::string filename() const;
    sqlite3* handle() const;
    // A number no other connection of this process has had (0 when closed): tells a connection
    // opened anew from the one it replaced, even at the same address.
    std::uint64_t serial() const;
    // While `flag` is set, a statement that meets another connection's lock fails at once as
    // busy instead of waiting out the busy timeout: the other connection holds the lock until
    // this one is replaced, so the wait would only hold up the caller.
    void give_up_waiting_while(std::shared_ptr<const std::atomic<bool>> flag);

    // Throws the connection's current error for the result code `rc`.
    [[noreturn]] void fail(int rc) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    friend class Statement;
};

class Statement {
public:
    // The result columns' names, one after the other, and per column where its name lies and
    // its index, sorted by name (then index, so the first column of a name is found). Built in
    // two allocations at the first lookup, and kept with a cached statement while SQLite has
    // not prepared the statement again (a changed table), so a statement read once per project
    // load does not build it every time.
    struct ColumnMap {
        struct ColumnName {
            std::uint32_t offset;
            std::uint32_t length;
            int index;
        };
        std::string names;
        std::vector<ColumnName> columns;
        // How often SQLite had prepared the statement again when the map was built (-1: not
        // built).
        int reprepares = -1;

        std::string_view name_of(const ColumnName& c) const { return std::string_view(names).substr(c.offset, c.length); }
    };

    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...).
    Statement& bind_null(int index);
    Statement& bind_i64(int index, std::int64_t value);
    Statement& bind_f64(int index, double value);
    Statement& bind_text(int index, std::string_view value);
    // The same without a copy: the text must stay unchanged until the statement is stepped
    // and reset. For large values written once (a whole log column), where the copy costs.
    Statement& bind_text_unowned(int index, std::string_view value);
    // Binds column `column` of the current row of `source` exactly as stored (any storage
    // class); `source` may run on another connection.
    Statement& bind_column_of(int index, const Statement& source, int column);

    Statement& bind(int index, std::nullptr_t) { return bind_null(index); }
    Statement& bind(int index, double value) { return bind_f64(index, value); }
    Statement& bind(int index, float value) { return bind_f64(index, static_cast<double>(value)); }
    Statement& bind(int index, std::string_view value) { return bind_text(index, value); }
    Statement& bind(int index, const std::string& value) { return bind_text(index, value); }
    Statement& bind(int index, const char* value) { return bind_text(index, value); }
    Statement& bind(int index, bool value) { return bind_i64(index, value ? 1 : 0); }
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Statement& bind(int index, T value) {
        return bind_i64(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind_null(index);
    }

    // Steps once: true when a row is ready, false at the end.
    bool step();
    // Steps to the end, ignoring rows.
    void run();
    // Resets the statement and clears its bindings.
    void reset();

    int column_count() const;
    std::string column_name(int index) const;
    // The index of a result column by name; the map is built from the statement's column
    // names at the first lookup and then reused for every row and every later run, until
    // SQLite prepares the statement again.
    std::optional<int> column_index(std::string_view name);

    Type column_type(int index) const;
    // Typed reads of the current row; nothing when the stored value is of another kind.
    std::optional<std::int64_t> get_i64(int index) const;        // INTEGER only
    std::optional<double> get_f64(int index) const;              // REAL, or INTEGER widened
    std::optional<std::string> get_text(int index) const;        // TEXT that is valid UTF-8

    bool valid() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(std::shared_ptr<Connection::Impl> owner, sqlite3_stmt* stmt, bool cached, std::string sql);
    void release() noexcept;
    void check_bind(int rc) const;

    std::shared_ptr<Connection::Impl> owner_;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
    std::string sql_;
    ColumnMap map_;
};

// Rolls back on destruction unless no transaction is open any more (after COMMIT).
// Create it only after a successful BEGIN.
class TxGuard {
public:
    explicit TxGuard(Connection& conn) : conn_(&conn) {}
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    ~TxGuard();

private:
    Connection* conn_;
};

// The message and code of an error that is not from a statement (e.g. our own checks).
Error generic_error(std::string message);

}  // namespace quibex_core::database::sqlite
