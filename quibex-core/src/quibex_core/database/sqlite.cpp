/*
 * Wraps SQLite connections and prepared statements in owning objects and turns SQLite's error
 * codes into thrown Errors. open() makes an Impl that the connection shares with its statements;
 * prepare() and prepare_cached() hand out statements to be bound, stepped and read by column. A
 * released cached statement goes to the Impl's idle list and is handed out again for the same SQL.
 * Closing sets the Impl's handle to null, so that statements still held are finalised on release
 * instead of being kept. A statement that was stepped must be reset before it is bound again.
 */
#include "quibex_core/database/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <utility>

#include "quibex_json/writer.hpp"

namespace quibex_core::database::sqlite {

struct Connection::Impl {
    sqlite3* db = nullptr;
    std::uint64_t serial = 0;
    // Idle cached statements, most recently used first.
    struct Idle {
        std::string sql;
        sqlite3_stmt* stmt;
        Statement::ColumnMap map;
    };
    std::list<Idle> idle;
    std::size_t capacity = 32;
    int busy_timeout_ms = 0;
    std::shared_ptr<const std::atomic<bool>> give_up;

    ~Impl() { close(); }

    void finalize_idle() noexcept {
        for (auto& i : idle) sqlite3_finalize(i.stmt);
        idle.clear();
    }
    void close() noexcept {
        // After close_v2 SQLite keeps the connection until its last statement is finalised, and
        // idle ones have no Statement object left to do that.
        finalize_idle();
        if (db) {
            // close_v2 lets statements that are still held finish later; they are
            // finalised when their Statement objects go.
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }
    [[noreturn]] void fail(int rc) const {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db ? sqlite3_extended_errcode(db) : rc;
        // The handle's latest error need not be the one behind `rc`. The low byte is the primary
        // code: 261 & 0xff is 5, so 261 is kept for an `rc` of 5, while a handle reporting 1 gives
        // way to `rc`.
        if ((code & 0xff) != (rc & 0xff)) code = rc;
        throw Error(code, std::move(msg), db ? sqlite3_system_errno(db) : 0);
    }
};

int default_open_flags() {
    // With NOMUTEX SQLite does not lock the connection itself, so two threads must not use one at
    // the same time.
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Error generic_error(std::string message) { return Error(SQLITE_ERROR, std::move(message)); }

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Dropping the pointer alone would leave the old database open for as long as a statement
        // shares its Impl.
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Connection::~Connection() { close(); }

const char* file_layer_for(const std::string& path) {
    // Null selects SQLite's default file layer. The prefix test also takes in names with
    // parameters, such as "file::memory:?cache=shared".
    if (path.empty() || path == ":memory:" || path.rfind("file::memory:", 0) == 0) return nullptr;
    return kPrivateIndexLayer;
}

Connection Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, file_layer_for(path));
    // A failed open usually still yields a handle, which holds the error's details and must be
    // closed after they are read. Closing a null one does nothing.
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db ? sqlite3_extended_errcode(db) : rc;
        const int sys = db ? sqlite3_system_errno(db) : 0;
        sqlite3_close_v2(db);
        throw Error(code, std::move(msg), sys);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    Connection c;
    static std::atomic<std::uint64_t> opened{0};
    c.impl_ = std::make_shared<Impl>();
    c.impl_->db = db;
    c.impl_->busy_timeout_ms = busy_timeout_ms;
    // Counts from 1 over the whole process, which leaves 0 for serial() to report a closed
    // connection.
    c.impl_->serial = ++opened;
    return c;
}

bool Connection::is_open() const { return impl_ && impl_->db; }

void Connection::close() noexcept {
    if (impl_) impl_->close();
    impl_.reset();
}

[[noreturn]] void Connection::fail(int rc) const {
    if (!impl_) throw Error(SQLITE_MISUSE, "connection is closed");
    impl_->fail(rc);
}

sqlite3* Connection::handle() const { return impl_ ? impl_->db : nullptr; }

std::uint64_t Connection::serial() const { return impl_ && impl_->db ? impl_->serial : 0; }

// A connection has one busy handler, so this one replaces the timeout set in open(). With a null
// flag just the timeout applies.
void Connection::give_up_waiting_while(std::shared_ptr<const std::atomic<bool>> flag) {
    if (!is_open()) return;
    impl_->give_up = std::move(flag);
    // SQLite's own busy timeout, step for step, cut short while the flag is set.
    auto wait = [](void* arg, int count) -> int {
        const auto* impl = static_cast<const Impl*>(arg);
        // Returning 0 makes the blocked call fail with SQLITE_BUSY. The flag is read between
        // sleeps, so a sleep already begun (100 ms at the longest) runs out first.
        if (impl->give_up && impl->give_up->load()) return 0;
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
        constexpr int kSteps = static_cast<int>(sizeof kDelays / sizeof kDelays[0]);
        int delay = kDelays[kSteps - 1];
        // `prior` is the time waited so far. Past the table each wait is 100 ms: count 12 gives
        // 228 + 100 * (12 - 11) = 328.
        int prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
        if (count < kSteps) {
            delay = kDelays[count];
            prior = kTotals[count];
        }
        // The last wait is cut to end at the timeout. With 250 ms, count 11 has 228 behind it and
        // sleeps 22 instead of 100; count 12 gets 250 - 328, below zero, and gives up.
        if (prior + delay > impl->busy_timeout_ms) {
            delay = impl->busy_timeout_ms - prior;
            if (delay <= 0) return 0;
        }
        sqlite3_sleep(delay);
        return 1;
    };
    // The handler is given the Impl's address because that stays the same when the Connection is
    // moved.
    sqlite3_busy_handler(impl_->db, wait, impl_.get());
}

void Connection::execute_batch(const std::string& sql) {
    if (!is_open()) throw Error(SQLITE_MISUSE, "connection is closed");
    char* err = nullptr;
    // Runs the statements in turn and stops at the first that fails; the ones before it are not
    // undone by this call.
    int rc = sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int code = sqlite3_extended_errcode(impl_->db);
        if ((code & 0xff) != (rc & 0xff)) code = rc;
        throw Error(code, std::move(msg), sqlite3_system_errno(impl_->db));
    }
}

