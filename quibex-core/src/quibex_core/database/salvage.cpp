// Reading what can still be read out of a damaged project database, row by row.
//
// SQLite refuses a table whose b-tree is damaged from the first bad page on, and the whole
// file when its header or its schema is damaged, while most pages that hold rows are still
// intact. So the file is read page by page here (page_walk.hpp): every table leaf page that
// still reads gives its rows, wherever it lies. Pages are given to tables by the b-trees that
// can still be walked from the schema; a leaf page that no tree reaches (its root or a parent
// page is damaged, or the schema entry is) is given to the table whose row format its rows
// have, unless the free list holds it (a page a table let go of keeps its old rows). One
// damaged page thus costs the rows stored on that page and no others. The rows are copied
// into a scratch database in memory, and each project is loaded from there with the ordinary
// project load; the settings and the meta row (the data folder, the open project) are read
// from there the same way.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/page_walk.hpp"
#include "quibex_core/database/show_file.hpp"

namespace quibex_core::database {

namespace fs = std::filesystem;
using page_walk::Value;

namespace {

// The tables a rebuilt file carries over: those a project lives in, in the order they are
// copied (a project's rows before the rows that name it), then the two one-row tables of the
// application itself. The media caches start afresh in a rebuilt file.
constexpr std::string_view kCarriedTables[] = {"projects",      "buttons",           "gangs",
                                               "playlists",     "playlist_tracks",   "audit_journal",
                                               "audit_journal_mark", "meta",         "global_settings"};

bool one_row_table(std::string_view table) { return table == "meta" || table == "global_settings"; }

// The fewest values a record of the table can have: the columns every version of the file
// stored (a record written before a column was added is shorter than the table).
std::size_t fewest_values(std::string_view table) {
    if (table == "projects") return 8;
    if (table == "audit_journal") return 3;
    if (one_row_table(table) || table == "audit_journal_mark") return 2;
    return 4;
}

std::string ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A column of the program's own schema, as the scratch database has it.
struct Column {
    std::string name;
    std::string type;  // INTEGER, TEXT or REAL
    bool not_null = false;
    bool rowid_alias = false;
};

std::vector<Column> own_columns(sqlite::Connection& scratch, std::string_view table) {
    std::vector<Column> out;
    std::vector<std::size_t> key;
    try {
        auto q = scratch.prepare("PRAGMA table_info(" + ident(table) + ")");
        while (q.step()) {
            Column c;
            c.name = q.get_text(1).value_or("");
            c.type = q.get_text(2).value_or("");
            c.not_null = q.get_i64(3).value_or(0) != 0;
            if (q.get_i64(5).value_or(0) != 0) key.push_back(out.size());
            out.push_back(std::move(c));
        }
    } catch (const sqlite::Error&) {
    }
    // A key of one INTEGER column is the rowid itself, which the record stores as NULL.
    if (key.size() == 1 && out[key.front()].type == "INTEGER") out[key.front()].rowid_alias = true;
    return out;
}

// How the damaged file lays out one table's records: the program's columns in the file's
// order (nothing for a column the program does not know).
struct Layout {
    std::string table;
    std::vector<const Column*> columns;
    // Taken from the program's own schema because the file's entry could not be read: only
    // records of exactly the current length are the table's then.
    bool fixed = false;
    std::size_t min_values = 0;
    // The table holds one row, rowid 1: a page of it holds that row alone.
    bool one_row = false;
};

bool fits(const Value& v, const Column* c) {
    // The program never stores a text with a NUL byte in it; such a text is what a record whose
    // bytes run past the end of a cut file reads as (SQLite hands out zeros there).
    if (v.kind == Value::Kind::Text && v.bytes.find('\0') != std::string::npos) return false;
    if (!c) return true;  // a column the program does not know takes whatever the file stored
    switch (v.kind) {
        case Value::Kind::Null: return !c->not_null || c->rowid_alias;
        case Value::Kind::Integer: return !c->rowid_alias && (c->type == "INTEGER" || c->type == "REAL");
        case Value::Kind::Real: return c->type == "REAL";
        case Value::Kind::Text: return c->type == "TEXT";
        case Value::Kind::Blob: return false;  // no table of the program stores blobs
    }
    return false;
}

// Whether a row on a page that no tree of the file reaches can be the one row of a one-row
// table. Another table's page of one row can have the same column types (the audit journal's
// first entry has those of the meta row), so the values must be ones the program writes there
// too: an absolute folder or none, a settings record in JSON.
bool plausible_one_row(const page_walk::Row& row, const Layout& layout) {
    if (row.rowid != 1) return false;
    const auto& v = row.values;
    if (layout.table == "meta") return v.size() < 3 || v[2].kind != Value::Kind::Text || v[2].bytes.starts_with('/');
    if (v.size() < 2) return false;
    const std::string& json = v[1].bytes;
    const std::size_t start = json.find_first_not_of(" \t\r\n");
    return start != std::string::npos && (json[start] == '{' || json[start] == '[');
}

bool fits(const page_walk::Row& row, const Layout& layout) {
    const std::size_t n = row.values.size();
    if (n > layout.columns.size() || n < layout.min_values) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!fits(row.values[i], layout.columns[i])) return false;
    return true;
}

// Copies records of one table into the scratch database; a row whose key is there already
// (read from a live page before a page of unknown standing) is left out.
class RowCopy {
public:
    RowCopy(sqlite::Connection& scratch, const Layout& layout) : scratch_(scratch), layout_(layout) {}

