// Schema creation, the column repair and every migration step, on files built here.

#include "database_fixtures.hpp"

#include "quibex_core/json/codec.hpp"

using namespace dbtest;
using quibex_core::database::DbError;
using quibex_core::database::SCHEMA_COLUMNS;
using quibex_core::global_settings::GlobalSettings;

namespace {

// The order matters as much as the names: the list is compared whole with what SQLite reports in
// table order. A column added by ALTER TABLE lands at the end, so a new entry of the column pass
// belongs after serve_web_ui, while one written into the CREATE TABLE text goes in the upper part.
const std::vector<std::string> kProjectColumns = {
    "id", "name", "created_at", "last_modified", "auto_apply_default_fades", "default_fade_in_secs",
    "default_fade_out_secs", "auto_apply_normalization", "normalization_method", "enable_main_mix_output",
    "main_mix_device_name", "cart_mode", "enable_cart_outputs", "cart_device_names", "carts_exclusive",
    "output_exclusive", "output_exclusive_mode", "show_cart_strip", "clips_fill_area", "show_grid_lines",
    "require_output_assignment", "single_output_quick_fire_all", "single_output_one_at_a_time", "output_count",
    "project_number", "selected_device_name", "active_layout", "custom_layout_cols", "custom_layout_rows",
    "custom_layouts", "active_custom_layout", "streamdeck_brightness", "streamdeck_exit_logo_path",
    "cart_descriptions", "next_playlist_id", "dark_mode", "colorblind_mode", "streamdeck_preferred_serials",
    "streamdeck_pages", "always_fullscreen_on_load", "timecode_source", "timecode_frame_rate",
    "timecode_offset_hundredths", "timecode_fallback_to_system", "timecode_color_hex", "playback_audit_log",
    "audit_retention_limit", "non_wav_import_action",
    // appended by the column pass
    "streamdeck_latch_pages", "truncate_button_names", "streamdeck_text_effect", "streamdeck_text_animation_ms",
    "vocal_separation_engine", "vocal_separation_model", "vocal_separation_stems", "selected_ltc_device_name",
    "ltc_input_mode", "selected_mtc_port_name", "ltc_input_gain", "ltc_locked", "ltc_detected_fps",
    "ltc_input_level", "timecode_cues", "midi_mappings", "serve_web_ui"};

std::vector<std::string> column_names(AppDatabase& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(r);
    return out;
}

// SQLite rewrites the stored CREATE text when a column is added, so comparing two dumps also
// catches an ALTER TABLE that ran a second time. Sorting by name keeps the dump independent of the
// order in which objects were created.
std::string schema_dump(AppDatabase& db) {
    std::string s;
    for (const auto& r : rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")) s += r + "\n";
    return s;
}

// The tables of an early file, before any of the later columns existed.
const char* const kLegacyTables = R"SQL(
CREATE TABLE meta (id INTEGER PRIMARY KEY CHECK (id = 1), active_project_id INTEGER);
CREATE TABLE projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL DEFAULT 0, last_modified INTEGER NOT NULL DEFAULT 0,
    cart_mode TEXT NOT NULL DEFAULT 'Default',
    enable_main_mix_output INTEGER NOT NULL DEFAULT 0, main_mix_device_name TEXT,
    enable_cart_outputs INTEGER NOT NULL DEFAULT 0, cart_device_names TEXT NOT NULL DEFAULT '[]',
    selected_device_name TEXT, dark_mode INTEGER NOT NULL DEFAULT 1,
    colorblind_mode TEXT NOT NULL DEFAULT '"None"', streamdeck_brightness INTEGER NOT NULL DEFAULT 75,
    streamdeck_exit_logo_path TEXT, streamdeck_preferred_serials TEXT NOT NULL DEFAULT '[]',
    streamdeck_pages TEXT NOT NULL DEFAULT '[]');
CREATE TABLE buttons (
    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE, slot INTEGER NOT NULL,
    file_path TEXT, name TEXT NOT NULL DEFAULT '', PRIMARY KEY (project_id, slot));
CREATE TABLE gangs (project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    gang_id TEXT NOT NULL, name TEXT NOT NULL, members TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (project_id, gang_id));
CREATE TABLE playlists (project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    playlist_id INTEGER NOT NULL, name TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'Sequential',
    crossfade_secs REAL NOT NULL DEFAULT 0.0, on_replay TEXT NOT NULL DEFAULT 'Stop',
    PRIMARY KEY (project_id, playlist_id));
)SQL";

