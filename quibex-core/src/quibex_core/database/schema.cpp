// Tables, the expected-column list and its repair, schema creation and the migrations keyed
// on PRAGMA user_version.

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::database {

namespace {

// The nine tables as executed on every open; the columns that later versions added to
// `projects` are appended by the column pass instead (SCHEMA_COLUMNS).
const char* const kCreateTables = R"SQL(
CREATE TABLE IF NOT EXISTS meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    active_project_id INTEGER,
    app_data_dir TEXT
);
CREATE TABLE IF NOT EXISTS projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL DEFAULT 0,
    last_modified INTEGER NOT NULL DEFAULT 0,
    auto_apply_default_fades INTEGER NOT NULL DEFAULT 0,
    default_fade_in_secs REAL NOT NULL DEFAULT 0.0,
    default_fade_out_secs REAL NOT NULL DEFAULT 0.0,
    auto_apply_normalization INTEGER NOT NULL DEFAULT 0,
    normalization_method TEXT NOT NULL DEFAULT 'Rms',
    enable_main_mix_output INTEGER NOT NULL DEFAULT 0,
    main_mix_device_name TEXT,
    cart_mode TEXT NOT NULL DEFAULT 'Default',
    enable_cart_outputs INTEGER NOT NULL DEFAULT 0,
    cart_device_names TEXT NOT NULL DEFAULT '[]',
    carts_exclusive INTEGER NOT NULL DEFAULT 0,
    output_exclusive TEXT NOT NULL DEFAULT '[]',
    output_exclusive_mode TEXT NOT NULL DEFAULT '[]',
    show_cart_strip INTEGER NOT NULL DEFAULT 1,
    clips_fill_area INTEGER NOT NULL DEFAULT 0,
    show_grid_lines INTEGER NOT NULL DEFAULT 0,
    require_output_assignment INTEGER NOT NULL DEFAULT 0,
    single_output_quick_fire_all INTEGER NOT NULL DEFAULT 0,
    single_output_one_at_a_time INTEGER NOT NULL DEFAULT 0,
    output_count TEXT NOT NULL DEFAULT 'Six',
    project_number INTEGER,
    selected_device_name TEXT,
    active_layout TEXT NOT NULL DEFAULT 'Desktop',
    custom_layout_cols INTEGER NOT NULL DEFAULT 6,
    custom_layout_rows INTEGER NOT NULL DEFAULT 3,
    custom_layouts TEXT NOT NULL DEFAULT '[]',
    active_custom_layout INTEGER NOT NULL DEFAULT 0,
    streamdeck_brightness INTEGER NOT NULL DEFAULT 75,
    streamdeck_exit_logo_path TEXT,
    cart_descriptions TEXT NOT NULL DEFAULT '[]',
    next_playlist_id INTEGER NOT NULL DEFAULT 1,
    dark_mode INTEGER NOT NULL DEFAULT 1,
    colorblind_mode TEXT NOT NULL DEFAULT '"None"',
    streamdeck_preferred_serials TEXT NOT NULL DEFAULT '[]',
    streamdeck_pages TEXT NOT NULL DEFAULT '[]',
    always_fullscreen_on_load INTEGER NOT NULL DEFAULT 0,
    timecode_source TEXT NOT NULL DEFAULT 'SystemClock',
    timecode_frame_rate REAL NOT NULL DEFAULT 30.0,
    timecode_offset_hundredths INTEGER NOT NULL DEFAULT 0,
    timecode_fallback_to_system INTEGER NOT NULL DEFAULT 1,
    timecode_color_hex TEXT NOT NULL DEFAULT '#ff3b30',
    playback_audit_log TEXT NOT NULL DEFAULT '[]',
    audit_retention_limit INTEGER NOT NULL DEFAULT 5000,
    non_wav_import_action TEXT NOT NULL DEFAULT 'ask'
);
CREATE TABLE IF NOT EXISTS buttons (
    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    slot INTEGER NOT NULL,
    file_path TEXT,
    name TEXT NOT NULL DEFAULT '',
    color_r INTEGER NOT NULL DEFAULT 38,
    color_g INTEGER NOT NULL DEFAULT 38,
    color_b INTEGER NOT NULL DEFAULT 58,
    custom_color_hex TEXT,
    gradient_end_color_r INTEGER,
    gradient_end_color_g INTEGER,
    gradient_end_color_b INTEGER,
    fade_in_secs REAL NOT NULL DEFAULT 0.0,
    fade_out_secs REAL NOT NULL DEFAULT 0.0,
    shortcut TEXT,
    gain REAL NOT NULL DEFAULT 1.0,
    quick_fire INTEGER NOT NULL DEFAULT 0,
    stem_metadata TEXT,
    output_letter INTEGER,
    output_number INTEGER,
    retrigger_mode TEXT NOT NULL DEFAULT 'stop_restart',
    playlist_id INTEGER,
    button_function TEXT NOT NULL DEFAULT 'clip',
    editor_metadata TEXT,
    event_chain TEXT,
    gang_id TEXT,
    fire_gang_id TEXT,
    stop_gang_id TEXT,
    stop_output_letter INTEGER,
    protected_from_stop_all INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_id, slot)
);
CREATE TABLE IF NOT EXISTS gangs (
    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    gang_id TEXT NOT NULL,
    name TEXT NOT NULL,
    color_r INTEGER NOT NULL DEFAULT 38,
    color_g INTEGER NOT NULL DEFAULT 38,
    color_b INTEGER NOT NULL DEFAULT 58,
    custom_color_hex TEXT,
    members TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (project_id, gang_id)
);
CREATE TABLE IF NOT EXISTS playlists (
    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    playlist_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    color_r INTEGER NOT NULL DEFAULT 38,
    color_g INTEGER NOT NULL DEFAULT 38,
    color_b INTEGER NOT NULL DEFAULT 58,
    custom_color_hex TEXT,
    mode TEXT NOT NULL DEFAULT 'Sequential',
    crossfade_secs REAL NOT NULL DEFAULT 0.0,
    on_replay TEXT NOT NULL DEFAULT 'Stop',
    PRIMARY KEY (project_id, playlist_id)
);
CREATE TABLE IF NOT EXISTS playlist_tracks (
    project_id INTEGER NOT NULL,
    playlist_id INTEGER NOT NULL,
    track_index INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    PRIMARY KEY (project_id, playlist_id, track_index),
    FOREIGN KEY (project_id, playlist_id) REFERENCES playlists(project_id, playlist_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS file_cache (
    file_path TEXT PRIMARY KEY,
    duration_secs REAL NOT NULL,
    file_size INTEGER NOT NULL,
    last_modified INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS media_hashes (
    file_path TEXT PRIMARY KEY,
    hash TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    last_modified INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS global_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    settings_json TEXT NOT NULL DEFAULT '{}'
);
)SQL";

// Stands for "no DEFAULT clause" in the list below, where it is paired with not_null = false, so
// columns added that way hold NULL in existing rows.
constexpr std::optional<std::string_view> none = std::nullopt;

}  // namespace

// Each row is table, column, SQL type, default and NOT NULL flag. The default is SQL text pasted
// as it stands, so a text default carries its own single quotes ('ask') and a number does not
// (5000). A new row needs the array size raised with it: too small does not compile, too large
// leaves blank entries that the column passes would also walk. A row marked NOT NULL must have a
// default, because SQLite refuses to add such a column without one.
const std::array<SchemaColumn, 66> SCHEMA_COLUMNS{{
    {"projects", "streamdeck_latch_pages", "INTEGER", "0", true},
    {"projects", "clips_fill_area", "INTEGER", "0", true},
    {"projects", "show_grid_lines", "INTEGER", "0", true},
    {"projects", "always_fullscreen_on_load", "INTEGER", "0", true},
    {"projects", "timecode_source", "TEXT", "'SystemClock'", true},
    {"projects", "timecode_frame_rate", "REAL", "30.0", true},
    {"projects", "timecode_offset_hundredths", "INTEGER", "0", true},
    {"projects", "timecode_fallback_to_system", "INTEGER", "1", true},
    {"projects", "timecode_color_hex", "TEXT", "'#ff3b30'", true},
    {"projects", "playback_audit_log", "TEXT", "'[]'", true},
    {"projects", "audit_retention_limit", "INTEGER", "5000", true},
    {"projects", "custom_layout_cols", "INTEGER", "6", true},
    {"projects", "custom_layout_rows", "INTEGER", "3", true},
    {"projects", "custom_layouts", "TEXT", "'[]'", true},
    {"projects", "active_custom_layout", "INTEGER", "0", true},
    {"projects", "truncate_button_names", "INTEGER", "0", true},
    {"projects", "streamdeck_text_effect", "TEXT", "'scroll'", true},
    {"projects", "streamdeck_text_animation_ms", "INTEGER", "800", true},
    {"projects", "vocal_separation_engine", "TEXT", "'Demucs'", true},
    {"projects", "vocal_separation_model", "TEXT", "'htdemucs'", true},
    {"projects", "vocal_separation_stems", "INTEGER", "2", true},
    {"projects", "selected_ltc_device_name", "TEXT", none, false},
    {"projects", "ltc_input_mode", "TEXT", "'Audio'", true},
    {"projects", "selected_mtc_port_name", "TEXT", none, false},
    {"projects", "ltc_input_gain", "REAL", "1.0", true},
    {"projects", "ltc_locked", "INTEGER", "0", true},
    {"projects", "ltc_detected_fps", "REAL", "0.0", true},
    {"projects", "ltc_input_level", "REAL", "0.0", true},
    {"projects", "non_wav_import_action", "TEXT", "'ask'", true},
    {"projects", "timecode_cues", "TEXT", "'[]'", true},
    {"projects", "midi_mappings", "TEXT", "'[]'", true},
    {"projects", "serve_web_ui", "INTEGER", "0", true},
    {"projects", "carts_exclusive", "INTEGER", "0", true},
    {"projects", "output_exclusive", "TEXT", "'[]'", true},
    {"projects", "output_exclusive_mode", "TEXT", "'[]'", true},
    {"projects", "show_cart_strip", "INTEGER", "1", true},
    {"projects", "require_output_assignment", "INTEGER", "0", true},
    {"projects", "single_output_quick_fire_all", "INTEGER", "0", true},
    {"projects", "single_output_one_at_a_time", "INTEGER", "0", true},
    {"projects", "output_count", "TEXT", "'Six'", true},
    {"projects", "project_number", "INTEGER", none, false},
    {"buttons", "button_function", "TEXT", "'clip'", true},
    {"buttons", "editor_metadata", "TEXT", none, false},
    {"buttons", "event_chain", "TEXT", none, false},
    {"buttons", "gang_id", "TEXT", none, false},
    {"buttons", "fire_gang_id", "TEXT", none, false},
    {"buttons", "stop_gang_id", "TEXT", none, false},
    {"buttons", "stop_output_letter", "INTEGER", none, false},
    {"buttons", "protected_from_stop_all", "INTEGER", "0", true},
    {"buttons", "custom_color_hex", "TEXT", none, false},
    {"buttons", "quick_fire", "INTEGER", "0", true},
    {"buttons", "gradient_end_color_r", "INTEGER", none, false},
    {"buttons", "gradient_end_color_g", "INTEGER", none, false},
    {"buttons", "gradient_end_color_b", "INTEGER", none, false},
    {"buttons", "output_letter", "INTEGER", none, false},
    {"buttons", "output_number", "INTEGER", none, false},
    {"buttons", "retrigger_mode", "TEXT", "'stop_restart'", true},
    {"gangs", "color_r", "INTEGER", "38", true},
    {"gangs", "color_g", "INTEGER", "38", true},
    {"gangs", "color_b", "INTEGER", "58", true},
    {"gangs", "custom_color_hex", "TEXT", none, false},
    {"playlists", "color_r", "INTEGER", "38", true},
    {"playlists", "color_g", "INTEGER", "38", true},
    {"playlists", "color_b", "INTEGER", "58", true},
    {"playlists", "custom_color_hex", "TEXT", none, false},
    {"meta", "app_data_dir", "TEXT", none, false},
}};

// Builds the statement from the row alone, without looking at the database. The ltc_input_gain row
// gives "ALTER TABLE projects ADD COLUMN ltc_input_gain REAL NOT NULL DEFAULT 1.0", and the
// app_data_dir row gives "ALTER TABLE meta ADD COLUMN app_data_dir TEXT".
std::string SchemaColumn::alter_statement() const {
    std::string sql = "ALTER TABLE ";
    sql.append(table).append(" ADD COLUMN ").append(column).append(" ").append(sql_type);
    // Both parts are written together or not at all. A row with only one of them would come out as
    // a plain nullable column, which is why both callers test for NOT NULL without a default
    // before they run the statement.
    if (not_null && default_value) sql.append(" NOT NULL DEFAULT ").append(*default_value);
    return sql;
}

// Goes by the message text because SQLite reports an unknown column under its general error code,
// which it shares with many other mistakes in a statement.
bool AppDatabase::is_missing_column_error(const DbError& error) {
    return error.text().find("no such column") != std::string::npos;
}

// Runs the repair once per table named in the list, in the order buttons, gangs, meta, playlists,
// projects. The first failure ends the pass and is returned, while columns added before it stay in
// place.
Status AppDatabase::ensure_schema_columns() {
    std::set<std::string_view> tables;  // byte order, no duplicates
    for (const auto& c : SCHEMA_COLUMNS) tables.insert(c.table);
    for (std::string_view t : tables) {
        Status s = ensure_table_columns(t);
        if (!s) return s;
    }
    return Status::success();
}

// The tables must come first, since the column pass skips a table that does not exist. The pass is
// then still needed for a table just created: projects, for instance, is created without
// ltc_input_gain or midi_mappings. No migration runs here and user_version is left alone.
Status AppDatabase::restore_missing_tables() {
    Status created = capture([&] { conn_.execute_batch(kCreateTables); });
    if (!created) return created;
    return ensure_schema_columns();
}

// Adds the listed columns that the table lacks. It compares against the columns actually present,
// so an ALTER that fails here is a real error and is returned, unlike in init_schema, where
// failures are expected and dropped. A table that is not in the list, or not in the database,
// counts as success with nothing done.
Status AppDatabase::ensure_table_columns(std::string_view table) {
    // Only table names from SCHEMA_COLUMNS reach the PRAGMA and ALTER texts below.
    const auto known = std::find_if(SCHEMA_COLUMNS.begin(), SCHEMA_COLUMNS.end(),
                                     [&](const SchemaColumn& c) { return c.table == table; });
    if (known == SCHEMA_COLUMNS.end()) return Status::success();

    // A lookup that throws is treated like a missing table, so the method then returns success
    // without altering anything.
    bool exists = false;
    try {
        auto q = conn_.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
        q.bind(1, table);
        exists = q.step();
    } catch (const sqlite::Error&) {
        exists = false;
    }
    if (!exists) return Status::success();

    std::set<std::string> present;
    Status s = capture([&] {
        auto info = conn_.prepare("PRAGMA table_info(" + std::string(known->table) + ")");
        // In the result of table_info the name is the second column, hence index 1 when it cannot
        // be found by its title.
        const int name_col = info.column_index("name").value_or(1);
        while (info.step()) {
            if (auto n = info.get_text(name_col)) present.insert(*n);
        }
    });
    if (!s) return s;

    for (const auto& c : SCHEMA_COLUMNS) {
        // The list mixes all tables, so rows for other tables are passed over along with columns
        // already there.
        if (c.table != table || present.count(std::string(c.column))) continue;
        // Stops before alter_statement could turn the row into a nullable column. Columns added
        // earlier in this loop remain.
        if (c.not_null && !c.default_value) {
            return DbError{1, "column " + std::string(c.table) + "." + std::string(c.column) +
                                  " is NOT NULL but has no default"};
        }
        Status a = capture([&] { conn_.execute(c.alter_statement()); });
        if (!a) return a;
    }
    return Status::success();
}

// Runs on a new file and on an old one alike, and the order matters: tables, then columns, then
// orphan removal, then migrations, then the audit store and the meta row. The migrations read
// columns that only the column pass adds, such as streamdeck_latch_pages. Only a failure to create
// the tables or to finish the migrations is returned; the other steps are dropped or, for the
// audit store, reported on stderr, and opening goes on.
Status AppDatabase::init_schema() {
    Status created = capture([&] { conn_.execute_batch(kCreateTables); });
    if (!created) return created;
    for (const auto& c : SCHEMA_COLUMNS) {
        // Such a row would otherwise be added as a nullable column. Here it is passed over, while
        // ensure_table_columns reports it as an error.
        if (c.not_null && !c.default_value) continue;
        // A column that exists already is refused as a duplicate: the normal case.
        ignore_failure([&] { conn_.execute(c.alter_statement()); });
    }
    // SQLite applies ON DELETE CASCADE only on connections with foreign keys switched on, so
    // buttons can outlive their project. They are removed before the migrations so that the
    // numbering steps do not spend updates on them.
    ignore_failure([&] { conn_.execute("DELETE FROM buttons WHERE project_id NOT IN (SELECT id FROM projects)"); });
    Status migrated = run_migrations();
    if (!migrated) return migrated;
    // The audit log's rows, and the logs of files in the older form moved into them.
    if (Status audit = capture([&] { audit_store::ensure(conn_); }); !audit)
        std::fprintf(stderr, "[quibex] audit log storage could not be prepared: %s\n", audit.error().text().c_str());
    // Makes sure the single meta row exists. OR IGNORE leaves a row with id 1 as it is, so a
    // stored active project or data directory is kept.
    ignore_failure(
        [&] { conn_.execute("INSERT OR IGNORE INTO meta (id, active_project_id, app_data_dir) VALUES (1, NULL, NULL)"); });
    return Status::success();
}

// SQLite keeps this number in the file header and it is 0 in a new file. A failed read also gives
// 0, which makes run_migrations start from its first step.
std::int32_t AppDatabase::user_version() {
    try {
        auto q = conn_.prepare("PRAGMA user_version");
        if (q.step()) return static_cast<std::int32_t>(q.get_i64(0).value_or(0));
    } catch (const sqlite::Error&) {
    }
    return 0;
}

namespace {

// Accepts the count as a word or as digits and takes anything else as six. The result is therefore
// at least 3, which the migration to version 14 relies on when it writes the first element of a
// list of this size.
std::size_t outputs_named(std::string_view count) {
    if (count == "Three" || count == "3") return 3;
    if (count == "Nine" || count == "9") return 9;
    if (count == "Twelve" || count == "12") return 12;
    return 6;
}

// Returns a fresh T on failure instead of the one handed to the parser, so that a list read
// halfway is not kept.
template <class T>
T json_list_or_empty(const std::string& text) {
    T out{};
    if (!quibex_json::try_from_json(text, out)) return T{};
    return out;
}

// Moves the application-wide settings that versions before 3 kept in the active project's
// row into the settings record. Any failure leaves no record, silently.
void migrate_settings_out_of_project(AppDatabase& db, sqlite::Connection& conn) {
    // init_schema has created this table by the time it gets here, so the statement then changes
    // nothing.
    ignore_failure([&] {
        conn.execute("CREATE TABLE IF NOT EXISTS global_settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "settings_json TEXT NOT NULL DEFAULT '{}')");
    });
    const auto active = db.get_active_project_id();
    if (!active) return;
    global_settings::GlobalSettings s;
    try {
        // The fields below are read by position, 0 to 28. A column added, removed or moved in this
        // list shifts every index after it.
        auto q = conn.prepare(
            "SELECT enable_main_mix_output, main_mix_device_name, enable_cart_outputs, cart_device_names, "
            "selected_device_name, dark_mode, colorblind_mode, streamdeck_brightness, streamdeck_exit_logo_path, "
            "streamdeck_preferred_serials, streamdeck_pages, streamdeck_latch_pages, truncate_button_names, "
            "always_fullscreen_on_load, streamdeck_text_effect, streamdeck_text_animation_ms, timecode_source, "
            "timecode_frame_rate, timecode_offset_hundredths, timecode_fallback_to_system, timecode_color_hex, "
            "selected_ltc_device_name, ltc_input_mode, selected_mtc_port_name, ltc_input_gain, ltc_locked, "
            "ltc_detected_fps, ltc_input_level, audit_retention_limit FROM projects WHERE id = ?1");
        q.bind(1, *active);
        if (!q.step()) return;
        // Shared by the reader lambdas. A value that cannot be read clears it and a neutral value
        // is used so that reading can go on; the check at the end then throws away the whole
        // record, so no mix of real and made-up settings is saved.
        bool ok = true;
        auto integer = [&](int i) {
            auto v = q.get_i64(i);
            if (!v) ok = false;
            return v.value_or(0);
        };
        auto real = [&](int i) {
            auto v = q.get_f64(i);
            if (!v) ok = false;
            return v.value_or(0.0);
        };
        auto text = [&](int i) {
            auto v = q.get_text(i);
            if (!v) ok = false;
            return v.value_or(std::string());
        };
        // NULL is a valid state for these columns and passes as an empty optional. Only a value
        // that is present but unreadable spoils the record.
        auto opt_text = [&](int i) -> std::optional<std::string> {
            if (q.column_type(i) == sqlite::Type::Null) return std::nullopt;
            auto v = q.get_text(i);
            if (!v) ok = false;
            return v;
        };
        s.enable_main_mix_output = integer(0) != 0;
        s.main_mix_device_name = opt_text(1);
        s.enable_cart_outputs = integer(2) != 0;
        // A list whose text is not valid JSON becomes empty and the rest of the settings survive,
        // whereas a NULL in this column rejects the record through text().
        s.cart_device_names = json_list_or_empty<std::vector<std::optional<std::string>>>(text(3));
        s.selected_device_name = opt_text(4);
        s.dark_mode = integer(5) != 0;
        s.colorblind_mode = text(6);
        // Clamped while still 64 bits wide, because the cast alone would wrap: a stored 300
        // becomes 100 here, but cast directly to eight bits it would be 44.
        s.streamdeck_brightness = static_cast<std::uint8_t>(std::clamp<std::int64_t>(integer(7), 20, 100));
        s.streamdeck_exit_logo_path = opt_text(8);
        s.streamdeck_preferred_serials = json_list_or_empty<std::vector<std::string>>(text(9));
        s.streamdeck_pages = json_list_or_empty<std::vector<std::uint64_t>>(text(10));
        s.streamdeck_latch_pages = integer(11) != 0;
        s.truncate_button_names = integer(12) != 0;
        s.always_fullscreen_on_load = integer(13) != 0;
        s.streamdeck_text_effect = text(14);
        // The same order as for the brightness: 70000 is limited to 2000 first, where a bare
        // 16-bit cast would give 4464.
        s.streamdeck_text_animation_ms = static_cast<std::uint16_t>(std::clamp<std::int64_t>(integer(15), 80, 2000));
        s.timecode_source = text(16);
        s.timecode_frame_rate = static_cast<float>(real(17));
        // Narrowed within a day either way (the normalisation's range) so it cannot wrap.
        s.timecode_offset_hundredths = static_cast<std::int32_t>(std::clamp<std::int64_t>(integer(18), -8640000, 8640000));
        s.timecode_fallback_to_system = integer(19) != 0;
        s.timecode_color_hex = text(20);
        s.selected_ltc_device_name = opt_text(21);
        s.ltc_input_mode = text(22);
        s.selected_mtc_port_name = opt_text(23);
        s.ltc_input_gain = static_cast<float>(real(24));
        s.ltc_locked = integer(25) != 0;
        s.ltc_detected_fps = static_cast<float>(real(26));
        s.ltc_input_level = static_cast<float>(real(27));
        // The lower bound is applied while the value is still signed. A stored -1 becomes 100;
        // cast first, it would turn into an enormous unsigned limit.
        s.audit_retention_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(integer(28), 100));
        if (!ok) return;
    } catch (const sqlite::Error&) {
        return;
    }
    (void)db.save_global_settings(s);  // normalises; a failure leaves no record
}

// Numbers the given (project, slot, output) rows per output of each project, from 1 in slot
// order. The numbers are the clips' references within their own project: one project's clips
// never take part in another's count, and an update names its project, so two projects that
// use the same slot on the same output each keep their own number.
void number_clips_per_output(sqlite::Statement& select, sqlite::Connection& conn) {
    // Keyed by project and output together. Each vector keeps the order in which rows arrive, so
    // the caller's SELECT has to sort by slot for the numbers to follow the slots.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> groups;
    while (true) {
        bool row = false;
        try {
            // All rows are read before the first UPDATE, so the table is not changed under a
            // SELECT that is still stepping through it. If a step fails, reading ends and the rows
            // collected so far are still numbered.
            row = select.step();
        } catch (const sqlite::Error&) {
            break;
        }
        if (!row) break;
        auto project = select.get_i64(0);
        auto slot = select.get_i64(1);
        auto letter = select.get_i64(2);
        if (!project || !slot || !letter) continue;
        groups[{*project, *letter}].push_back(*slot);
    }
    for (const auto& [key, slots] : groups) {
        // The number is the position plus one and ignores gaps between slots: slots 2, 5 and 9 on
        // one output of a project get 1, 2 and 3. Each update stands alone, so one that fails does
        // not stop the rest.
        for (std::size_t p = 0; p < slots.size(); ++p) {
            ignore_failure([&] {
                auto u = conn.prepare_cached(
                    "UPDATE buttons SET output_number = ?1 WHERE project_id = ?4 AND output_letter = ?2 AND slot = ?3");
                // Bound by number, not by order of appearance: the project is ?4 although it comes
                // first in the WHERE clause.
                u.bind(1, static_cast<std::int64_t>(p + 1)).bind(2, key.second).bind(3, slots[p]).bind(4, key.first);
                u.run();
            });
        }
    }
}

}  // namespace