    void copy(const page_walk::Row& row) {
        const std::size_t n = row.values.size();
        auto it = inserts_.find(n);
        if (it == inserts_.end()) it = inserts_.emplace(n, prepare(n)).first;
        auto& [statement, positions] = it->second;
        try {
            statement.reset();
            statement.bind(1, row.rowid);
            int index = 2;
            for (std::size_t i : positions) {
                const Value& v = row.values[i];
                switch (v.kind) {
                    case Value::Kind::Null: statement.bind_null(index); break;
                    case Value::Kind::Integer: statement.bind_i64(index, v.integer); break;
                    case Value::Kind::Real: statement.bind_f64(index, v.real); break;
                    case Value::Kind::Text:
                    case Value::Kind::Blob: statement.bind_text(index, v.bytes); break;
                }
                ++index;
            }
            statement.run();
        } catch (const sqlite::Error&) {
        }
    }

private:
    // The insert for records of `n` values: the rowid and every known column they hold (the
    // rest take their defaults, as SQLite gives a record shorter than its table).
    std::pair<sqlite::Statement, std::vector<std::size_t>> prepare(std::size_t n) {
        std::string list = "rowid", params = "?1";
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < n && i < layout_.columns.size(); ++i) {
            const Column* c = layout_.columns[i];
            if (!c || c->rowid_alias) continue;
            positions.push_back(i);
            list += ", " + ident(c->name);
            params += ", ?" + std::to_string(positions.size() + 1);
        }
        const std::string sql = "INSERT OR IGNORE INTO " + ident(layout_.table) + " (" + list + ") VALUES (" + params + ")";
        return {scratch_.prepare(sql), std::move(positions)};
    }

    sqlite::Connection& scratch_;
    const Layout& layout_;
    std::map<std::size_t, std::pair<sqlite::Statement, std::vector<std::size_t>>> inserts_;
};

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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pages of an open database as SQLite sees them (through its write-ahead log, in one read
// transaction), or nothing when SQLite cannot give them.
std::optional<std::string> pages_of(sqlite::Connection& conn) {
    // The schema is taken as written: a damaged entry must not stop the copy.
    ignore_failure([&] { conn.execute("PRAGMA writable_schema = ON"); });
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(conn.handle(), "main", &size, 0);
    ignore_failure([&] { conn.execute("PRAGMA writable_schema = OFF"); });
    if (!data) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    sqlite3_free(data);
    return out;
}

// The settings row of the scratch database, read as the settings load reads it: a field whose
// stored value does not read takes its default (and is logged), every other field is kept.
void read_settings(AppDatabase& scratch, SalvagedFile& out) {
    std::optional<std::string> text;
    ignore_failure([&] {
        auto q = scratch.connection().prepare("SELECT settings_json FROM global_settings WHERE id = 1");
        if (q.step()) text = q.get_text(0);
    });
    if (!text) return;
    std::vector<std::string> problems;
    out.settings = global_settings::normalized(global_settings::read_stored(*text, problems));
    for (const auto& p : problems) std::fprintf(stderr, "[quibex] %s\n", p.c_str());
    out.settings_fields_reset = !problems.empty();
}

}  // namespace