void make_legacy(const fs::path& file, int version, const std::string& extra_sql) {
    raw_exec(file, std::string(kLegacyTables) + extra_sql + "PRAGMA user_version = " + std::to_string(version) + ";");
}

TEST(DatabaseSchema, NewFileGetsEveryTableAndColumn) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    EXPECT_EQ(db.user_version(), 16);
    // Ordering by rowid lists the tables in the order they were created. SQLite makes
    // sqlite_sequence by itself for AUTOINCREMENT keys, so it is left out of the comparison.
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid"),
              (std::vector<std::string>{"meta", "projects", "buttons", "gangs", "playlists", "playlist_tracks",
                                        "file_cache", "media_hashes", "global_settings", "audit_journal",
                                        "audit_journal_mark"}));
    EXPECT_EQ(column_names(db, "projects"), kProjectColumns);
    EXPECT_EQ(column_names(db, "buttons").size(), 29u);
    EXPECT_EQ(column_names(db, "meta"), (std::vector<std::string>{"id", "active_project_id", "app_data_dir"}));
    // The meta row must exist from the start, with id 1 and nothing else set. The global settings
    // table, in contrast, starts without a row.
    EXPECT_EQ(rows(db, "SELECT * FROM meta"), std::vector<std::string>{"1|NULL|NULL"});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "0");
    // WAL needs a real file, since an in-memory database reports another mode. The mode is stored
    // in the file, but foreign key enforcement belongs to each connection, so opening has to
    // switch it on every time for the cascades to work.
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    // An appended column carries its type, constraint and default.
    EXPECT_EQ(rows(db, "SELECT type, \"notnull\", dflt_value FROM pragma_table_info('projects') WHERE name = 'ltc_input_gain'"),
              std::vector<std::string>{"REAL|1|1.0"});
}

// Running the schema setup again on a filled database must be harmless. The project is created
// before the snapshots so that the second pass has a row it could damage, and both the schema text
// and the row contents are compared.
TEST(DatabaseSchema, SecondInitChangesNothing) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    ASSERT_TRUE(db.create_project("P").ok());
    const std::string before = schema_dump(db);
    const auto rows_before = rows(db, "SELECT * FROM projects");
    ASSERT_TRUE(db.init_schema().ok());
    EXPECT_EQ(schema_dump(db), before);
    EXPECT_EQ(rows(db, "SELECT * FROM projects"), rows_before);
    EXPECT_EQ(db.user_version(), 16);
}

TEST(DatabaseSchema, AlterStatementsFollowTheColumnList) {
    // The two positions pin the order of SCHEMA_COLUMNS: an entry inserted before index 24 or 65
    // shifts them, and these numbers must then move too. One sample has a type, NOT NULL and a
    // default, the other is a bare nullable column.
    EXPECT_EQ(SCHEMA_COLUMNS[24].alter_statement(), "ALTER TABLE projects ADD COLUMN ltc_input_gain REAL NOT NULL DEFAULT 1.0");
    EXPECT_EQ(SCHEMA_COLUMNS[65].alter_statement(), "ALTER TABLE meta ADD COLUMN app_data_dir TEXT");
    for (const auto& c : SCHEMA_COLUMNS) {
        // SQLite refuses to add a NOT NULL column without a non-null default, because existing
        // rows would have no value for it. A nullable column such as app_data_dir passes without
        // one.
        EXPECT_TRUE(!c.not_null || c.default_value.has_value()) << c.column;
    }
}

TEST(DatabaseSchema, OpenAddsMissingColumnsAndDropsOrphanSlots) {
    TempDir dir;
    const fs::path file = dir / "quibex.db";
    {
        AppDatabase db = open_ok(file);
        ASSERT_TRUE(db.create_project("P").ok());
        db.connection().execute("ALTER TABLE projects DROP COLUMN serve_web_ui");
        // Project 77 does not exist, so with enforcement on the insert below would fail. The
        // switch affects this connection alone and ends with it; the block closes the database
        // before the second open.
        db.connection().execute("PRAGMA foreign_keys = OFF");
        db.connection().execute("INSERT INTO buttons (project_id, slot, name) VALUES (1, 0, 'kept'), (77, 3, 'orphan')");
    }
    AppDatabase db = open_ok(file);
    // The project row was written before the column was dropped, so the 0 comes from the default
    // of the column that the second open put back. The same open removes the slot of project 77
    // and keeps the one whose project exists.
    EXPECT_EQ(scalar(db, "SELECT serve_web_ui FROM projects"), "0");
    EXPECT_EQ(rows(db, "SELECT project_id, name FROM buttons"), std::vector<std::string>{"1|kept"});
}

