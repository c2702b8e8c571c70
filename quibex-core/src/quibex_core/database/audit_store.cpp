#include "quibex_core/database/audit_store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include <sqlite3.h>

#include "quibex_core/database/result.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::database::audit_store {

namespace {

constexpr const char* kTables = R"SQL(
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

// Added to the journal of files that had it before the filters ran in SQL.
constexpr const char* kFilterColumns[] = {"kind", "source", "cart", "search"};

constexpr const char* kFilterIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS audit_journal_by_source ON audit_journal (project_id, source);
CREATE INDEX IF NOT EXISTS audit_journal_unfiltered ON audit_journal (seq) WHERE search IS NULL;
)SQL";

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string_view kind_text(audit::AuditEventKind k) {
    for (const auto& t : quibex_json::EnumDesc<audit::AuditEventKind>::texts)
        if (t.value == k) return t.text;
    return "";
}

// Rows at or below the mark are held by the project row's column (a file in the older form).
std::int64_t mark_of(sqlite::Connection& conn, std::int64_t project_id) {
    auto q = conn.prepare_cached("SELECT through_seq FROM audit_journal_mark WHERE project_id = ?1");
    q.bind(1, project_id);
    return q.step() ? q.get_i64(0).value_or(0) : 0;
}

// A number below every row's, for `n` rows to come before all of them.
std::int64_t base_below_all(sqlite::Connection& conn, std::size_t n) {
    auto q = conn.prepare_cached("SELECT min(seq) FROM audit_journal");
    const std::int64_t lowest = q.step() ? q.get_i64(0).value_or(1) : 1;
    return std::min<std::int64_t>(lowest, 1) - static_cast<std::int64_t>(n);
}

// The rows of the project's log (those past the mark). When the table holds nothing else, as
// with a single project, SQLite counts it from its pages, several times quicker than row by row
// at a million rows.
std::uint64_t rows_past_mark(sqlite::Connection& conn, std::int64_t project_id, std::int64_t mark) {
    auto alone = conn.prepare_cached(
        "SELECT NOT (EXISTS (SELECT 1 FROM audit_journal WHERE project_id < ?1) OR "
        "EXISTS (SELECT 1 FROM audit_journal WHERE project_id > ?1) OR "
        "EXISTS (SELECT 1 FROM audit_journal WHERE project_id = ?1 AND seq <= ?2))");
    alone.bind(1, project_id).bind(2, mark);
    const bool whole_table = alone.step() && alone.get_i64(0).value_or(0) != 0;
    alone.reset();
    auto q = whole_table ? conn.prepare_cached("SELECT count(*) FROM audit_journal")
                         : conn.prepare_cached("SELECT count(*) FROM audit_journal WHERE project_id = ?1 AND seq > ?2");
    if (!whole_table) q.bind(1, project_id).bind(2, mark);
    return q.step() ? static_cast<std::uint64_t>(q.get_i64(0).value_or(0)) : 0;
}

void insert_row(sqlite::Connection& conn, std::int64_t project_id, std::int64_t seq, std::string_view entry_json,
                const Derived& d) {
    auto q = conn.prepare_cached(
        "INSERT OR IGNORE INTO audit_journal (seq, project_id, entry, kind, source, cart, search) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(1, seq).bind(2, project_id).bind_text_unowned(3, entry_json);
    q.bind(4, d.kind).bind(5, d.source).bind(6, d.cart).bind(7, d.search).run();
}

// An entry whose text does not read still gets filter texts: it matches no kind, no source and
// no search, and a load drops it with a line.
Derived derive_text(std::string_view entry_json) {
    audit::AuditLogEntry e;
    if (quibex_json::try_from_json(entry_json, e)) return derive(e);
    return Derived{};
}

void add_filter_columns(sqlite::Connection& conn) {
    std::set<std::string> present;
    auto info = conn.prepare("PRAGMA table_info(audit_journal)");
    const int name_col = info.column_index("name").value_or(1);
    while (info.step())
        if (auto n = info.get_text(name_col)) present.insert(*n);
    info = sqlite::Statement();
    for (const char* c : kFilterColumns)
        if (!present.count(c)) conn.execute(std::string("ALTER TABLE audit_journal ADD COLUMN ") + c + " TEXT");
    conn.execute_batch(kFilterIndexes);
}

// Rows written by a version that did not fill the filter texts.
void fill_filter_texts(sqlite::Connection& conn) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        auto q = conn.prepare("SELECT seq, entry FROM audit_journal WHERE search IS NULL");
        while (q.step()) rows.emplace_back(q.get_i64(0).value_or(0), q.get_text(1).value_or(""));
    }
    if (rows.empty()) return;
    conn.execute("BEGIN IMMEDIATE");
    sqlite::TxGuard guard(conn);
    auto u = conn.prepare("UPDATE audit_journal SET kind = ?2, source = ?3, cart = ?4, search = ?5 WHERE seq = ?1");
    for (const auto& [seq, text] : rows) {
        const Derived d = derive_text(text);
        u.reset();
        u.bind(1, seq).bind(2, d.kind).bind(3, d.source).bind(4, d.cart).bind(5, d.search).run();
    }
    conn.execute("COMMIT");
}

