// Reading what can still be read out of a damaged project database, row by row.
//
// A damaged page of a table ends every statement that walks over it, so reading a project
// the ordinary way keeps only the slots before the first bad page. Here the rows of each
// table are copied into a scratch database in memory by rowid ranges instead: a scan runs
// until it fails, the failing stretch of rowids is measured out with seeks (a seek lands on
// the page that would hold its rowid, so seeks into a damaged page fail and seeks past it
// succeed), and the scan resumes behind it. The tables' own indexes name every rowid the
// table held; rowids the scans passed over are then tried one by one, and the slot index
// tells how many slots of each project could not be read. The projects are loaded from the
// scratch copy, which is healthy, with the ordinary project load.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"

namespace quibex_core::database {

namespace {

// The tables a project lives in; every other table starts afresh in a rebuilt file.
constexpr std::string_view kProjectTables[] = {"projects", "buttons", "gangs", "playlists", "playlist_tracks"};

// Seeks and scans one table may spend on stepping over damage. A seek that meets a damaged
// page fails at once, so this bounds the time a badly broken table costs to well under a second.
constexpr int kProbeBudget = 1 << 15;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// x + step, held at the largest rowid.
std::int64_t advance(std::int64_t x, std::uint64_t step) {
    const std::uint64_t room = static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(x);
    return step >= room ? kMax : static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + step);
}

// The point halfway between a < b, without overflow.
std::int64_t midpoint(std::int64_t a, std::int64_t b) {
    const std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + span / 2);
}

std::string ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Column names of a table as the statement `SELECT * FROM table` gives them.
std::vector<std::string> select_star_columns(sqlite::Connection& conn, std::string_view table) {
    std::vector<std::string> out;
    try {
        auto q = conn.prepare("SELECT * FROM " + ident(table));
        for (int i = 0; i < q.column_count(); ++i) out.push_back(q.column_name(i));
    } catch (const sqlite::Error&) {
    }
    return out;
}