TEST(DatabaseSchema, ColumnRepairAddsOnlyWhatIsMissing) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    db.connection().execute("ALTER TABLE buttons DROP COLUMN stop_gang_id");
    db.connection().execute("ALTER TABLE projects DROP COLUMN serve_web_ui");
    db.connection().execute("DROP TABLE gangs");
    // The repair works on columns and leaves tables alone: it must succeed while gangs is gone and
    // must not create it again. A re-added column goes to the end of its table, which for
    // serve_web_ui is the place it had before, so back() finds it there.
    ASSERT_TRUE(db.ensure_schema_columns().ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('buttons') WHERE name = 'stop_gang_id'"), "1");
    EXPECT_EQ(column_names(db, "projects").back(), "serve_web_ui");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'gangs'"), "0");
}

TEST(DatabaseSchema, MissingColumnErrorsAreTheUpdateKind) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    // Runs a statement that is expected to fail and turns the thrown SQLite error into the DbError
    // the classifier takes. The code 0 result is reached when nothing was thrown.
    auto error_of = [&](const char* sql) {
        try {
            db.connection().execute(sql);
        } catch (const quibex_core::database::sqlite::Error& e) {
            return DbError::from(e);
        }
        return DbError{0, ""};
    };
    // SQLite gives both failures the same generic error code and differs in the wording: an UPDATE
    // says no such column, an INSERT says the table has no column of that name. The classifier
    // accepts the first form and must reject the second.
    EXPECT_TRUE(AppDatabase::is_missing_column_error(error_of("UPDATE projects SET no_such_thing = 1")));
    EXPECT_FALSE(AppDatabase::is_missing_column_error(error_of("INSERT INTO projects (name, no_such_thing) VALUES ('a', 1)")));
}

TEST(DatabaseSchema, DeletingAProjectCascadesToAllItsRows) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    auto a = db.create_project("A");
    auto b = db.create_project("B");
    ASSERT_TRUE(a.ok() && b.ok());
    // Both projects get the same slot, gang id, playlist id and track index, so their rows differ
    // in project_id alone. A delete that matched on another key would take B's rows as well and
    // show up below.
    for (auto id : {a.value(), b.value()}) {
        std::string p = std::to_string(id);
        db.connection().execute_batch(
            "INSERT INTO buttons (project_id, slot) VALUES (" + p + ", 0);"
            "INSERT INTO gangs (project_id, gang_id, name) VALUES (" + p + ", 'g', 'G');"
            "INSERT INTO playlists (project_id, playlist_id, name) VALUES (" + p + ", 1, 'L');"
            "INSERT INTO playlist_tracks (project_id, playlist_id, track_index, file_path) VALUES (" + p + ", 1, 0, '/x');");
    }
    // Nothing but the project row is deleted by hand. The rows in the four other tables go through
    // ON DELETE CASCADE, which works because foreign keys are enabled on this connection.
    db.connection().execute("DELETE FROM projects WHERE id = " + std::to_string(a.value()));
    for (const char* t : {"buttons", "gangs", "playlists", "playlist_tracks"}) {
        EXPECT_EQ(rows(db, std::string("SELECT project_id FROM ") + t), std::vector<std::string>{std::to_string(b.value())})
            << t;
    }
}

// ---- migrations -----------------------------------------------------------------------------

