#pragma once

// A project's stored audit log of any length, built in one transaction by SQLite: entry i
// (1 to n, oldest first) is one of twenty shapes (kinds, sources, carts, slot names, gangs and
// playlists in turn) with the time 1 700 000 000 000 + i ms, its row written as the disk writer
// writes one. The rows are numbered before every row already there, as a log moved in from an
// older file is, so the show's own entries follow them.

#include <cstdint>
#include <string>

#include "quibex_core/audit.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_core/json/codec.hpp"

namespace bench_audit {

inline quibex_core::audit::AuditLogEntry shape(int k) {
    namespace qa = quibex_core::audit;
    static const char* const sources[] = {"ui", "midi", "osc", "timecode", "streamdeck"};
    qa::AuditLogEntry e;
    e.kind = k % 3 ? qa::AuditEventKind::ClipStart : qa::AuditEventKind::ClipStop;
    e.source = sources[k % 5];
    e.message = k % 3 ? "clip started" : "clip stop requested";
    e.button_idx = static_cast<std::uint64_t>(k);
    e.clip_ref = "ID:" + std::to_string(100 + k);
    e.button_name = "Jingle " + std::to_string(k);
    e.cart = std::string(1, static_cast<char>('A' + k % 6));
    if (k % 7 == 0) e.gang_names = {"Openers"};
    if (k % 4 == 1) e.playlist_id = static_cast<std::uint32_t>(k);
    e.loop_count = 0;
    if (k % 3 == 0) e.stop_reason = "user_stop";
    return e;
}

// Appends `n` entries to the project's stored log.
inline void fill(quibex_core::database::AppDatabase& db, std::int64_t project_id, std::int64_t n) {
    namespace store = quibex_core::database::audit_store;
    auto& conn = db.connection();
    conn.execute("BEGIN");
    conn.execute("CREATE TEMP TABLE IF NOT EXISTS bench_shapes (k INTEGER PRIMARY KEY, entry TEXT, kind TEXT, "
                 "source TEXT, cart TEXT, search TEXT)");
    conn.execute("DELETE FROM bench_shapes");
    for (int k = 0; k < 20; ++k) {
        const auto e = shape(k);
        const auto d = store::derive(e);
        // The text without its time: {"timestamp_unix_ms":0, is put back with each entry's.
        conn.prepare("INSERT INTO bench_shapes VALUES (?1, substr(?2, 23), ?3, ?4, ?5, ?6)")
            .bind(1, k)
            .bind(2, quibex_core::json::to_json(e))
            .bind(3, d.kind)
            .bind(4, d.source)
            .bind(5, d.cart)
            .bind(6, d.search)
            .run();
    }
    conn.prepare(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2), "
            "base(b) AS (SELECT min(coalesce((SELECT min(seq) FROM audit_journal), 1), 1) - ?2 - 1) "
            "INSERT INTO audit_journal (seq, project_id, entry, kind, source, cart, search) "
            "SELECT b + i, ?1, '{\"timestamp_unix_ms\":' || (1700000000000 + i) || s.entry, s.kind, s.source, s.cart, "
            "s.search FROM k, base JOIN bench_shapes s ON s.k = i % 20")
        .bind(1, project_id)
        .bind(2, n)
        .run();
    conn.prepare(
            "INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) "
            "VALUES (?1, (SELECT min(seq) FROM audit_journal) - 1)")
        .bind(1, project_id)
        .run();
    conn.execute("COMMIT");
}

}  // namespace bench_audit
