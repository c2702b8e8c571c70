/*
 * Ties the members of an audit entry to their JSON keys and supplies three helpers: a wall-clock
 * stamp, CSV quoting and flattening to one line. The helpers share no state and do not call one
 * another. For a text with a line break, csv_field keeps the break inside quotes, while sanitize
 * replaces it.
 */
#include "quibex_core/audit.hpp"

#include <chrono>

using quibex_core::audit::AuditLogEntry;

template <>
struct quibex_json::RecordDesc<AuditLogEntry> {
    static constexpr std::string_view name = "AuditLogEntry";
    static constexpr auto fields = std::make_tuple(
        field("timestamp_unix_ms", &AuditLogEntry::timestamp_unix_ms),
        field("kind", &AuditLogEntry::kind),
        field("source", &AuditLogEntry::source).empty(),
        field("message", &AuditLogEntry::message).empty(),
        field("button_idx", &AuditLogEntry::button_idx).empty(),
        field("clip_ref", &AuditLogEntry::clip_ref).empty(),
        field("button_name", &AuditLogEntry::button_name).empty(),
        field("cart", &AuditLogEntry::cart).empty(),
        field("playlist_id", &AuditLogEntry::playlist_id).empty(),
        field("event_ref", &AuditLogEntry::event_ref).empty(),
        field("gang_names", &AuditLogEntry::gang_names).empty(),
        field("loop_count", &AuditLogEntry::loop_count).empty(),
        field("loop_entry_secs", &AuditLogEntry::loop_entry_secs).empty(),
        field("loop_exit_secs", &AuditLogEntry::loop_exit_secs).empty(),
        field("stop_reason", &AuditLogEntry::stop_reason).empty());
};
QUIBEX_JSON_RECORD_CODEC(AuditLogEntry)

namespace quibex_core::audit {

std::uint64_t now_unix_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // The count is signed, so a clock set before 1970 gives a negative one; cast without this
    // test, -1 would become 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        // The extra quote goes out ahead of the character itself, so a"b leaves as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string sanitize(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        // One byte replaces one byte, so a CR LF pair gives two blanks; multi-byte UTF-8
        // characters contain none of these bytes and stay whole.
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return out;
}

}  // namespace quibex_core::audit
