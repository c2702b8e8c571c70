#pragma once

// The audit log viewer's commands: a filtered window of the log (filtered here, so that a log
// of 100 000 entries never crosses the bridge per keystroke) and the CSV and key=value text
// exports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quibex_core/audit.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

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
    std::vector<quibex_core::audit::AuditLogEntry> rows;  // the window, newest first
};

// Filters the log and answers `count` of the passing entries from `offset`, newest first.
AuditView audit_view(const std::vector<quibex_core::audit::AuditLogEntry>& log, const AuditFilter& filter,
                     std::size_t offset, std::size_t count);
AuditView get_audit_log_view(const StateHandle& h, const AuditFilter& filter, std::size_t offset, std::size_t count);

// HH:MM:SS.hh of the UTC time of day; hundredths truncated.
std::string audit_time_of_day(std::uint64_t unix_ms);
// The whole files, oldest first, LF line ends, no byte-order mark.
std::string audit_csv(const std::vector<quibex_core::audit::AuditLogEntry>& log);
std::string audit_text(const std::vector<quibex_core::audit::AuditLogEntry>& log);

// Builds the file under the lock and writes it to `path` after unlocking. The error is the
// system's description of a failed write.
Done export_audit_log(const StateHandle& h, const std::string& path, bool csv);

void register_audit_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