// The automatic indexes of a table in the damaged file. Only names of the form SQLite gives
// them are taken, so nothing read from the file ever becomes part of a statement's text.
std::vector<std::string> automatic_indexes(sqlite::Connection& conn, std::string_view table) {
    std::vector<std::string> out;
    const std::string prefix = "sqlite_autoindex_" + std::string(table) + "_";
    try {
        auto q = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1");
        q.bind(1, table);
        while (q.step()) {
            auto name = q.get_text(0);
            if (!name || name->size() <= prefix.size() || name->compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits = name->substr(prefix.size());
            if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            out.push_back(*name);
        }
    } catch (const sqlite::Error&) {
    }
    return out;
}

// Copies the readable rows of one table from the damaged connection into the scratch one.
class TableCopy {
public:
    TableCopy(sqlite::Connection& from, sqlite::Connection& to, std::string_view table) : from_(from), table_(table) {
        // The columns both sides know, in the scratch table's order: names come from the
        // program's own schema, never from the damaged file alone.
        const std::vector<std::string> source = select_star_columns(from, table);
        for (const auto& name : select_star_columns(to, table)) {
            if (std::find(source.begin(), source.end(), name) != source.end()) columns_.push_back(name);
        }
        if (columns_.empty()) return;
        std::string list, params;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            list += (i ? ", " : "") + ident(columns_[i]);
            params += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        const std::string t = ident(table);
        try {
            scan_ = from.prepare("SELECT rowid, " + list + " FROM " + t + " WHERE rowid >= ?1 ORDER BY rowid");
            seek_ = from.prepare("SELECT rowid FROM " + t + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1");
            point_ = from.prepare("SELECT rowid, " + list + " FROM " + t + " WHERE rowid = ?1");
            insert_ = to.prepare("INSERT OR IGNORE INTO " + t + " (" + list + ") VALUES (" + params + ")");
        } catch (const sqlite::Error&) {
            columns_.clear();
        }
    }

    void run() {
        if (columns_.empty()) return;
        scan_all();
        retry_indexed_rows();
    }

private:
    // The scan, restarted behind every stretch it cannot read.
    void scan_all() {
        std::int64_t from = kMin;
        while (budget_ > 0) {
            --budget_;
            std::optional<std::int64_t> last;
            bool failed = false;
            try {
                scan_.reset();
                scan_.bind(1, from);
                while (scan_.step()) {
                    last = scan_.get_i64(0);
                    if (!last) continue;
                    copy_row(scan_, *last);
                }
            } catch (const sqlite::Error&) {
                failed = true;
            }
            if (!failed) return;
            if (last && *last == kMax) return;
            const std::int64_t trouble = last ? *last + 1 : from;
            auto resume = resume_point(trouble);
            if (!resume) return;
            from = *resume;
        }
    }

    // Where to scan on from, once a scan failed at or after `trouble`: behind the one row whose
    // contents cannot be read, or behind the stretch of rowids whose page cannot be reached.
    // Nothing when nothing after it can be reached.
    std::optional<std::int64_t> resume_point(std::int64_t trouble) {
        bool reached = false;
        auto found = seek(trouble, reached);
        if (reached) {
            if (!found || *found == kMax) return std::nullopt;
            return *found + 1;  // the row at *found is the one that does not read
        }
        // Widening steps until a seek succeeds, then halving back to the first one that does.
        std::int64_t bad = trouble;
        std::optional<std::int64_t> good;
        for (std::uint64_t step = 1; budget_ > 0; step = step > (1ull << 62) ? ~0ull : step * 2) {
            const std::int64_t x = advance(trouble, step);
            seek(x, reached);
            if (reached) {
                good = x;
                break;
            }
            bad = x;
            if (x == kMax) break;
        }
        if (!good) return std::nullopt;
        while (budget_ > 0 && static_cast<std::uint64_t>(*good) - static_cast<std::uint64_t>(bad) > 1) {
            const std::int64_t mid = midpoint(bad, *good);
            seek(mid, reached);
            if (reached) good = mid;
            else bad = mid;
        }
        return good;
    }

    // The first rowid at or after x; `reached` tells whether the seek could be made at all.
    std::optional<std::int64_t> seek(std::int64_t x, bool& reached) {
        --budget_;
        reached = false;
        try {
            seek_.reset();
            seek_.bind(1, x);
            std::optional<std::int64_t> found;
            if (seek_.step()) found = seek_.get_i64(0);
            reached = true;
            return found;
        } catch (const sqlite::Error&) {
            return std::nullopt;
        }
    }

    // Every rowid the table's indexes list that the scans did not copy, read on its own.
    void retry_indexed_rows() {
        std::set<std::int64_t> listed;
        for (const auto& index : automatic_indexes(from_, table_)) {
            try {
                auto q = from_.prepare("SELECT rowid FROM " + ident(table_) + " INDEXED BY " + ident(index));
                while (q.step()) {
                    if (auto id = q.get_i64(0)) listed.insert(*id);
                }
            } catch (const sqlite::Error&) {
            }
        }
        for (std::int64_t id : listed) {
            if (copied_.count(id)) continue;
            try {
                point_.reset();
                point_.bind(1, id);
                if (point_.step()) copy_row(point_, id);
            } catch (const sqlite::Error&) {
            }
        }
    }

    void copy_row(sqlite::Statement& row, std::int64_t rowid) {
        if (!copied_.insert(rowid).second) return;
        try {
            insert_.reset();
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                insert_.bind_column_of(static_cast<int>(i + 1), row, static_cast<int>(i + 1));
            }
            insert_.run();
        } catch (const sqlite::Error&) {
        }
    }

    sqlite::Connection& from_;
    std::string table_;
    std::vector<std::string> columns_;
    sqlite::Statement scan_, seek_, point_, insert_;
    std::set<std::int64_t> copied_;
    int budget_ = kProbeBudget;
};

// The slots the damaged file lists for each project, from the slot table's index (which
// survives a damaged page of the table itself). Where the index cannot be read to its end,
// the projects it did not finish are taken to hold at least the first 100 slots, which every
// saved project stores.
std::map<std::int64_t, std::set<std::int64_t>> listed_slots(sqlite::Connection& damaged,
                                                            const std::vector<std::int64_t>& projects) {
    std::map<std::int64_t, std::set<std::int64_t>> out;
    std::optional<std::int64_t> unfinished_from = kMin;  // projects at or after this id may lack entries
    const auto indexes = automatic_indexes(damaged, "buttons");
    if (!indexes.empty()) {
        std::int64_t current = kMin;
        try {
            auto q = damaged.prepare("SELECT project_id, slot FROM buttons INDEXED BY " + ident(indexes.front()) +
                                     " ORDER BY project_id, slot");
            while (q.step()) {
                auto project = q.get_i64(0);
                auto slot = q.get_i64(1);
                if (!project || !slot) continue;
                current = *project;
                out[*project].insert(*slot);
            }
            unfinished_from.reset();
        } catch (const sqlite::Error&) {
            unfinished_from = current;
        }
    }
    if (unfinished_from) {
        for (std::int64_t project : projects) {
            if (project < *unfinished_from) continue;
            for (std::int64_t slot = 0; slot < static_cast<std::int64_t>(kSlotsPerProject); ++slot) out[project].insert(slot);
        }
    }
    return out;
}

// The integers of a one-column query (with ?1 bound when given); unreadable rows are left out.
std::vector<std::int64_t> column_values(sqlite::Connection& conn, const std::string& sql,
                                        std::optional<std::int64_t> param = std::nullopt) {
    std::vector<std::int64_t> out;
    try {
        auto q = conn.prepare(sql);
        if (param) q.bind(1, *param);
        while (q.step()) {
            if (auto v = q.get_i64(0)) out.push_back(*v);
        }
    } catch (const sqlite::Error&) {
    }
    return out;
}

}  // namespace