TEST(DatabaseMigration, Version2MovesTheActiveProjectsSettingsOut) {
    TempDir dir;
    const fs::path file = dir / "old.db";
    // The meta row points at project 2, so the settings must come from Show and not from Other,
    // which holds the plain values. The page list has a space after its closing bracket, which the
    // JSON reader must accept, and the colour mode is stored with its JSON quotes as part of the
    // text.
    make_legacy(file, 2,
                "INSERT INTO projects (name, created_at, enable_cart_outputs, cart_device_names, dark_mode, "
                "streamdeck_brightness, streamdeck_pages) VALUES ('Other', 1, 0, '[]', 1, 75, '[]');"
                "INSERT INTO projects (name, created_at, enable_main_mix_output, main_mix_device_name, cart_device_names,"
                " dark_mode, colorblind_mode, streamdeck_brightness, streamdeck_preferred_serials, streamdeck_pages)"
                " VALUES ('Show', 2, 1, 'Desk', '[null,\"Cart B\"]', 0, '\"Protanopia\"', 150, '[\"SN1\"]', '[2, 4] ');"
                "INSERT INTO meta VALUES (1, 2);");
    // The columns that later files kept in the project row, as such a file would hold them.
    raw_exec(file,
             "ALTER TABLE projects ADD COLUMN streamdeck_text_animation_ms INTEGER NOT NULL DEFAULT 800;"
             "ALTER TABLE projects ADD COLUMN audit_retention_limit INTEGER NOT NULL DEFAULT 5000;"
             "ALTER TABLE projects ADD COLUMN timecode_frame_rate REAL NOT NULL DEFAULT 30.0;"
             "ALTER TABLE projects ADD COLUMN ltc_input_gain REAL NOT NULL DEFAULT 1.0;"
             "UPDATE projects SET streamdeck_text_animation_ms = 10, audit_retention_limit = 7,"
             " timecode_frame_rate = 200.5, ltc_input_gain = 0.0 WHERE id = 2;");
    // Opening is what runs the migration. A file at version 2 passes through the later steps as
    // well, so the checks below see the state at version 16 and not the result of one step.
    AppDatabase db = open_ok(file);
    ASSERT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "1");
    GlobalSettings s = quibex_core::json::from_json<GlobalSettings>(scalar(db, "SELECT settings_json FROM global_settings"));
    EXPECT_TRUE(s.enable_main_mix_output);
    EXPECT_EQ(s.main_mix_device_name, "Desk");
    // A null entry in the list stays as an empty optional and keeps its position, so Cart B is
    // still the second cart. Dropping the null would move each later device to the wrong cart.
    EXPECT_EQ(s.cart_device_names, (std::vector<std::optional<std::string>>{std::nullopt, "Cart B"}));
    EXPECT_FALSE(s.dark_mode);
    EXPECT_EQ(s.colorblind_mode, "\"Protanopia\"");
    // Out-of-range values end up at the nearest limit instead of being rejected: brightness 150
    // becomes 100, an animation time of 10 becomes 80, a retention limit of 7 becomes 100, a frame
    // rate of 200.5 becomes 120 and a gain of 0.0 becomes 0.1.
    EXPECT_EQ(s.streamdeck_brightness, 100);
    EXPECT_EQ(s.streamdeck_preferred_serials, std::vector<std::string>{"SN1"});
    EXPECT_EQ(s.streamdeck_pages, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(s.streamdeck_text_animation_ms, 80);
    EXPECT_EQ(s.audit_retention_limit, 100u);
    EXPECT_EQ(s.timecode_frame_rate, 120.0f);
    EXPECT_EQ(s.ltc_input_gain, 0.1f);
    // Columns the old file did not have come in at their schema defaults.
    EXPECT_TRUE(s.timecode_fallback_to_system);
    EXPECT_EQ(s.timecode_source, "SystemClock");
    // Fields that never lived in the project row keep the record's defaults.
    EXPECT_EQ(s.osc_port, 9000);
    EXPECT_EQ(s.custom_layout_cols, 6u);
    EXPECT_EQ(db.user_version(), 16);
}

TEST(DatabaseMigration, Version2WithUnreadableListsOrNoActiveProject) {
    TempDir dir;
    const fs::path broken = dir / "broken.db";
    make_legacy(broken, 2,
                "INSERT INTO projects (name, cart_device_names, dark_mode) VALUES ('Show', 'not json', 0);"
                "INSERT INTO meta VALUES (1, 1);");
    {
        AppDatabase db = open_ok(broken);
        GlobalSettings s = db.load_global_settings();
        // A list that cannot be parsed becomes an empty list and must not stop the open or lose
        // the rest of the record.
        EXPECT_TRUE(s.cart_device_names.empty());
        EXPECT_FALSE(s.dark_mode);  // the other fields still moved
    }
    const fs::path none = dir / "none.db";
    // A project exists here, but meta names none as active. The step then has no source row and
    // must write no settings row at all, instead of picking some project or storing defaults.
    make_legacy(none, 2, "INSERT INTO projects (name) VALUES ('Show'); INSERT INTO meta VALUES (1, NULL);");
    AppDatabase db = open_ok(none);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "0");
}