// The project ids the journal holds rows of, one indexed look-up per project.
std::vector<std::int64_t> journal_projects(sqlite::Connection& conn) {
    std::vector<std::int64_t> out;
    auto q = conn.prepare(
        "WITH RECURSIVE p(id) AS (SELECT (SELECT min(project_id) FROM audit_journal) UNION ALL "
        "SELECT (SELECT min(project_id) FROM audit_journal WHERE project_id > p.id) FROM p WHERE p.id IS NOT NULL) "
        "SELECT id FROM p WHERE id IS NOT NULL");
    while (q.step())
        if (auto v = q.get_i64(0)) out.push_back(*v);
    return out;
}

void drop_deleted_projects(sqlite::Connection& conn) {
    for (std::int64_t id : journal_projects(conn)) {
        auto q = conn.prepare_cached("SELECT 1 FROM projects WHERE id = ?1");
        q.bind(1, id);
        if (q.step()) continue;
        q = sqlite::Statement();
        conn.prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, id).run();
        conn.prepare("DELETE FROM audit_journal_mark WHERE project_id = ?1").bind(1, id).run();
    }
}

// One project's log column moved into rows, in one transaction: its entries numbered before
// every row, the rows it already held (at or below the mark) dropped, the column emptied and
// the mark put below the new rows. A column that is not a JSON array stays as it is (a load
// reports it); an element that does not read keeps its row and is reported when loaded.
void move_column(sqlite::Connection& conn, std::int64_t project_id) {
    conn.execute("BEGIN IMMEDIATE");
    sqlite::TxGuard guard(conn);
    std::vector<std::string> elements;
    try {
        auto q = conn.prepare(
            "SELECT value FROM projects, json_each(projects.playback_audit_log) WHERE projects.id = ?1 "
            "ORDER BY json_each.key");
        q.bind(1, project_id);
        while (q.step()) elements.push_back(q.get_text(0).value_or(""));
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] project %lld: playback_audit_log could not be moved into rows (%s)\n",
                     static_cast<long long>(project_id), e.what());
        return;
    }
    const std::int64_t mark = mark_of(conn, project_id);
    conn.prepare("DELETE FROM audit_journal WHERE project_id = ?1 AND seq <= ?2").bind(1, project_id).bind(2, mark).run();
    const std::int64_t base = base_below_all(conn, elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        insert_row(conn, project_id, base + static_cast<std::int64_t>(i), elements[i], derive_text(elements[i]));
    conn.prepare("UPDATE projects SET playback_audit_log = '[]' WHERE id = ?1").bind(1, project_id).run();
    conn.prepare("INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (?1, ?2)")
        .bind(1, project_id)
        .bind(2, base - 1)
        .run();
    conn.execute("COMMIT");
}

void move_columns(sqlite::Connection& conn) {
    std::vector<std::int64_t> ids;
    {
        auto q = conn.prepare("SELECT id FROM projects WHERE playback_audit_log <> '[]'");
        while (q.step())
            if (auto v = q.get_i64(0)) ids.push_back(*v);
    }
    for (std::int64_t id : ids) move_column(conn, id);
}

}  // namespace

Derived derive(const audit::AuditLogEntry& e) {
    Derived d;
    d.kind = std::string(kind_text(e.kind));
    d.source = e.source;
    if (e.cart) {
        std::string c = *e.cart;
        for (char& ch : c)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        d.cart = std::move(c);
    }
    auto add = [&d](std::string_view v) {
        d.search += v;
        d.search += ' ';
    };
    add(e.source);
    add(e.message);
    if (e.clip_ref) add(*e.clip_ref);
    if (e.event_ref) add(*e.event_ref);
    if (e.button_name) add(*e.button_name);
    if (e.stop_reason) add(*e.stop_reason);
    if (e.playlist_id) add(std::to_string(*e.playlist_id));
    for (const auto& g : e.gang_names) add(g);
    lower_ascii(d.search);
    return d;
}