// Brings a file up to SCHEMA_VERSION by running each step whose number is above the stored one.
// The version is read once, so a file at 10 runs steps 11 to 16 in order and one at 16 runs none.
// Steps build on the results of earlier ones, so new ones belong at the end. Failures of single
// statements are dropped, and the returned status comes from writing the version number.
Status AppDatabase::run_migrations() {
    const std::int32_t v = user_version();
    auto exec = [&](const char* sql) { ignore_failure([&] { conn_.execute(sql); }); };
    auto finish = [&]() -> Status {
        return capture([&] { conn_.execute("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)); });
    };
    // Preparing fails when the SELECT names a table or column the file does not have; an empty
    // optional lets the calling step decide what to do.
    auto try_prepare = [&](const char* sql) -> std::optional<sqlite::Statement> {
        try {
            return conn_.prepare(sql);
        } catch (const sqlite::Error&) {
            return std::nullopt;
        }
    };

    // Needs the column pass of init_schema to have run, because its SELECT names columns that
    // kCreateTables leaves out, and one unknown column makes the whole SELECT fail.
    if (v < 3) migrate_settings_out_of_project(*this, conn_);

    // Coming from init_schema, the columns in this and the later ALTER steps have normally been
    // added by the column pass. The statements are then refused as duplicates and exec drops the
    // error.
    if (v < 4) {
        exec("ALTER TABLE buttons ADD COLUMN custom_color_hex TEXT");
        exec("ALTER TABLE buttons ADD COLUMN quick_fire INTEGER NOT NULL DEFAULT 0");
        exec("ALTER TABLE gangs ADD COLUMN color_r INTEGER NOT NULL DEFAULT 38");
        exec("ALTER TABLE gangs ADD COLUMN color_g INTEGER NOT NULL DEFAULT 38");
        exec("ALTER TABLE gangs ADD COLUMN color_b INTEGER NOT NULL DEFAULT 58");
        exec("ALTER TABLE gangs ADD COLUMN custom_color_hex TEXT");
        exec("ALTER TABLE playlists ADD COLUMN color_r INTEGER NOT NULL DEFAULT 38");
        exec("ALTER TABLE playlists ADD COLUMN color_g INTEGER NOT NULL DEFAULT 38");
        exec("ALTER TABLE playlists ADD COLUMN color_b INTEGER NOT NULL DEFAULT 58");
        exec("ALTER TABLE playlists ADD COLUMN custom_color_hex TEXT");
    }
    if (v < 5) {
        exec("ALTER TABLE buttons ADD COLUMN gradient_end_color_r INTEGER");
        exec("ALTER TABLE buttons ADD COLUMN gradient_end_color_g INTEGER");
        exec("ALTER TABLE buttons ADD COLUMN gradient_end_color_b INTEGER");
    }
    if (v < 6) exec("ALTER TABLE projects ADD COLUMN carts_exclusive INTEGER NOT NULL DEFAULT 1");
    if (v < 7) {
        exec("ALTER TABLE projects ADD COLUMN output_count TEXT NOT NULL DEFAULT 'Six'");
        exec("ALTER TABLE buttons ADD COLUMN output_letter INTEGER");
        exec("ALTER TABLE buttons ADD COLUMN retrigger_mode TEXT NOT NULL DEFAULT 'pause_resume'");
    }
    if (v < 8) {
        exec("ALTER TABLE buttons ADD COLUMN output_number INTEGER");
        // The sort by slot is what gives the clips of one output ascending numbers in
        // number_clips_per_output.
        auto q = try_prepare(
            "SELECT project_id, slot, output_letter FROM buttons WHERE output_letter IS NOT NULL "
            "ORDER BY project_id, output_letter, slot");
        if (!q) return finish();
        number_clips_per_output(*q, conn_);
    }
    if (v < 9) {
        // locked_cart is not among the columns created by this code, so in a file without it the
        // UPDATE fails and is dropped. Where it exists, it only fills clips that have no output
        // yet.
        exec("UPDATE buttons\n SET output_letter = locked_cart\n WHERE output_letter IS NULL AND locked_cart IS NOT NULL");
        // Picks up the clips that have an output but no number, such as those just filled from
        // locked_cart. Numbers given earlier are not touched.
        auto q = try_prepare(
            "SELECT project_id, slot, output_letter FROM buttons WHERE output_letter IS NOT NULL AND output_number IS NULL "
            "ORDER BY project_id, output_letter, slot");
        if (!q) return finish();
        number_clips_per_output(*q, conn_);
    }
    if (v < 10) {
        exec("ALTER TABLE projects ADD COLUMN project_number INTEGER");
        // Numbers projects by creation time, with the id deciding between equal times; created_at
        // defaults to 0, so ties are possible. Projects 3 and 8, created in that order, get the
        // numbers 1 and 2.
        auto q = try_prepare("SELECT id FROM projects ORDER BY created_at, id");
        if (!q) return finish();
        // As with the clips, the ids are collected first and the rows updated afterwards, and a
        // failed step keeps what was read.
        std::vector<std::int64_t> ids;
        while (true) {
            bool row = false;
            try {
                row = q->step();
            } catch (const sqlite::Error&) {
                break;
            }
            if (!row) break;
            if (auto id = q->get_i64(0)) ids.push_back(*id);
        }
        for (std::size_t p = 0; p < ids.size(); ++p) {
            ignore_failure([&] {
                auto u = conn_.prepare_cached("UPDATE projects SET project_number = ?1 WHERE id = ?2");
                u.bind(1, static_cast<std::int64_t>(p + 1)).bind(2, ids[p]);
                u.run();
            });
        }
    }
    if (v < 11) {
        exec("ALTER TABLE projects ADD COLUMN show_cart_strip INTEGER NOT NULL DEFAULT 1");
        exec("ALTER TABLE projects ADD COLUMN require_output_assignment INTEGER NOT NULL DEFAULT 0");
        exec("ALTER TABLE projects ADD COLUMN single_output_quick_fire_all INTEGER NOT NULL DEFAULT 0");
        exec("ALTER TABLE projects ADD COLUMN single_output_one_at_a_time INTEGER NOT NULL DEFAULT 0");
        // The old modes are turned into a mode plus flags, and the order of these updates counts.
        // QuickFire and NoCarts both become SingleOutput and remain distinguishable only by the
        // flag set in the same statement.
        exec("UPDATE projects SET cart_mode = 'SingleOutput', single_output_quick_fire_all = 1 WHERE cart_mode = 'QuickFire'");
        exec("UPDATE projects SET cart_mode = 'SingleOutput', single_output_one_at_a_time = 1 WHERE cart_mode = 'NoCarts'");
        // Has to precede the next update, which looks only at projects already in Default mode. A
        // project with mode 'Carts' and count 'ThreeCarts' becomes 'Default' here, and its count
        // becomes 'Three' there.
        exec("UPDATE projects SET cart_mode = 'Default', carts_exclusive = 1 WHERE cart_mode IN ('Carts', 'ThreeCarts', "
             "'SixCarts')");
        // The WHERE clause admits only the two old names, so ELSE stands for 'SixCarts' alone.
        exec("UPDATE projects SET output_count = CASE output_count WHEN 'ThreeCarts' THEN 'Three' ELSE 'Six' END, "
             "carts_exclusive = 1 WHERE cart_mode = 'Default' AND output_count IN ('ThreeCarts', 'SixCarts')");
        // Must run before the catch-all below, which would set PatchMode to Default without
        // recording the assignment requirement.
        exec("UPDATE projects SET cart_mode = 'Default', require_output_assignment = 1 WHERE cart_mode = 'PatchMode'");
        // Resets every mode not handled above. 'Auto' is let through here and is turned into
        // Default by the step to version 14.
        exec("UPDATE projects SET cart_mode = 'Default' WHERE cart_mode NOT IN ('Default', 'Auto', 'SingleOutput')");
        exec("UPDATE projects SET show_cart_strip = 1");
    }
    // Changes every button holding the old value, whether by default or by choice. The version
    // check keeps this from running again, so 'pause_resume' stored in a file at version 12 or
    // later stays.
    if (v < 12) exec("UPDATE buttons SET retrigger_mode = 'stop_restart' WHERE retrigger_mode = 'pause_resume'");
    if (v < 13) exec("ALTER TABLE buttons ADD COLUMN stop_output_letter INTEGER");
    if (v < 14) {
        exec("ALTER TABLE projects ADD COLUMN output_exclusive TEXT NOT NULL DEFAULT '[]'");
        // Replaces the single exclusive flag of a project by a list with one entry per output. It
        // relies on the step to version 11 having already rewritten the old count names, since
        // outputs_named would take 'ThreeCarts' as six.
        auto q = try_prepare("SELECT id, carts_exclusive, output_count FROM projects");
        if (!q) return finish();
        std::vector<std::pair<std::int64_t, std::string>> rows;
        while (true) {
            bool row = false;
            try {
                row = q->step();
            } catch (const sqlite::Error&) {
                break;
            }
            if (!row) break;
            auto id = q->get_i64(0);
            auto exclusive = q->get_i64(1);
            auto count = q->get_text(2);
            if (!id || !exclusive || !count) continue;
            // Every output starts with the project's flag and the first is then cleared: count
            // 'Three' with the flag set gives false, true, true, and with the flag at 0 all three
            // are false.
            std::vector<bool> list(outputs_named(*count), *exclusive != 0);
            list[0] = false;
            rows.emplace_back(*id, quibex_json::to_json(list));
        }
        // Written only after the SELECT has been read through. A project whose row could not be
        // read in full is absent from the list and keeps the output_exclusive value it had.
        for (const auto& [id, text] : rows) {
            ignore_failure([&] {
                auto u = conn_.prepare_cached("UPDATE projects SET output_exclusive = ?1 WHERE id = ?2");
                u.bind(1, text).bind(2, id);
                u.run();
            });
        }
        // The last use of the 'Auto' mode that the step to version 11 let through.
        exec("UPDATE projects SET cart_mode = 'Default' WHERE cart_mode = 'Auto'");
    }
    if (v < 15) exec("ALTER TABLE projects ADD COLUMN output_exclusive_mode TEXT NOT NULL DEFAULT '[]'");
    if (v < 16) {
        // The same definition as in kCreateTables, so after init_schema has created the tables
        // this does nothing.
        exec("CREATE TABLE IF NOT EXISTS media_hashes (file_path TEXT PRIMARY KEY, hash TEXT NOT NULL, "
             "file_size INTEGER NOT NULL, last_modified INTEGER NOT NULL)");
    }
    return finish();
}

}  // namespace quibex_core::database
