#pragma once

// The show's writes that must never hold the state lock while they wait for the disk: every
// audit entry as one row of a journal beside the project's stored log, and the media duration
// cache. One thread with a connection of its own writes them, in the order they were queued,
// as soon as it can (a few milliseconds later), so an entry older than a second has reached
// the database file and survives the process being killed.
//
// The project's stored log column keeps its form (the whole list as compact JSON). It is
// rewritten only when the session is saved; a temporary trigger on the state's connection then
// folds the journal rows it now holds into it, in the same transaction. A project load reads
// the column and then the journal rows the column does not hold yet.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "quibex_core/audit.hpp"
#include "quibex_core/database/sqlite.hpp"

namespace quibex_core::state {

class DiskWriter {
public:
    // Opens a second connection to the database file; throws database::sqlite::Error when it
    // cannot. The journal's tables must exist (install_audit_journal).
    explicit DiskWriter(const std::string& db_file);
    ~DiskWriter();  // writes what is queued, then ends its thread
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // One entry of a project's log, numbered by `seq`; the journal keeps at most about `keep`
    // rows of the project (the older ones are past the retention limit). Its text is written
    // on the writer's thread, so the caller (holding the state lock) only copies it.
    void append_audit(std::int64_t project_id, std::uint64_t seq, audit::AuditLogEntry entry, std::size_t keep);
    // A file's duration in the media cache, keyed as the database's own cache keys it.
    void cache_duration(std::string path, double secs);
    // Returns once everything queued before the call has been written (or has failed).
    void flush();
    // Database pages this writer has written so far (its connection's page writes).
    std::uint64_t pages_written() const { return pages_written_.load(); }

private:
    struct AuditRow {
        std::int64_t project_id;
        std::uint64_t seq;
        audit::AuditLogEntry entry;
        std::size_t keep;
    };
    struct Duration {
        std::string path;
        double secs;
    };
    using Op = std::variant<AuditRow, Duration>;

    void run();
    void write_batch(std::deque<Op>& batch);
    void write_row(const AuditRow& row);
    void trim(std::int64_t project_id, std::size_t keep);

    database::sqlite::Connection conn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Op> queue_;
    std::uint64_t queued_ = 0;   // ops ever queued
    std::uint64_t written_count_ = 0;  // ops ever taken and written (or failed)
    bool stop_ = false;
    // Journal rows per project as last counted plus those added since (writer thread only);
    // never below the true count, since only this writer adds rows.
    std::map<std::int64_t, std::size_t> rows_;
    std::atomic<std::uint64_t> pages_written_{0};
    std::thread thread_;
};

// Creates the journal's tables when missing, and on this connection the temporary table and
// trigger that fold a project's journal into its stored log whenever that column is written.
void install_audit_journal(database::sqlite::Connection& conn);
// The highest entry number the journal has used (0 when none).
std::uint64_t last_audit_journal_seq(database::sqlite::Connection& conn);
// Tells the fold trigger that the next write of the project's log column holds every entry up
// to `through_seq`.
void stage_audit_journal_save(database::sqlite::Connection& conn, std::int64_t project_id, std::uint64_t through_seq);

}  // namespace quibex_core::state