void Connection::execute(std::string_view sql) { prepare(sql).run(); }

Statement Connection::prepare(std::string_view sql) {
    if (!is_open()) throw Error(SQLITE_MISUSE, "connection is closed");
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a view need not end in a zero byte. Without a tail pointer,
    // only the first statement of the text is compiled.
    int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) impl_->fail(rc);
    // Blank text or a lone comment compiles without an error, but to no statement.
    if (!stmt) throw Error(SQLITE_MISUSE, "empty statement");
    return Statement(impl_, stmt, false, std::string());
}

// The text must match exactly. A statement leaves the idle list while in use, so asking for the
// same SQL twice at once gives two separate statements.
Statement Connection::prepare_cached(std::string_view sql) {
    if (!is_open()) throw Error(SQLITE_MISUSE, "connection is closed");
    for (auto it = impl_->idle.begin(); it != impl_->idle.end(); ++it) {
        if (it->sql == sql) {
            Statement s(impl_, it->stmt, true, std::move(it->sql));
            s.map_ = std::move(it->map);
            impl_->idle.erase(it);
            return s;
        }
    }
    Statement s = prepare(sql);
    s.cached_ = true;
    s.sql_ = std::string(sql);
    return s;
}

void Connection::set_cache_capacity(std::size_t capacity) {
    if (!impl_) return;
    impl_->capacity = capacity;
    // The back of the list is the least recently used. With a capacity of 0, release() finalises
    // each statement at once.
    while (impl_->idle.size() > capacity) {
        sqlite3_finalize(impl_->idle.back().stmt);
        impl_->idle.pop_back();
    }
}

void Connection::clear_cache() noexcept {
    if (impl_) impl_->finalize_idle();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }
int Connection::changes() const { return sqlite3_changes(handle()); }
bool Connection::autocommit() const { return handle() == nullptr || sqlite3_get_autocommit(handle()) != 0; }

std::string Connection::filename() const {
    const char* f = handle() ? sqlite3_db_filename(handle(), "main") : nullptr;
    return f ? std::string(f) : std::string();
}

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(std::shared_ptr<Connection::Impl> owner, sqlite3_stmt* stmt, bool cached, std::string sql)
    : owner_(std::move(owner)), stmt_(stmt), cached_(cached), sql_(std::move(sql)) {}