void ensure(sqlite::Connection& conn) {
    conn.execute_batch(kTables);
    add_filter_columns(conn);
    {
        auto q = conn.prepare("SELECT 1 FROM audit_journal WHERE search IS NULL LIMIT 1");
        const bool unfilled = q.step();
        q = sqlite::Statement();
        if (unfilled) fill_filter_texts(conn);
    }
    move_columns(conn);
    drop_deleted_projects(conn);
}

std::uint64_t last_seq(sqlite::Connection& conn) {
    auto q = conn.prepare(
        "SELECT max(coalesce((SELECT max(seq) FROM audit_journal), 0), "
        "coalesce((SELECT max(through_seq) FROM audit_journal_mark), 0))");
    if (!q.step()) return 0;
    const auto v = q.get_i64(0).value_or(0);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

bool insert(sqlite::Connection& conn, std::int64_t project_id, std::uint64_t seq, const std::string& entry_json,
            const Derived& derived) {
    if (static_cast<std::int64_t>(seq) <= mark_of(conn, project_id)) return false;
    insert_row(conn, project_id, static_cast<std::int64_t>(seq), entry_json, derived);
    return conn.changes() > 0;
}

std::uint64_t count(sqlite::Connection& conn, std::int64_t project_id) {
    return rows_past_mark(conn, project_id, mark_of(conn, project_id));
}

std::size_t trim(sqlite::Connection& conn, std::int64_t project_id, std::size_t keep, std::uint64_t& held,
                 std::size_t most) {
    if (held <= keep || most == 0) return 0;
    const std::uint64_t asked = std::min<std::uint64_t>(held - keep, most);
    conn.prepare_cached(
            "DELETE FROM audit_journal WHERE seq IN "
            "(SELECT seq FROM audit_journal WHERE project_id = ?1 ORDER BY seq LIMIT ?2)")
        .bind(1, project_id)
        .bind(2, static_cast<std::int64_t>(asked))
        .run();
    const auto gone = static_cast<std::uint64_t>(std::max(conn.changes(), 0));
    // Fewer than asked: the count was above what the log holds, and nothing older is left.
    held = gone < asked ? keep : held - gone;
    return static_cast<std::size_t>(gone);
}

void replace(sqlite::Connection& conn, std::int64_t project_id, const std::vector<audit::AuditLogEntry>& entries) {
    conn.prepare_cached("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, project_id).run();
    // Before every row there is, so that entries appended later (numbered upwards) follow them.
    const std::int64_t base = base_below_all(conn, entries.size());
    std::size_t i = 0;
    for (const auto& e : entries) {
        std::string text;
        try {
            text = quibex_json::to_json(e);
        } catch (const quibex_json::WriteError&) {
            continue;  // a text that is not UTF-8: the entry cannot be stored
        }
        insert_row(conn, project_id, base + static_cast<std::int64_t>(i++), text, derive(e));
    }
    conn.prepare_cached("INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (?1, ?2)")
        .bind(1, project_id)
        .bind(2, base - 1)
        .run();
}

void read(sqlite::Connection& conn, std::int64_t project_id, std::vector<audit::AuditLogEntry>& log,
          std::optional<std::size_t> newest) {
    sqlite::Statement q;
    std::vector<audit::AuditLogEntry> rows;
    try {
        const std::int64_t mark = mark_of(conn, project_id);
        if (newest) {
            q = conn.prepare_cached(
                "SELECT seq, entry FROM audit_journal WHERE project_id = ?1 AND seq > ?2 ORDER BY seq DESC LIMIT ?3");
            q.bind(3, static_cast<std::int64_t>(*newest));
        } else {
            q = conn.prepare_cached("SELECT seq, entry FROM audit_journal WHERE project_id = ?1 AND seq > ?2 ORDER BY seq");
        }
        q.bind(1, project_id).bind(2, mark);
    } catch (const sqlite::Error&) {
        return;  // a file without the journal: the column is the whole log
    }
    while (true) {
        try {
            if (!q.step()) break;
        } catch (const sqlite::Error&) {
            break;
        }
        audit::AuditLogEntry e;
        std::string error = "not text";
        const auto text = q.get_text(1);
        if (text && quibex_json::try_from_json(*text, e, &error)) {
            rows.push_back(std::move(e));
        } else {
            std::fprintf(stderr, "[quibex] project %lld: dropped journal entry %lld of playback_audit_log (%s)\n",
                         static_cast<long long>(project_id), static_cast<long long>(q.get_i64(0).value_or(0)),
                         error.c_str());
        }
    }
    if (newest) std::reverse(rows.begin(), rows.end());
    log.insert(log.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    if (newest && log.size() > *newest) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(*newest));
}

Page page(sqlite::Connection& conn, std::int64_t project_id, const Query& query, std::optional<std::int64_t> before,
          std::size_t count) {
    Page p;
    const std::int64_t mark = mark_of(conn, project_id);
    // ?3 kind, ?4 source, ?5 cart, ?6 search: each filters nothing when NULL or empty.
    static constexpr const char* kWhere =
        " FROM audit_journal WHERE project_id = ?1 AND seq > ?2 AND (?3 IS NULL OR kind = ?3) "
        "AND (?4 IS NULL OR source = ?4) AND (?5 = '' OR instr(cart, ?5) > 0) AND (?6 = '' OR instr(search, ?6) > 0)";
    auto bind_filters = [&](sqlite::Statement& q) {
        q.bind(1, project_id).bind(2, mark).bind(3, query.kind).bind(4, query.source).bind(5, query.cart).bind(6, query.search);
    };
    const bool filtered = query.kind || query.source || !query.cart.empty() || !query.search.empty();
    if (!before) {
        p.total = rows_past_mark(conn, project_id, mark);
        p.matched = p.total;
        if (filtered) {
            auto q = conn.prepare_cached(std::string("SELECT count(*)") + kWhere);
            bind_filters(q);
            p.matched = q.step() ? static_cast<std::uint64_t>(q.get_i64(0).value_or(0)) : 0;
        }
        // One indexed look-up per distinct source, not a pass over the log.
        auto q = conn.prepare_cached(
            "WITH RECURSIVE s(v) AS (SELECT (SELECT min(source) FROM audit_journal WHERE project_id = ?1) UNION ALL "
            "SELECT (SELECT min(source) FROM audit_journal WHERE project_id = ?1 AND source > s.v) FROM s "
            "WHERE s.v IS NOT NULL) SELECT v FROM s WHERE v IS NOT NULL");
        q.bind(1, project_id);
        while (q.step())
            if (auto v = q.get_text(0)) p.sources.push_back(std::move(*v));
    }
    auto q = conn.prepare_cached(std::string("SELECT seq, entry") + kWhere + " AND seq < ?7 ORDER BY seq DESC LIMIT ?8");
    bind_filters(q);
    // One row more than asked for tells whether a next page exists.
    q.bind(7, before.value_or(kNoEnd)).bind(8, static_cast<std::int64_t>(count) + 1);
    std::size_t given = 0;
    std::int64_t last = 0;
    while (q.step()) {
        if (given == count) {
            p.next = last;
            break;
        }
        ++given;
        last = q.get_i64(0).value_or(0);
        audit::AuditLogEntry e;
        const auto text = q.get_text(1);
        if (text && quibex_json::try_from_json(*text, e)) p.rows.push_back(std::move(e));
    }
    return p;
}

bool for_each(sqlite::Connection& conn, std::int64_t project_id,
              const std::function<void(const audit::AuditLogEntry&)>& f) {
    const auto status = capture([&] {
        conn.execute("BEGIN");
        sqlite::TxGuard guard(conn);
        const std::int64_t mark = mark_of(conn, project_id);
        // Keyset pages: each one an indexed look-up from where the last one ended.
        constexpr std::int64_t kPage = 2000;
        std::int64_t after = mark;
        for (;;) {
            auto q = conn.prepare_cached(
                "SELECT seq, entry FROM audit_journal WHERE project_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
            q.bind(1, project_id).bind(2, after).bind(3, kPage);
            std::int64_t n = 0;
            audit::AuditLogEntry e;
            while (q.step()) {
                ++n;
                after = q.get_i64(0).value_or(after);
                // Read in place: a million entries are not copied one more time each.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.handle(), 1));
                const int bytes = sqlite3_column_bytes(q.handle(), 1);
                if (text && quibex_json::try_from_json(std::string_view(text, static_cast<std::size_t>(bytes)), e)) f(e);
            }
            if (n < kPage) break;
        }
        conn.execute("COMMIT");
    });
    return status.ok();
}

}  // namespace quibex_core::database::audit_store