std::vector<SalvagedProject> AppDatabase::salvage_projects(AppDatabase& damaged) {
    std::vector<SalvagedProject> out;
    sqlite::Connection scratch_conn;
    try {
        scratch_conn = sqlite::Connection::open(":memory:", sqlite::default_open_flags(), 0);
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] recovery could not make its scratch database: %s\n", e.what());
        return out;
    }
    AppDatabase scratch(std::move(scratch_conn));
    if (Status s = scratch.init_schema(); !s) {
        std::fprintf(stderr, "[quibex] recovery could not make its scratch database: %s\n", s.error().text().c_str());
        return out;
    }

    // The schema taken as written: a file shorter than its header says (cut off, say) is
    // otherwise refused as a whole, while most of its pages can still be read.
    ignore_failure([&] { damaged.conn_.execute("PRAGMA writable_schema = ON"); });
    for (std::string_view table : kProjectTables) TableCopy(damaged.conn_, scratch.conn_, table).run();

    // Slots, gangs or playlists whose project row is lost still make a project, under a name
    // of its own and with the project settings at their defaults.
    const std::vector<std::int64_t> orphans = column_values(
        scratch.conn_,
        "SELECT project_id FROM buttons WHERE project_id NOT IN (SELECT id FROM projects) UNION "
        "SELECT project_id FROM gangs WHERE project_id NOT IN (SELECT id FROM projects) UNION "
        "SELECT project_id FROM playlists WHERE project_id NOT IN (SELECT id FROM projects)");
    for (std::int64_t id : orphans) {
        for (int n = 1; n < 1000; ++n) {
            std::string name = "Recovered project " + std::to_string(id);
            if (n > 1) name += " (" + std::to_string(n) + ")";
            bool added = false;
            ignore_failure([&] {
                auto q = scratch.conn_.prepare(
                    "INSERT INTO projects (id, name, created_at, last_modified) VALUES (?1, ?2, "
                    "(SELECT COALESCE(MAX(created_at), 0) FROM projects), 0)");
                q.bind(1, id).bind(2, name);
                q.run();
                added = true;
            });
            if (added) break;
        }
    }

    // The copied rows are brought up to date the way the file itself would have been.
    const std::int32_t version = damaged.user_version();
    ignore_failure([&] { scratch.conn_.execute("PRAGMA user_version = " + std::to_string(version)); });
    (void)scratch.init_schema();

    const std::vector<std::int64_t> ids = column_values(scratch.conn_, "SELECT id FROM projects ORDER BY created_at, id");
    const auto listed = listed_slots(damaged.conn_, ids);
    ignore_failure([&] { damaged.conn_.execute("PRAGMA writable_schema = OFF"); });
    for (std::int64_t id : ids) {
        auto record = scratch.load_project(id);
        if (!record) continue;
        SalvagedProject p;
        p.name = scratch.get_project_name(id).value_or("");
        if (p.name.empty()) p.name = "Recovered project " + std::to_string(id);
        p.record = std::move(*record);
        if (auto it = listed.find(id); it != listed.end()) {
            const auto read = column_values(scratch.conn_, "SELECT slot FROM buttons WHERE project_id = ?1", id);
            const std::set<std::int64_t> readable(read.begin(), read.end());
            for (std::int64_t slot : it->second) {
                if (!readable.count(slot)) ++p.unreadable_slots;
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace quibex_core::database
