// Project list and creation, the meta row, the media caches, file references and the
// stored global settings.

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>

#include "database_fixtures.hpp"

#include "quibex_json/codec.hpp"

using namespace dbtest;
using quibex_core::database::ProjectInfo;
using quibex_core::global_settings::GlobalSettings;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own empty database.
// Several tests rely on this by expecting the first projects to get the ids 1 and 2.
class Catalogue : public ::testing::Test {
protected:
    // Must stay above db: members are built in this order and destroyed in reverse, so the
    // directory exists before the database opens in it and outlives the connection.
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");

    // Returns -1 after recording a failure, because the fatal ASSERT macros cannot be used in a
    // function that returns a value. The test then runs on with an id that matches no project.
    std::int64_t create(const std::string& name) {
        auto r = db.create_project(name);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? r.value() : -1;
    }
};

// Sets access and modification time to a whole second, so that the cache tests don't depend on
// when the file was written. A failed ASSERT leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, long secs) {
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Moving C from 3 to 4 leaves 1, 2 and 4 in use, so D fills the gap with 3 and E gets 5. Clearing
// A's number frees 1 for F.
TEST_F(Catalogue, ProjectsAreNumberedWithTheLowestFreeNumber) {
    const std::int64_t a = create("Default");
    // SQLite yields 1 for a true comparison, so "1|1" means project number 1 and two equal
    // timestamps.
    EXPECT_EQ(rows(db, "SELECT project_number, created_at = last_modified FROM projects"),
              std::vector<std::string>{"1|1"});
    EXPECT_EQ(db.project_count(), 1);
    const std::int64_t b = create("B");
    const std::int64_t c = create("C");
    db.connection().execute("UPDATE projects SET project_number = 4 WHERE id = " + std::to_string(c));
    EXPECT_EQ(db.get_project_number(create("D")), 3);
    EXPECT_EQ(db.get_project_number(create("E")), 5);
    // Gaps are filled from the bottom; unnumbered projects are ignored.
    db.connection().execute("UPDATE projects SET project_number = NULL WHERE id = " + std::to_string(a));
    EXPECT_EQ(db.get_project_number(create("F")), 1);
    // Same second: listed by increasing id.
    auto list = db.list_projects();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 6u);
    EXPECT_EQ(list.value()[0], (ProjectInfo{a, "Default", std::nullopt}));
    EXPECT_EQ(list.value()[1], (ProjectInfo{b, "B", 2}));
    EXPECT_EQ(db.get_project_name(b), "B");
}

TEST_F(Catalogue, DuplicateNamesFailAndWriteNothing) {
    create("Show");
    auto again = db.create_project("Show");
    ASSERT_FALSE(again.ok());
    // The specific UNIQUE code is expected, not the general SQLITE_CONSTRAINT, so callers can tell
    // a taken name from other broken constraints.
    EXPECT_EQ(again.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(db.project_count(), 1);
    // Names are stored unchanged, so one with blanks around it is another name.
    EXPECT_TRUE(db.create_project(" Show ").ok());
}

// A missing row reads as an empty optional, and an empty project table as a successful empty list.
// Only the list can report a failed read.
TEST_F(Catalogue, SingleReadsGiveNothingInsteadOfFailing) {
    EXPECT_FALSE(db.get_project_name(42).has_value());
    EXPECT_FALSE(db.get_project_number(42).has_value());
    EXPECT_FALSE(db.get_active_project_id().has_value());
    EXPECT_FALSE(db.get_app_data_dir().has_value());
    auto list = db.list_projects();
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list.value().empty());
    ASSERT_TRUE(db.set_active_project_id(create("P")).ok());
    ASSERT_TRUE(db.set_app_data_dir(fs::path("/srv/show data")).ok());
    EXPECT_EQ(db.get_active_project_id(), 1);
    EXPECT_EQ(db.get_app_data_dir(), fs::path("/srv/show data"));
    db.connection().execute("DROP TABLE buttons");
    db.connection().execute("DROP TABLE projects");
    // With the table gone the count still answers 0, so a zero alone does not prove that there are
    // no projects; list_projects returns the error.
    EXPECT_EQ(db.project_count(), 0);
    EXPECT_FALSE(db.list_projects().ok());
}