TEST(DatabaseMigration, Version7NumbersClipsPerOutput) {
    TempDir dir;
    const fs::path file = dir / "v7.db";
    // The clips are inserted out of slot order, because the number must follow the slot and not
    // the insertion. On output 0, slots 2, 5 and 9 become 1, 2 and 3; slot 4 is alone on output 1
    // and gets 1; slot 7 has no output and stays without a number. The file lacks output_number,
    // so that column has to be added before the step runs.
    make_legacy(file, 7,
                "ALTER TABLE buttons ADD COLUMN output_letter INTEGER;"
                "INSERT INTO projects (name) VALUES ('P');"
                "INSERT INTO buttons (project_id, slot, output_letter) VALUES (1, 5, 0), (1, 2, 0), (1, 9, 0),"
                " (1, 4, 1), (1, 7, NULL);");
    AppDatabase db = open_ok(file);
    EXPECT_EQ(rows(db, "SELECT slot, output_letter, output_number FROM buttons ORDER BY slot"),
              (std::vector<std::string>{"2|0|1", "4|1|1", "5|0|2", "7|NULL|NULL", "9|0|3"}));
}

// Clip numbers are references within one project: the numbering of an old file counts each
// project's clips on their own, also where two projects use the same slot on the same output.
TEST(DatabaseMigration, Version7NumbersClipsWithinEachProject) {
    TempDir dir;
    const fs::path file = dir / "v7.db";
    // If the count ran across projects, the four clips on output 0 would get 1 to 4. Counted per
    // project they get 1, 2 and again 1, 2. In project 2, slot 5 is inserted before slot 1 on
    // output 1, yet slot 1 gets 1 and slot 5 gets 2.
    make_legacy(file, 7,
                "ALTER TABLE buttons ADD COLUMN output_letter INTEGER;"
                "INSERT INTO projects (name) VALUES ('First'), ('Second');"
                "INSERT INTO buttons (project_id, slot, output_letter) VALUES (1, 0, 0), (1, 1, 0), (1, 3, 1),"
                " (2, 0, 0), (2, 2, 0), (2, 5, 1), (2, 1, 1);");
    AppDatabase db = open_ok(file);
    EXPECT_EQ(rows(db, "SELECT project_id, slot, output_letter, output_number FROM buttons ORDER BY project_id, slot"),
              (std::vector<std::string>{"1|0|0|1", "1|1|0|2", "1|3|1|1", "2|0|0|1", "2|1|1|1", "2|2|0|2", "2|5|1|2"}));
}

TEST(DatabaseMigration, Version8NumbersLockedCartClipsWithinEachProject) {
    TempDir dir;
    const fs::path file = dir / "v8.db";
    // These clips have a locked cart but neither output nor number, which is the case this step
    // fills in. Slots 4 and 6 of the first project become 1 and 2, and slot 4 of the second starts
    // at 1 again, although cart and slot are the same.
    make_legacy(file, 8,
                "ALTER TABLE buttons ADD COLUMN output_letter INTEGER;"
                "ALTER TABLE buttons ADD COLUMN output_number INTEGER;"
                "ALTER TABLE buttons ADD COLUMN locked_cart INTEGER;"
                "INSERT INTO projects (name) VALUES ('First'), ('Second');"
                "INSERT INTO buttons (project_id, slot, output_letter, output_number, locked_cart) VALUES"
                " (1, 4, NULL, NULL, 1), (1, 6, NULL, NULL, 1), (2, 4, NULL, NULL, 1);");
    AppDatabase db = open_ok(file);
    EXPECT_EQ(rows(db, "SELECT project_id, slot, output_number FROM buttons ORDER BY project_id, slot"),
              (std::vector<std::string>{"1|4|1", "1|6|2", "2|4|1"}));
}

