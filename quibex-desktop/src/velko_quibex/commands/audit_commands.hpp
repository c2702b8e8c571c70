#pragma once

// The audit log viewer's commands: a filtered page of the log and the CSV and key=value text
// exports. Both read the stored log (database/audit_store.hpp) on a connection of their own,
// without the state lock: the filters run in SQL and pages follow each other by entry number
// (newest first), so neither the log's length nor a keystroke holds up the show.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audit.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The log as the state holds it.
using AuditLog = std::deque<quibex_core::audit::AuditLogEntry>;

struct AuditFilter {
    std::string kind = "all";    // "all" or the text form of a kind
    std::string source = "all";  // "all" or a source exactly
    std::string cart;            // substring of the cart, any case; blank: no filter
    std::string search;          // substring of the searched fields, any case; blank: no filter
};

struct AuditView {
    std::uint64_t total = 0;             // entries held
    std::uint64_t matched = 0;           // entries that pass the filters
    std::vector<std::string> sources;    // every source text held, trimmed, sorted, once each
    std::vector<quibex_core::audit::AuditLogEntry> rows;  // the page, newest first
    std::optional<std::int64_t> next;    // where the next page begins; nothing at the end
};

// The filters in the form the stored rows compare (trimmed; the cart in capitals, the search
// text in small letters).
quibex_core::database::audit_store::Query audit_query(const AuditFilter& filter);
// Up to `count` of the open project's entries that pass the filters, newest first, from the
// page that `before` names (the first page when absent; only it carries the counts and the
// sources). Waits, without the lock, until the entries queued so far are stored, but never long:
// entries a flood queued faster than the disk writer stores them come with a later call.
AuditView get_audit_log_view(const StateHandle& h, const AuditFilter& filter, std::optional<std::int64_t> before,
                             std::size_t count);

// HH:MM:SS.hh of the UTC time of day; hundredths truncated.
std::string audit_time_of_day(std::uint64_t unix_ms);
// One line of each file, LF included.
void append_audit_csv_line(std::string& out, const quibex_core::audit::AuditLogEntry& e);
void append_audit_text_line(std::string& out, const quibex_core::audit::AuditLogEntry& e);
extern const char* const kAuditCsvHeader;
// The whole files, oldest first, LF line ends, no byte-order mark.
std::string audit_csv(const AuditLog& log);
std::string audit_text(const AuditLog& log);

// Writes the open project's whole stored log to `path`, oldest first, read page by page
// without the lock (the log as it was when the export began). The error is the system's
// description of a failed write.
Done export_audit_log(const StateHandle& h, const std::string& path, bool csv);

// A project's whole stored log, oldest first, read without the lock once the entries queued so
// far are stored; nothing when it cannot be read.
std::optional<std::vector<quibex_core::audit::AuditLogEntry>> read_whole_audit_log(const StateHandle& h,
                                                                                   std::int64_t project_id);

void register_audit_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
