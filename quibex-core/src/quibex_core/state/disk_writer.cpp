#include "quibex_core/state/disk_writer.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace sqlite = database::sqlite;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The journal: one row per entry, numbered across projects in the order the entries were
// made; and per project the number up to which its stored log column already holds them.
constexpr const char* kJournalTables = R"SQL(
CREATE TABLE IF NOT EXISTS audit_journal (
    seq INTEGER PRIMARY KEY,
    project_id INTEGER NOT NULL,
    entry TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_journal_by_project ON audit_journal (project_id, seq);
CREATE TABLE IF NOT EXISTS audit_journal_mark (
    project_id INTEGER PRIMARY KEY,
    through_seq INTEGER NOT NULL
);
)SQL";

// Every write of a project's log column (a save) holds the entries up to the number staged
// for it, or, unstaged (a project that is not open, saved after a load that read its journal),
// every journal row it has. The rows it now holds go, in the same transaction as the write, and
// the mark keeps a row queued before the save but written after it from coming back.
constexpr const char* kFoldTrigger = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS audit_journal_saving (
    project_id INTEGER PRIMARY KEY,
    through_seq INTEGER NOT NULL
);
CREATE TEMP TRIGGER IF NOT EXISTS audit_journal_fold AFTER UPDATE OF playback_audit_log ON projects
BEGIN
    INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (NEW.id, max(
        coalesce((SELECT through_seq FROM audit_journal_mark WHERE project_id = NEW.id), 0),
        coalesce((SELECT through_seq FROM audit_journal_saving WHERE project_id = NEW.id),
                 (SELECT max(seq) FROM audit_journal WHERE project_id = NEW.id), 0)));
    DELETE FROM audit_journal WHERE project_id = NEW.id
        AND seq <= (SELECT through_seq FROM audit_journal_mark WHERE project_id = NEW.id);
    DELETE FROM audit_journal_saving WHERE project_id = NEW.id;
END;
)SQL";

std::uint64_t page_writes(const sqlite::Connection& conn) {
    int current = 0, highest = 0;
    if (sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) != SQLITE_OK) return 0;
    return current < 0 ? 0 : static_cast<std::uint64_t>(current);
}

}  // namespace

void install_audit_journal(sqlite::Connection& conn) {
    conn.execute_batch(kJournalTables);
    conn.execute_batch(kFoldTrigger);
}

std::uint64_t last_audit_journal_seq(sqlite::Connection& conn) {
    auto q = conn.prepare(
        "SELECT max(coalesce((SELECT max(seq) FROM audit_journal), 0), "
        "coalesce((SELECT max(through_seq) FROM audit_journal_mark), 0))");
    if (!q.step()) return 0;
    const auto v = q.get_i64(0).value_or(0);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

void stage_audit_journal_save(sqlite::Connection& conn, std::int64_t project_id, std::uint64_t through_seq) {
    conn.prepare_cached("INSERT OR REPLACE INTO audit_journal_saving (project_id, through_seq) VALUES (?1, ?2)")
        .bind(1, project_id)
        .bind(2, static_cast<std::int64_t>(through_seq))
        .run();
}

DiskWriter::DiskWriter(const std::string& db_file)
    : conn_(sqlite::Connection::open(db_file, sqlite::default_open_flags(), kBusyTimeoutMs)) {
    // The main connection has put the file in WAL mode; this one only needs the same
    // durability trade-off (a commit survives the process, not a power cut).
    conn_.execute("PRAGMA synchronous = NORMAL");
    thread_ = std::thread([this] { run(); });
}

DiskWriter::~DiskWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DiskWriter::append_audit(std::int64_t project_id, std::uint64_t seq, audit::AuditLogEntry entry, std::size_t keep) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(AuditRow{project_id, seq, std::move(entry), keep});
        ++queued_;
    }
    wake_.notify_one();
}

void DiskWriter::cache_duration(std::string path, double secs) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(Duration{std::move(path), secs});
        ++queued_;
    }
    wake_.notify_one();
}

void DiskWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    written_.wait(lock, [&] { return written_count_ >= target || !thread_.joinable(); });
}

void DiskWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left to write
        std::deque<Op> batch;
        batch.swap(queue_);
        lock.unlock();
        write_batch(batch);
        lock.lock();
        written_count_ += batch.size();
        written_.notify_all();
    }
}

void DiskWriter::write_batch(std::deque<Op>& batch) {
    // One transaction for everything that queued up meanwhile: a burst of triggers costs one
    // commit, and each entry still costs the same whatever the length of the log.
    const auto status = database::capture([&] {
        conn_.execute("BEGIN IMMEDIATE");
        sqlite::TxGuard guard(conn_);
        for (const Op& op : batch) {
            if (const auto* row = std::get_if<AuditRow>(&op)) {
                write_row(*row);
            } else {
                const auto& d = std::get<Duration>(op);
                struct stat st {};
                if (::stat(d.path.c_str(), &st) != 0) continue;
                conn_.prepare_cached(
                         "INSERT OR REPLACE INTO file_cache (file_path, duration_secs, file_size, last_modified)\n"
                         " VALUES (?1, ?2, ?3, ?4)")
                    .bind(1, database::path_text(database::cache_path_key(d.path)))
                    .bind(2, d.secs)
                    .bind(3, static_cast<std::int64_t>(st.st_size))
                    .bind(4, st.st_mtim.tv_sec < 0 ? std::int64_t{0} : static_cast<std::int64_t>(st.st_mtim.tv_sec))
                    .run();
            }
        }
        conn_.execute("COMMIT");
    });
    if (!status.ok()) {
        // What was not written stays in the open project's log and reaches the file with the
        // next save; counts may be off now, so they are taken again.
        rows_.clear();
        for (const Op& op : batch)
            if (std::holds_alternative<AuditRow>(op)) {
                log_line("[quibex] save_project_audit_log failed: " + status.error().text());
                break;
            }
    }
    pages_written_.store(page_writes(conn_));
}

void DiskWriter::write_row(const AuditRow& row) {
    std::string text;
    try {
        text = json::to_json(row.entry);
    } catch (const std::exception& e) {
        // The entry stays in the open project's log; only its journal row is missing.
        log_line(std::string("[quibex] save_project_audit_log failed: ") + e.what());
        return;
    }
    // A row that a save has already folded into the stored column is not written again.
    auto q = conn_.prepare_cached(
        "INSERT OR IGNORE INTO audit_journal (seq, project_id, entry) SELECT ?1, ?2, ?3 "
        "WHERE ?1 > coalesce((SELECT through_seq FROM audit_journal_mark WHERE project_id = ?2), 0)");
    q.bind(1, static_cast<std::int64_t>(row.seq)).bind(2, row.project_id).bind_text_unowned(3, text).run();
    if (conn_.changes() == 0) return;
    auto it = rows_.find(row.project_id);
    if (it == rows_.end()) {
        auto c = conn_.prepare_cached("SELECT count(*) FROM audit_journal WHERE project_id = ?1");
        c.bind(1, row.project_id);
        const std::size_t n = c.step() ? static_cast<std::size_t>(c.get_i64(0).value_or(0)) : 0;
        it = rows_.emplace(row.project_id, n).first;
    } else {
        ++it->second;
    }
    // Past the retention limit the oldest rows are of no use; they are cut in batches, so
    // the count is taken again only once every few hundred appends.
    const std::size_t slack = std::max<std::size_t>(row.keep / 8, 64);
    if (it->second > row.keep + slack) trim(row.project_id, row.keep);
}

void DiskWriter::trim(std::int64_t project_id, std::size_t keep) {
    auto c = conn_.prepare_cached("SELECT count(*) FROM audit_journal WHERE project_id = ?1");
    c.bind(1, project_id);
    std::size_t n = c.step() ? static_cast<std::size_t>(c.get_i64(0).value_or(0)) : 0;
    c.reset();
    if (n > keep) {
        conn_.prepare_cached(
                 "DELETE FROM audit_journal WHERE seq IN "
                 "(SELECT seq FROM audit_journal WHERE project_id = ?1 ORDER BY seq LIMIT ?2)")
            .bind(1, project_id)
            .bind(2, static_cast<std::int64_t>(n - keep))
            .run();
        n = keep;
    }
    rows_[project_id] = n;
}

}  // namespace quibex_core::state