TEST_F(Catalogue, AListWithABadRowFailsWhole) {
    create("A");
    // The text 'two' cannot be read as a project number. The sound row A must not come back alone,
    // since a shortened list would look complete.
    db.connection().execute("INSERT INTO projects (name, project_number) VALUES ('B', 'two')");
    EXPECT_FALSE(db.list_projects().ok());
}

// A cached value is returned only while the file's size and modification second equal those stored
// with it. Storing again for the same path replaces the row instead of adding one, hence the count
// of 1 after the second duration.
TEST_F(Catalogue, CachedValuesFollowSizeAndModificationTime) {
    const fs::path media = dir / "clip.wav";
    EXPECT_FALSE(db.get_cached_duration(media).has_value());
    db.set_cached_duration(media, 3.5);  // no file: nothing stored
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_cache"), "0");

    write_bytes(media, "abcd");
    set_mtime(media, 1700000000);
    db.set_cached_duration(media, 3.5);
    db.set_cached_hash(media, "h1");
    EXPECT_EQ(db.get_cached_duration(media), 3.5);
    EXPECT_EQ(db.get_cached_hash(media), "h1");

    set_mtime(media, 1700000001);  // a later second hides both
    EXPECT_FALSE(db.get_cached_duration(media).has_value());
    EXPECT_FALSE(db.get_cached_hash(media).has_value());
    db.set_cached_duration(media, 4.0);
    EXPECT_EQ(db.get_cached_duration(media), 4.0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_cache"), "1");

    write_bytes(media, "abcde");  // a new size hides it too
    // Writing the file changed its time, so the former second is put back. Now only the size
    // differs, five bytes against four, and the miss must come from that.
    set_mtime(media, 1700000001);
    EXPECT_FALSE(db.get_cached_duration(media).has_value());

    // One day before 1970. The lookup has to apply the same floor of 0 as the store, or the value
    // just written would never be found.
    set_mtime(media, -86400);  // before the epoch: kept under time 0
    db.set_cached_duration(media, 1.0);
    EXPECT_EQ(scalar(db, "SELECT last_modified FROM file_cache"), "0");
    EXPECT_EQ(db.get_cached_duration(media), 1.0);
}

TEST_F(Catalogue, CacheKeysReplaceInvalidUtf8InPaths) {
    // Neither byte is valid UTF-8 here: FF never is, and C3 needs a continuation byte but is
    // followed by "n". Each becomes one replacement character, EF BF BD, in the key, and the
    // lookup hits because it converts the path in the same way.
    const fs::path media = dir / std::string("bad\xff\xc3name.wav");
    write_bytes(media, "x");
    db.set_cached_hash(media, "h");
    EXPECT_EQ(scalar(db, "SELECT file_path FROM media_hashes"), quibex_core::database::path_text(dir / "") + "bad\xEF\xBF\xBD\xEF\xBF\xBDname.wav");
    EXPECT_EQ(db.get_cached_hash(media), "h");
}

TEST_F(Catalogue, FileReferencesCompareExactly) {
    const auto a = create("A");
    const auto b = create("B");
    // The literal project ids 1 and 2 are those of a and b. The rows mix exact matches with a
    // different case, a relative spelling, NULL and empty paths, none of which may count as
    // "/m/x.wav".
    db.connection().execute_batch(
        "INSERT INTO buttons (project_id, slot, file_path) VALUES (1, 0, '/m/x.wav'), (1, 1, '/m/x.wav'), (1, 2, NULL),"
        " (1, 3, ''), (2, 0, '/M/X.wav'), (2, 1, './m/x.wav'), (2, 2, '/m/y.wav');"
        "INSERT INTO playlists (project_id, playlist_id, name) VALUES (1, 1, 'L'), (2, 1, 'L');"
        "INSERT INTO playlist_tracks VALUES (1, 1, 0, '/m/x.wav'), (1, 1, 1, ''), (2, 1, 0, '/m/x.wav');");
    // Two buttons of project 1 and one playlist track in each project make 4.
    EXPECT_EQ(db.count_file_references("/m/x.wav"), 4);
    EXPECT_EQ(db.count_file_references("/m/none.wav"), 0);
    auto paths = db.list_project_file_paths(a);
    ASSERT_TRUE(paths.ok());
    // The path is used three times in project 1 but listed once, and the NULL and empty entries
    // are left out.
    EXPECT_EQ(paths.value(), std::vector<std::string>{"/m/x.wav"});
    // Outside project 1 only the track of project 2 remains. Seen from project 2 below, the two
    // buttons and the track of project 1 make 3.
    EXPECT_EQ(db.file_references_outside_project(a, "/m/x.wav"), 1);
    EXPECT_EQ(db.file_references_outside_project(b, "/m/y.wav"), 0);
    EXPECT_EQ(db.file_references_outside_project(b, "/m/x.wav"), 3);
}

// ---- stored global settings ----------------------------------------------------------------

GlobalSettings absent_key_normalised() {
    // The record expected when there is no settings row, or when the stored object lacks keys. It
    // differs from a default-constructed GlobalSettings in these three fields, which lets the
    // tests tell a missing key from text that gives no record at all.
    GlobalSettings s;
    s.custom_layout_cols = 1;
    s.custom_layout_rows = 1;
    s.timecode_fallback_to_system = true;
    return s;
}

TEST_F(Catalogue, SettingsLoadFallsBackWithoutFailing) {
    EXPECT_EQ(db.load_global_settings(), absent_key_normalised());  // no row
    GlobalSettings dark_off = absent_key_normalised();
    dark_off.dark_mode = false;
    const std::pair<const char*, GlobalSettings> cases[] = {
        {"not json", GlobalSettings{}},                            // no record at all: the default record
        {R"({"dark_mode":false}x)", dark_off},                     // what came before the break stands
        {R"({"streamdeck_brightness":300})", absent_key_normalised()},  // that field alone takes its default
    };
    for (const auto& [text, expected] : cases) {
        db.connection().execute("DELETE FROM global_settings");
        auto q = db.connection().prepare("INSERT INTO global_settings (id, settings_json) VALUES (1, ?1)");
        q.bind(1, text);
        q.run();
        testing::internal::CaptureStderr();
        EXPECT_EQ(db.load_global_settings(), expected) << text;
        // A position of 0 from rfind(..., 0) means that the log starts with this text; the search
        // looks nowhere else.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[quibex] stored setting", 0), 0u) << text;
    }
    db.connection().execute("UPDATE global_settings SET settings_json = x'7b7d'");  // a blob, not text
    EXPECT_EQ(db.load_global_settings(), absent_key_normalised());

    db.connection().execute(
        R"(UPDATE global_settings SET settings_json = '{"streamdeck_brightness":150,"custom_layout_cols":13,)"
        R"("streamdeck_orientation_degrees":136,"audit_retention_limit":1000000,"timecode_offset_hundredths":-9000000}')");
    GlobalSettings s = db.load_global_settings();
    // 150 can be read and is clamped to 100, unlike the 300 above, which does not read as a
    // brightness and so takes the default. The other values are also moved to the nearest allowed
    // one, for example 13 columns to 12 and 136 degrees to 180.
    EXPECT_EQ(s.streamdeck_brightness, 100);
    EXPECT_EQ(s.custom_layout_cols, 12u);
    EXPECT_EQ(s.streamdeck_orientation_degrees, 180);
    EXPECT_EQ(s.audit_retention_limit, 100000u);
    EXPECT_EQ(s.timecode_offset_hundredths, -8640000);
}

// The stored settings text with the value of `key` replaced by `value` (written as it stands).
std::string with_value(const std::string& text, const std::string& key, const std::string& value) {
    // Expects the serializer's form without a blank between key and colon, and takes the first
    // match in the text.
    const std::string quoted = "\"" + key + "\":";
    const std::size_t at = text.find(quoted);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return text;
    const std::size_t start = at + quoted.size();
    std::size_t end = start;
    // Finds the end of the old value: a comma outside nested brackets, or the bracket that closes
    // the record when the field is the last one. The depth keeps commas inside an array such as
    // cart_device_names from ending it early. Quotes are not tracked, so stored strings used here
    // must hold no commas or brackets.
    for (int depth = 0; end < text.size(); ++end) {
        const char ch = text[end];
        if (ch == '[' || ch == '{') ++depth;
        if (ch == ']' || ch == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (ch == ',' && depth == 0) break;
    }
    // The value goes in without quoting, so callers write the quotes of a string themselves and
    // can also insert words such as NaN that JSON doesn't allow.
    return text.substr(0, start) + value + text.substr(end);
}

// Deletes first because the row always uses id 1. Binding the text spares any escaping of quotes
// and lets broken JSON through unchanged.
void store_settings_text(AppDatabase& db, const std::string& text) {
    db.connection().execute("DELETE FROM global_settings");
    auto q = db.connection().prepare("INSERT INTO global_settings (id, settings_json) VALUES (1, ?1)");
    q.bind(1, text);
    q.run();
}

// One stored value that does not read costs that setting alone: every other setting keeps its
// stored value, and the reset is told on standard error.
TEST_F(Catalogue, AnUnreadableStoredSettingTakesItsDefaultAndTheOthersStay) {
    // The fields that the cases below break hold values other than their defaults, for example
    // port 9100 against 9000. A reset therefore shows, both where it is expected and where it is
    // not.
    GlobalSettings stored;
    stored.enable_main_mix_output = true;
    stored.media_library_dir = "/shows/library";
    stored.dark_mode = false;
    stored.osc_port = 9100;
    stored.debounce_ms = 120;
    stored.main_mix_device_name = "Desk";
    stored.cart_device_names[1] = "Booth";
    stored.streamdeck_brightness = 40;
    stored.timecode_frame_rate = 25.0f;
    stored.ltc_input_gain = 2.5f;
    stored.lock_out_mode = quibex_core::global_settings::LockOutMode::PartialLockOut;
    stored.audit_retention_limit = 700;
    const std::string text = quibex_json::to_json(stored);

    struct Case {
        std::string stored_value;  // replaces the field's value in the stored text
        std::string key;
        // A plain function pointer is enough because the lambdas capture nothing. Each sets just
        // the one field that should fall back, on a copy of the stored record.
        void (*expect_default)(GlobalSettings&);
    };
    // The rows fail for different reasons: 1e39 fits a double but not a float, 300 and -1 lie
    // outside what their fields accept, and the others have the wrong type or an unknown name.
    std::vector<Case> cases = {
        {"1e39", "timecode_frame_rate", [](GlobalSettings& s) { s.timecode_frame_rate = 30.0f; }},
        {"-1e39", "ltc_input_gain", [](GlobalSettings& s) { s.ltc_input_gain = 1.0f; }},
        {"300", "streamdeck_brightness", [](GlobalSettings& s) { s.streamdeck_brightness = 75; }},
        {"-1", "osc_port", [](GlobalSettings& s) { s.osc_port = 9000; }},
        {"\"partial\"", "lock_out_mode",
         [](GlobalSettings& s) { s.lock_out_mode = quibex_core::global_settings::LockOutMode::NoLockOut; }},
        {"null", "cart_device_names", [](GlobalSettings& s) { s.cart_device_names.assign(12, std::nullopt); }},
        {"\"yes\"", "dark_mode", [](GlobalSettings& s) { s.dark_mode = true; }},
        {"1.5", "audit_retention_limit", [](GlobalSettings& s) { s.audit_retention_limit = 5000; }},
    };
    // A number beyond a double, NaN or Infinity (a hand edit, another writer) costs its own
    // setting wherever it stands: the first, a middle and the last one of the record.
    for (const char* value : {"1e999", "-1e999", "NaN", "Infinity", "-Infinity"}) {
        cases.push_back({value, "enable_main_mix_output", [](GlobalSettings& s) { s.enable_main_mix_output = false; }});
        cases.push_back({value, "timecode_frame_rate", [](GlobalSettings& s) { s.timecode_frame_rate = 30.0f; }});
        cases.push_back({value, "media_library_dir", [](GlobalSettings& s) { s.media_library_dir.reset(); }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_value + " in " + c.key);
        store_settings_text(db, with_value(text, c.key, c.stored_value));

        testing::internal::CaptureStderr();
        const GlobalSettings loaded = db.load_global_settings();
        const std::string log = testing::internal::GetCapturedStderr();
        // Starting from the stored record and changing one field makes the comparison cover all
        // the other settings too.
        GlobalSettings expected = stored;
        c.expect_default(expected);
        EXPECT_EQ(loaded, expected);
        // Only the text around the reason in brackets is fixed, so the reader's wording may change
        // without breaking this check.
        EXPECT_EQ(log.rfind("[quibex] stored setting " + c.key + " could not be read (", 0), 0u) << log;
        EXPECT_NE(log.find("); it takes its default\n"), std::string::npos) << log;
        // A single line break proves that no second setting was reported as lost.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }

    // A key given twice keeps its first value; the rest is read as stored.
    store_settings_text(db, "{\"osc_port\":9300," + text.substr(1));
    testing::internal::CaptureStderr();
    GlobalSettings twice = db.load_global_settings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibex] stored setting osc_port is given twice; the first value is kept\n");
    EXPECT_EQ(twice.osc_port, 9300);
    // The 9300 placed at the front wins over the 9100 later in the text. Putting 9100 back lets
    // the whole record be compared with what was stored.
    twice.osc_port = stored.osc_port;
    EXPECT_EQ(twice, stored);
}

TEST_F(Catalogue, SettingsSaveStoresANormalisedCopyInOneRow) {
    GlobalSettings s;
    s.debounce_ms = 800;
    s.osc_port = 9100;
    s.ltc_input_level = std::nanf("");
    ASSERT_TRUE(db.save_global_settings(s).ok());
    EXPECT_EQ(s.debounce_ms, 800);  // the caller's record is untouched
    // The second save must replace the row, which the count of 1 below confirms.
    ASSERT_TRUE(db.save_global_settings(s).ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "1");
    GlobalSettings back = db.load_global_settings();
    EXPECT_EQ(back.debounce_ms, 500);
    EXPECT_EQ(back.osc_port, 9100);
    EXPECT_EQ(back.ltc_input_level, 0.0f);
    // Loading normalises as well, so the values read back cannot show that saving did. Comparing
    // the stored text does: it already holds 500 for the debounce time, not 800.
    EXPECT_EQ(scalar(db, "SELECT settings_json FROM global_settings"),
              quibex_json::to_json(quibex_core::global_settings::normalized(s)));
}

TEST_F(Catalogue, SettingsSaveRepairsAMissingColumnOnce) {
    // A trigger that needs a column the file lacks makes the write fail with "no such column".
    db.connection().execute("ALTER TABLE projects DROP COLUMN serve_web_ui");
    // SQLite accepts a trigger that names an absent column and resolves the name only when an
    // insert is prepared. That insert therefore fails even though the projects table is empty.
    db.connection().execute(
        "CREATE TRIGGER touch AFTER INSERT ON global_settings BEGIN UPDATE projects SET serve_web_ui = 1; END");
    // The first attempt fails, the repair adds serve_web_ui, and the second attempt succeeds. The
    // caller sees only the success.
    ASSERT_TRUE(db.save_global_settings(GlobalSettings{}).ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "1");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'serve_web_ui'"), "1");

    // A column the repair does not know stays missing: the second attempt's error comes back.
    db.connection().execute("DELETE FROM global_settings");
    // The first trigger has to go, since its name is used again and its column now exists.
    db.connection().execute("DROP TRIGGER touch");
    db.connection().execute(
        "CREATE TRIGGER touch AFTER INSERT ON global_settings BEGIN UPDATE projects SET unknown_col = 1; END");
    auto failed = db.save_global_settings(GlobalSettings{});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(AppDatabase::is_missing_column_error(failed.error()));
    // The row was deleted beforehand, so 0 shows that neither attempt left a partial write behind.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "0");
}

}  // namespace
