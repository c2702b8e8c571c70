#pragma once

// The playback audit log: what happened during a show, one entry per happening.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_json/codec.hpp"

namespace quibex_core::audit {

enum class AuditEventKind : std::uint8_t {
    SessionStart = 0,
    SessionClose = 1,
    ClipStart = 2,
    ClipStop = 3,
    LoopPass = 4,
    LoopExit = 5,
    EventTriggered = 6,
    Error = 7,
};

struct AuditLogEntry {
    std::uint64_t timestamp_unix_ms = 0;
    AuditEventKind kind = AuditEventKind::SessionStart;
    std::string source;   // trigger source: "ui", "midi", "timecode", "internal", ...
    std::string message;  // short English description
    std::optional<std::uint64_t> button_idx;
    std::optional<std::string> clip_ref;  // "ID:007"
    std::optional<std::string> button_name;
    std::optional<std::string> cart;  // output label
    std::optional<std::uint32_t> playlist_id;
    std::optional<std::string> event_ref;
    std::vector<std::string> gang_names;
    std::optional<std::uint32_t> loop_count;
    std::optional<float> loop_entry_secs;
    std::optional<float> loop_exit_secs;
    std::optional<std::string> stop_reason;

    bool operator==(const AuditLogEntry&) const = default;
};

// Milliseconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t now_unix_ms();

// One CSV field: quoted (with inner quotes doubled) only when it holds a comma, a double
// quote, a line feed or a carriage return.
std::string csv_field(std::string_view value);

// Line feeds, carriage returns and tabs become blanks, byte for byte, so a value stays on
// one line of the text export.
std::string sanitize(std::string_view value);

}  // namespace quibex_core::audit

template <>
struct quibex_json::EnumDesc<quibex_core::audit::AuditEventKind> {
    using E = quibex_core::audit::AuditEventKind;
    static constexpr std::string_view name = "AuditEventKind";
    static constexpr std::array<EnumText<E>, 8> texts{{
        {"session_start", E::SessionStart},
        {"session_close", E::SessionClose},
        {"clip_start", E::ClipStart},
        {"clip_stop", E::ClipStop},
        {"loop_pass", E::LoopPass},
        {"loop_exit", E::LoopExit},
        {"event_triggered", E::EventTriggered},
        {"error", E::Error},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::audit::AuditLogEntry);