std::string SalvagedFile::reset_notice() const {
    std::string out;
    if (settings_lost) out += " The settings could not be read and were reset.";
    if (settings_fields_reset) out += " Some settings could not be read and were reset.";
    if (app_data_dir_lost) out += " The data folder could not be read and was reset to the default folder.";
    return out;
}

SalvagedFile AppDatabase::salvage_image(page_walk::FileImage& image) {
    SalvagedFile out;
    if (!image.readable()) return out;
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
    // The copied rows name projects whose rows may be missing; the scratch copy is checked
    // below instead.
    ignore_failure([&] { scratch.conn_.execute("PRAGMA foreign_keys = OFF"); });
    // The meta row comes from the file, or, when it cannot be read, anew further on.
    ignore_failure([&] { scratch.conn_.execute("DELETE FROM meta"); });

    // Which pages belong to which b-tree, as far as the schema and the trees can be read.
    bool schema_complete = true;
    const std::vector<page_walk::SchemaEntry> schema = image.schema(schema_complete);
    std::set<std::uint32_t> claimed = image.tree(1).pages;
    std::map<std::string, page_walk::Tree> trees;
    std::map<std::string, const page_walk::SchemaEntry*> entries;
    for (const auto& e : schema) {
        if (e.root == 0) continue;
        page_walk::Tree t = image.tree(e.root);
        claimed.insert(t.pages.begin(), t.pages.end());
        if (e.type == "table" && !trees.count(e.name)) {
            trees.emplace(e.name, std::move(t));
            entries.emplace(e.name, &e);
        }
    }
    const std::set<std::uint32_t> free = image.free_pages();

    std::map<std::string, std::vector<Column>> own;
    std::vector<Layout> layouts;
    for (std::string_view table : kCarriedTables) {
        auto& cols = own[std::string(table)] = own_columns(scratch.conn_, table);
        Layout layout;
        layout.table = table;
        layout.one_row = one_row_table(table);
        std::optional<std::vector<std::string>> names;
        if (auto it = entries.find(std::string(table)); it != entries.end())
            names = page_walk::create_table_columns(it->second->sql);
        if (names) {
            for (const auto& name : *names) {
                auto c = std::find_if(cols.begin(), cols.end(), [&](const Column& col) { return col.name == name; });
                layout.columns.push_back(c == cols.end() ? nullptr : &*c);
            }
            layout.min_values = std::min(layout.columns.size(), fewest_values(table));
        } else {
            for (const auto& c : cols) layout.columns.push_back(&c);
            layout.fixed = true;
            layout.min_values = layout.columns.size();
        }
        layouts.push_back(std::move(layout));
    }

    // For the tables whose tree is not whole: the trees whose root no schema entry names (a
    // damaged schema loses the entry, not the tree), and then the leaf pages that no tree
    // reaches, each given to the one table whose row format every row of it has. A table that
    // has a whole tree of its own that way takes no stray leaf page: one outside its tree is
    // a page it let go of.
    auto owner_of = [&](const std::vector<page_walk::Row>& rows) -> const Layout* {
        const Layout* owner = nullptr;
        int matches = 0;
        for (const auto& l : layouts) {
            if (l.one_row && (rows.size() != 1 || !plausible_one_row(rows.front(), l))) continue;
            if (std::all_of(rows.begin(), rows.end(), [&](const page_walk::Row& r) { return fits(r, l); })) {
                owner = &l;
                ++matches;
            }
        }
        return matches == 1 ? owner : nullptr;
    };
    auto broken = [&](const std::string& table) {
        auto it = trees.find(table);
        return it == trees.end() || !it->second.complete;
    };
    std::map<std::string, std::vector<std::uint32_t>> strays;
    if (std::any_of(layouts.begin(), layouts.end(), [&](const Layout& l) { return broken(l.table); })) {
        const auto interiors = image.table_interior_pages();
        std::set<std::uint32_t> named;
        for (const auto& [page, children] : interiors) named.insert(children.begin(), children.end());
        std::set<std::string> whole;
        for (const auto& [page, children] : interiors) {
            if (claimed.count(page) || free.count(page) || named.count(page)) continue;
            page_walk::Tree t = image.tree(page);
            std::vector<page_walk::Row> rows;
            for (std::uint32_t leaf : t.leaves) {
                if (auto r = image.leaf_rows(leaf)) rows.insert(rows.end(), r->begin(), r->end());
            }
            const Layout* owner = rows.empty() ? nullptr : owner_of(rows);
            claimed.insert(t.pages.begin(), t.pages.end());
            if (!owner || !broken(owner->table)) continue;
            if (t.complete) whole.insert(owner->table);
            auto& list = strays[owner->table];
            list.insert(list.end(), t.leaves.begin(), t.leaves.end());
        }
        for (std::uint32_t page : image.table_leaf_pages()) {
            if (claimed.count(page) || free.count(page)) continue;
            const auto rows = image.leaf_rows(page);
            if (!rows || rows->empty()) continue;
            const Layout* owner = owner_of(*rows);
            if (owner && broken(owner->table) && !whole.count(owner->table)) strays[owner->table].push_back(page);
        }
    }

    for (const auto& layout : layouts) {
        RowCopy copy(scratch.conn_, layout);
        std::vector<std::uint32_t> pages;
        if (auto it = trees.find(layout.table); it != trees.end()) pages = it->second.leaves;
        const auto& extra = strays[layout.table];
        pages.insert(pages.end(), extra.begin(), extra.end());
        for (std::uint32_t page : pages) {
            const auto rows = image.leaf_rows(page);
            if (!rows) continue;
            for (const auto& row : *rows)
                if (fits(row, layout)) copy.copy(row);
        }
    }

    // Tracks whose playlist row is lost keep a playlist of their own, as slots keep a project.
    ignore_failure([&] {
        scratch.conn_.execute(
            "INSERT OR IGNORE INTO playlists (project_id, playlist_id, name) "
            "SELECT DISTINCT t.project_id, t.playlist_id, 'Recovered playlist ' || t.playlist_id FROM playlist_tracks t "
            "WHERE NOT EXISTS (SELECT 1 FROM playlists p WHERE p.project_id = t.project_id AND p.playlist_id = t.playlist_id)");
    });

    // Slots, gangs or playlists whose project row is lost still make a project, under a name
    // of its own and with the project settings at their defaults.
    const std::vector<std::int64_t> orphans = column_values(
        scratch.conn_,
        "SELECT project_id FROM buttons WHERE project_id NOT IN (SELECT id FROM projects) UNION "
        "SELECT project_id FROM gangs WHERE project_id NOT IN (SELECT id FROM projects) UNION "
        "SELECT project_id FROM playlists WHERE project_id NOT IN (SELECT id FROM projects)");
    std::set<std::int64_t> row_lost;
    for (std::int64_t id : orphans) {
        for (int n = 1; n < 1000; ++n) {
            std::string name = "Recovered project " + std::to_string(id);
            if (n > 1) name += " (" + std::to_string(n) + ")";
            bool added = false;
            ignore_failure([&] {
                auto q = scratch.conn_.prepare(
                    "INSERT INTO projects (id, name, created_at, last_modified, next_playlist_id) VALUES (?1, ?2, "
                    "(SELECT COALESCE(MAX(created_at), 0) FROM projects), 0, "
                    "(SELECT COALESCE(MAX(playlist_id), 0) + 1 FROM playlists WHERE project_id = ?1))");
                q.bind(1, id).bind(2, name);
                q.run();
                added = true;
            });
            if (added) {
                row_lost.insert(id);
                break;
            }
        }
    }

    const bool meta_read = !column_values(scratch.conn_, "SELECT id FROM meta").empty();

    // The copied rows are brought up to date the way the file itself would have been (which
    // also moves the settings of a file older than the settings row into one). A header that
    // does not read has lost the number; a file that this program wrote is current.
    const std::int32_t version = image.user_version().value_or(SCHEMA_VERSION);
    ignore_failure([&] { scratch.conn_.execute("PRAGMA user_version = " + std::to_string(version)); });
    (void)scratch.init_schema();

    // A table that the file shows to hold no row (its whole tree read, no page of it holding a
    // cell) lost nothing.
    auto held_none = [&](const std::string& table) {
        auto it = trees.find(table);
        if (it == trees.end() || !it->second.complete) return false;
        return std::all_of(it->second.leaves.begin(), it->second.leaves.end(), [&](std::uint32_t page) {
            const auto cells = image.cell_count(page);
            return cells && *cells == 0;
        });
    };
    read_settings(scratch, out);
    if (!out.settings) out.settings_lost = !held_none("global_settings");
    // The data folder as the meta row holds it. Where that row is lost, the settings' copy of
    // it tells it, as every save of the settings writes the folder in use there too (a copy
    // that is no absolute path was never one the program chose).
    std::optional<fs::path> folder;
    bool folder_known = meta_read || held_none("meta");
    if (meta_read) folder = scratch.get_app_data_dir();
    if (!folder_known && out.settings && out.settings->app_data_dir) {
        const fs::path copy = *out.settings->app_data_dir;
        if (copy.is_absolute()) {
            folder = copy;
            folder_known = true;
        }
    }
    out.app_data_dir = folder;
    out.app_data_dir_lost = !folder_known;

    // The slots the file lists for each project, from the slot table's index (which is kept
    // apart from the table's own pages). Where the index cannot be read whole, every project
    // is taken to hold at least its first 100 slots, which every save stores.
    const std::vector<std::int64_t> ids = column_values(scratch.conn_, "SELECT id FROM projects ORDER BY created_at, id");
    std::map<std::int64_t, std::set<std::int64_t>> listed;
    bool index_whole = false;
    for (const auto& e : schema) {
        if (e.type != "index" || e.table != "buttons" || !e.name.starts_with("sqlite_autoindex_buttons_")) continue;
        const page_walk::Tree t = image.tree(e.root);
        index_whole = t.complete;
        for (std::uint32_t page : t.pages) {
            const auto keys = image.index_keys(page);
            if (!keys) {
                index_whole = false;
                continue;
            }
            for (const auto& k : *keys)
                if (k.size() >= 2 && k[0].kind == Value::Kind::Integer && k[1].kind == Value::Kind::Integer)
                    listed[k[0].integer].insert(k[1].integer);
        }
        break;
    }
    if (!index_whole) {
        for (std::int64_t id : ids)
            for (std::int64_t slot = 0; slot < static_cast<std::int64_t>(kSlotsPerProject); ++slot) listed[id].insert(slot);
    }

    // The project that was open, from the meta row.
    const std::optional<std::int64_t> active = scratch.get_active_project_id();

    for (std::int64_t id : ids) {
        auto record = scratch.load_project(id);
        if (!record) continue;
        SalvagedProject p;
        p.id = id;
        p.name = scratch.get_project_name(id).value_or("");
        if (p.name.empty()) p.name = "Recovered project " + std::to_string(id);
        p.record = std::move(*record);
        p.row_lost = row_lost.count(id) > 0;
        p.was_active = active == id;
        const auto read = column_values(scratch.conn_, "SELECT slot FROM buttons WHERE project_id = ?1", id);
        const std::set<std::int64_t> readable(read.begin(), read.end());
        std::set<std::int64_t> held = readable;
        if (auto it = listed.find(id); it != listed.end()) {
            held.insert(it->second.begin(), it->second.end());
            for (std::int64_t slot : it->second) {
                if (!readable.count(slot)) ++p.unreadable_slots;
            }
        }
        p.listed_slots = held.size();
        p.read_slots.assign(readable.begin(), readable.end());
        out.projects.push_back(std::move(p));
    }
    return out;
}

SalvagedFile AppDatabase::salvage(AppDatabase& damaged) {
    std::optional<std::string> bytes = pages_of(damaged.conn_);
    if (bytes) {
        page_walk::FileImage image(std::move(*bytes));
        return salvage_image(image);
    }
    const std::string file = damaged.conn_.filename();
    if (file.empty()) return {};
    return salvage_file(file);
}

std::vector<SalvagedProject> AppDatabase::salvage_projects(AppDatabase& damaged) { return salvage(damaged).projects; }

SalvagedFile AppDatabase::salvage_file(const fs::path& path) {
    // The log may hold the newest changes, which SQLite could not fold into a file it refuses.
    // The file itself is read through SQLite's file layer: a connection of this process may
    // have it open (a repair reads the file the show is on), and a plain descriptor closed here
    // would release that connection's locks. The log holds no lock (SQLite's layer opens it
    // plainly too).
    return salvage_bytes(read_database_file(path).value_or(std::string()), read_file(wal_path(path)));
}

SalvagedFile AppDatabase::salvage_bytes(std::string file, std::string_view log) {
    page_walk::FileImage image(std::move(file));
    image.overlay_log(log);
    return salvage_image(image);
}

}  // namespace quibex_core::database