Statement::Statement(Statement&& o) noexcept
    : owner_(std::move(o.owner_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cached_(o.cached_),
      sql_(std::move(o.sql_)),
      map_(std::move(o.map_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        cached_ = o.cached_;
        sql_ = std::move(o.sql_);
        map_ = std::move(o.map_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!stmt_) return;
    if (cached_ && owner_ && owner_->db) {
        // The reset ends a read left unfinished, which would otherwise keep its lock while the
        // statement sits idle. Clearing the bindings drops pointers to text bound without a copy.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        owner_->idle.push_front({std::move(sql_), stmt_, std::move(map_)});
        while (owner_->idle.size() > owner_->capacity) {
            sqlite3_finalize(owner_->idle.back().stmt);
            owner_->idle.pop_back();
        }
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    owner_.reset();
}

// Parameters are numbered from 1, while columns are numbered from 0.
void Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) owner_->fail(rc);
}

Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}
Statement& Statement::bind_i64(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind_f64(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind_text(int index, std::string_view value) {
    check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

// SQLite makes no copy here: the bytes must stay in place unchanged until the parameter is bound
// again or cleared, or the statement is finalised.
Statement& Statement::bind_text_unowned(int index, std::string_view value) {
    check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

// `source` must stand on a row. The value keeps its storage type and does not pass get_text()'s
// UTF-8 check.
Statement& Statement::bind_column_of(int index, const Statement& source, int column) {
    check_bind(sqlite3_bind_value(stmt_, index, sqlite3_column_value(source.stmt_, column)));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable; the error is the one of the step.
    std::string msg = sqlite3_errmsg(owner_->db);
    // Read before the reset, which may itself change what the connection reports.
    int code = sqlite3_extended_errcode(owner_->db);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    const int sys = sqlite3_system_errno(owner_->db);
    sqlite3_reset(stmt_);
    throw Error(code, std::move(msg), sys);
}

void Statement::run() {
    // A statement that yields rows has finished only once step() returns false, so its rows are
    // stepped over and dropped.
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? std::string(n) : std::string();
}

std::optional<int> Statement::column_index(std::string_view name) {
    // A statement prepared again (the table changed since) may have other columns.
    const int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (map_.reprepares != reprepares) {
        map_.names.clear();
        map_.columns.clear();
        const int n = column_count();
        map_.columns.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            const char* c = sqlite3_column_name(stmt_, i);
            const std::string_view v = c ? std::string_view(c) : std::string_view();
            // Offsets rather than views, since `names` may move in memory as it grows or when the
            // map changes hands. Columns "id" and "name" give "idname" with offsets 0 and 2.
            map_.columns.push_back(
                {static_cast<std::uint32_t>(map_.names.size()), static_cast<std::uint32_t>(v.size()), i});
            map_.names.append(v);
        }
        std::sort(map_.columns.begin(), map_.columns.end(), [this](const auto& a, const auto& b) {
            const int c = map_.name_of(a).compare(map_.name_of(b));
            // Equal names are ordered by position, so the search below finds the leftmost: "id" at
            // columns 0 and 3 gives 0.
            return c < 0 || (c == 0 && a.index < b.index);
        });
        map_.reprepares = reprepares;
    }
    auto it = std::lower_bound(map_.columns.begin(), map_.columns.end(), name,
                               [this](const auto& c, std::string_view n) { return map_.name_of(c) < n; });
    if (it == map_.columns.end() || map_.name_of(*it) != name) return std::nullopt;
    return it->index;
}

Type Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return Type::Integer;
        case SQLITE_FLOAT: return Type::Real;
        case SQLITE_TEXT: return Type::Text;
        case SQLITE_BLOB: return Type::Blob;
        default: return Type::Null;
    }
}

std::optional<std::int64_t> Statement::get_i64(int index) const {
    // SQLite leaves the result for a column out of range undefined, so it is never asked.
    if (index < 0 || index >= column_count()) return std::nullopt;
    // Nothing is converted: the text "12" or the real 3.0 gives nothing.
    if (column_type(index) != Type::Integer) return std::nullopt;
    return sqlite3_column_int64(stmt_, index);
}

std::optional<double> Statement::get_f64(int index) const {
    if (index < 0 || index >= column_count()) return std::nullopt;
    switch (column_type(index)) {
        case Type::Real: return sqlite3_column_double(stmt_, index);
        case Type::Integer: return static_cast<double>(sqlite3_column_int64(stmt_, index));
        default: return std::nullopt;
    }
}

std::optional<std::string> Statement::get_text(int index) const {
    if (index < 0 || index >= column_count()) return std::nullopt;
    if (column_type(index) != Type::Text) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    // Asked after the text, so that the count is that of its UTF-8 form.
    int n = sqlite3_column_bytes(stmt_, index);
    std::string s(p ? reinterpret_cast<const char*>(p) : "", static_cast<std::size_t>(n));
    // SQLite does not check the encoding of stored text, so a bad one is treated as absent.
    if (!quibex_json::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// ---- TxGuard ------------------------------------------------------------------------------

TxGuard::~TxGuard() {
    // After COMMIT no transaction is open and there is nothing to undo.
    if (conn_->is_open() && !conn_->autocommit()) sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quibex_core::database::sqlite
