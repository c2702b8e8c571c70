#pragma once

// The stored playback audit log: one row per entry in `audit_journal`, numbered by `seq` in
// the order the entries were made, each row holding the entry's compact JSON and the texts the
// viewer's filters compare (kind, source, cart in capitals, the search text in small letters),
// so that the log is paged and filtered by SQLite and never has to be read whole.
//
// Files written before the log had rows of its own keep a project's entries in the project
// row's `playback_audit_log` column (the whole list as compact JSON), with the rows numbered
// past the project's mark in `audit_journal_mark` following them. Opening such a file moves
// the column's entries into rows numbered before every other row, empties the column and
// lowers the mark below them (`ensure`): a reader that takes the column and then the rows past
// the mark still reads the whole log, in order, from a file in either form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audit.hpp"
#include "quibex_core/database/sqlite.hpp"

namespace quibex_core::database::audit_store {

// What the filters compare, made from the entry when its row is written.
struct Derived {
    std::string kind;                // text form of the kind
    std::string source;              // as stored
    std::optional<std::string> cart; // in capitals (a to z only); absent without a cart
    std::string search;              // the searched fields in small letters (A to Z only), each followed by a space
};
Derived derive(const audit::AuditLogEntry& entry);

// The tables and their indexes; the filter texts of rows written without them (by an older
// version); the entries of every project's log column moved into rows; and the rows of deleted
// projects dropped. Safe to run on every open: with nothing to do it costs a few indexed
// look-ups per project.
void ensure(sqlite::Connection& conn);

// The highest entry number used so far (0 when none).
std::uint64_t last_seq(sqlite::Connection& conn);

// Writes one entry's row unless the project's mark says it is stored already; true when written.
bool insert(sqlite::Connection& conn, std::int64_t project_id, std::uint64_t seq, const std::string& entry_json,
            const Derived& derived);
// The number of rows the project's log holds.
std::uint64_t count(sqlite::Connection& conn, std::int64_t project_id);
// The most rows one trim removes: a lowered retention is worked off in steps this small, so
// that a row or a save queued behind a step waits a few milliseconds, never the whole delete,
// and a kill in the middle loses one step, not what was written before it.
inline constexpr std::size_t kTrimStep = 1000;
// Drops the oldest rows of the project's log past the newest `keep`, at most `most` of them;
// `held` is the number it holds before and after. Returns how many went.
std::size_t trim(sqlite::Connection& conn, std::int64_t project_id, std::size_t keep, std::uint64_t& held,
                 std::size_t most = kTrimStep);

// Replaces the project's whole log by `entries` (oldest first): a project stored from a record
// (a pack, a recovered file). Runs inside the caller's transaction.
void replace(sqlite::Connection& conn, std::int64_t project_id, const std::vector<audit::AuditLogEntry>& entries);

// The log as a project load reads it, after the entries of the project row's column (which a
// file in the older form still has): the whole log, or only its newest `newest` entries. An
// unreadable row is dropped with a line of its own.
void read(sqlite::Connection& conn, std::int64_t project_id, std::vector<audit::AuditLogEntry>& log,
          std::optional<std::size_t> newest = std::nullopt);

// ---- the viewer and the exports -------------------------------------------------------------

// The filters, already in the form the rows hold (empty texts filter nothing).
struct Query {
    std::optional<std::string> kind;    // a kind's text form; nothing: every kind
    std::optional<std::string> source;  // exactly; nothing: every source
    std::string cart;                   // in capitals; a substring of the cart
    std::string search;                 // in small letters; a substring of the search text
};

struct Page {
    std::uint64_t total = 0;    // entries the log holds
    std::uint64_t matched = 0;  // entries that pass the filters
    std::vector<std::string> sources;  // every source text of the log, as stored, once each, in byte order
    std::vector<audit::AuditLogEntry> rows;  // newest first
    // Where the next page begins (the number of the last row given); nothing at the end.
    std::optional<std::int64_t> next;
};

// Up to `count` of the entries that pass, newest first, from the newest one older than `before`
// (or from the newest of all). The counts and the sources come with the first page only
// (`before` absent); later pages carry the rows and where the next begins.
Page page(sqlite::Connection& conn, std::int64_t project_id, const Query& query, std::optional<std::int64_t> before,
          std::size_t count);

// Every entry of the project's log, oldest first, read a page at a time in one read
// transaction (the log as it was when it began). False when the file could not be read.
bool for_each(sqlite::Connection& conn, std::int64_t project_id,
              const std::function<void(const audit::AuditLogEntry&)>& f);

}  // namespace quibex_core::database::audit_store