TEST(DatabaseMigration, Version8TakesTheLockedCartAndNumbersOnlyNewClips) {
    TempDir dir;
    const fs::path file = dir / "v8.db";
    make_legacy(file, 8,
                "ALTER TABLE buttons ADD COLUMN output_letter INTEGER;"
                "ALTER TABLE buttons ADD COLUMN output_number INTEGER;"
                "ALTER TABLE buttons ADD COLUMN locked_cart INTEGER;"
                "INSERT INTO projects (name) VALUES ('P');"
                "INSERT INTO buttons (project_id, slot, output_letter, output_number, locked_cart) VALUES"
                " (1, 0, 2, 5, NULL), (1, 3, NULL, NULL, 2), (1, 1, NULL, NULL, 2), (1, 8, NULL, NULL, NULL);");
    AppDatabase db = open_ok(file);
    // The locked cart value becomes the output letter. Slot 0 already has number 5 on output 2 and
    // keeps it; slots 1 and 3 join that output as 1 and 2, so the count covers the newly assigned
    // clips and does not go on from 5. Slot 8 has no locked cart and is left alone.
    EXPECT_EQ(rows(db, "SELECT slot, output_letter, output_number FROM buttons ORDER BY slot"),
              (std::vector<std::string>{"0|2|5", "1|2|1", "3|2|2", "8|NULL|NULL"}));
}

TEST(DatabaseMigration, Version9NumbersProjectsByCreation) {
    TempDir dir;
    const fs::path file = dir / "v9.db";
    make_legacy(file, 9,
                "INSERT INTO projects (name, created_at) VALUES ('late', 300), ('early', 100), ('tie-a', 200),"
                " ('tie-b', 200);");
    AppDatabase db = open_ok(file);
    // Numbers start at 1 and follow created_at, not the row id: late was inserted first but is the
    // newest and gets 4. The two projects created at 200 still get different numbers, with the one
    // inserted first in front.
    EXPECT_EQ(rows(db, "SELECT name, project_number FROM projects ORDER BY project_number"),
              (std::vector<std::string>{"early|1", "tie-a|2", "tie-b|3", "late|4"}));
}

TEST(DatabaseMigration, Version10MapsLegacyCartModes) {
    TempDir dir;
    const fs::path file = dir / "v10.db";
    // Each row covers one old value. QuickFire and NoCarts both become SingleOutput and differ in
    // the flag they set; Carts, ThreeCarts and SixCarts become Default with exclusive carts;
    // PatchMode becomes Default with required assignment. Auto and the unknown Mystery fall back
    // to Default, and SingleOutput stays. Row g carries the old name in output_count instead,
    // which must give both the count Three and exclusive carts.
    make_legacy(file, 10,
                "ALTER TABLE projects ADD COLUMN output_count TEXT NOT NULL DEFAULT 'Six';"
                "ALTER TABLE projects ADD COLUMN carts_exclusive INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE projects ADD COLUMN show_cart_strip INTEGER NOT NULL DEFAULT 0;"
                "INSERT INTO projects (name, cart_mode, output_count, show_cart_strip) VALUES"
                " ('a', 'QuickFire', 'Six', 0), ('b', 'NoCarts', 'Six', 0), ('c', 'Carts', 'Six', 0),"
                " ('d', 'ThreeCarts', 'Three', 0), ('e', 'SixCarts', 'Six', 0), ('f', 'PatchMode', 'Six', 0),"
                " ('g', 'Default', 'ThreeCarts', 0), ('h', 'Auto', 'Nine', 0), ('i', 'Mystery', 'Twelve', 0),"
                " ('j', 'SingleOutput', 'Six', 0);");
    AppDatabase db = open_ok(file);
    // The exclusivity list has one entry per output, so its length follows output_count. The first
    // entry is false in each row, and the rest are true where carts_exclusive is 1: Three gives
    // false, true, true. The cart strip ends up on for each project, though the file had it off.
    EXPECT_EQ(rows(db, "SELECT name, cart_mode, output_count, carts_exclusive, single_output_quick_fire_all,"
                       " single_output_one_at_a_time, require_output_assignment, show_cart_strip, output_exclusive"
                       " FROM projects ORDER BY name"),
              (std::vector<std::string>{
                  "a|SingleOutput|Six|0|1|0|0|1|[false,false,false,false,false,false]",
                  "b|SingleOutput|Six|0|0|1|0|1|[false,false,false,false,false,false]",
                  "c|Default|Six|1|0|0|0|1|[false,true,true,true,true,true]",
                  "d|Default|Three|1|0|0|0|1|[false,true,true]",
                  "e|Default|Six|1|0|0|0|1|[false,true,true,true,true,true]",
                  "f|Default|Six|0|0|0|1|1|[false,false,false,false,false,false]",
                  "g|Default|Three|1|0|0|0|1|[false,true,true]",
                  "h|Default|Nine|0|0|0|0|1|[false,false,false,false,false,false,false,false,false]",
                  "i|Default|Twelve|0|0|0|0|1|[false,false,false,false,false,false,false,false,false,false,false,false]",
                  "j|SingleOutput|Six|0|0|0|0|1|[false,false,false,false,false,false]",
              }));
}

TEST(DatabaseMigration, Version11And13StepsRewriteRetriggerAndExclusivity) {
    TempDir dir;
    const fs::path v11 = dir / "v11.db";
    make_legacy(v11, 11,
                "ALTER TABLE buttons ADD COLUMN retrigger_mode TEXT NOT NULL DEFAULT 'pause_resume';"
                "INSERT INTO projects (name) VALUES ('P');"
                "INSERT INTO buttons (project_id, slot, retrigger_mode) VALUES (1, 0, 'pause_resume'), (1, 1, 'restart');");
    {
        // The old pause_resume value is rewritten to stop_restart, while restart, already a
        // current value, must come through untouched.
        AppDatabase db = open_ok(v11);
        EXPECT_EQ(rows(db, "SELECT retrigger_mode FROM buttons ORDER BY slot"),
                  (std::vector<std::string>{"stop_restart", "restart"}));
    }
    const fs::path v13 = dir / "v13.db";
    // Starting at 13 skips the cart mode step of version 10, yet Auto must still end as Default.
    // The count is stored as a word in one row and as the digit 3 in the other, and both must be
    // understood: nine false entries without exclusive carts, and false, true, true with them.
    make_legacy(v13, 13,
                "ALTER TABLE projects ADD COLUMN output_count TEXT NOT NULL DEFAULT 'Six';"
                "ALTER TABLE projects ADD COLUMN carts_exclusive INTEGER NOT NULL DEFAULT 1;"
                "INSERT INTO projects (name, output_count, carts_exclusive, cart_mode) VALUES ('n', 'Nine', 0, 'Auto'),"
                " ('t', '3', 1, 'Default');");
    AppDatabase db = open_ok(v13);
    EXPECT_EQ(rows(db, "SELECT cart_mode, output_exclusive FROM projects ORDER BY name"),
              (std::vector<std::string>{"Default|[false,false,false,false,false,false,false,false,false]",
                                        "Default|[false,true,true]"}));
}

TEST(DatabaseMigration, CurrentAndNewerFilesRunNoStep) {
    TempDir dir;
    for (int version : {16, 40}) {
        const fs::path file = dir / ("v" + std::to_string(version) + ".db");
        // QuickFire is a value the version 10 step would rewrite, so finding it unchanged shows
        // that no step touched the row. The missing columns are still added, otherwise reading
        // project_number would fail; it is NULL because nothing numbered the projects.
        make_legacy(file, version, "INSERT INTO projects (name, cart_mode) VALUES ('P', 'QuickFire');");
        AppDatabase db = open_ok(file);
        EXPECT_EQ(scalar(db, "SELECT cart_mode FROM projects"), "QuickFire") << version;
        EXPECT_EQ(scalar(db, "SELECT project_number FROM projects"), "NULL") << version;
        // This holds for the file stamped 40 too: its version is set back to 16 on open.
        EXPECT_EQ(db.user_version(), 16);
    }
}

TEST(DatabaseMigration, UnpreparableNumberingEndsEarlyAtTheCurrentVersion) {
    TempDir dir;
    const fs::path file = dir / "v7.db";
    // A slot table without its slot column: the clip numbering cannot even be prepared.
    raw_exec(file,
             "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
             " created_at INTEGER NOT NULL DEFAULT 0, cart_mode TEXT NOT NULL DEFAULT 'Default');"
             "CREATE TABLE buttons (project_id INTEGER NOT NULL, name TEXT);"
             "INSERT INTO projects (name, cart_mode) VALUES ('P', 'QuickFire');"
             "PRAGMA user_version = 7;");
    // The failed preparation does not make the open fail: the remaining steps are skipped and the
    // file is stamped as current. A later open therefore finds version 16 and does not try these
    // steps again.
    AppDatabase db = open_ok(file);
    EXPECT_EQ(db.user_version(), 16);
    // Steps 10 and 11 never ran.
    EXPECT_EQ(scalar(db, "SELECT project_number FROM projects"), "NULL");
    // From a version 10 file the same value would have become SingleOutput, so its survival shows
    // that the chain stopped before that step.
    EXPECT_EQ(scalar(db, "SELECT cart_mode FROM projects"), "QuickFire");
}

}  // namespace
