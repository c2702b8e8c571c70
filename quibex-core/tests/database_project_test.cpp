// Project save and load: the rows written, what older or damaged rows read as.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <thread>

#include "database_fixtures.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_core/database/slot_records.hpp"

using namespace dbtest;
using quibex_core::button::OutputCount;
using quibex_core::button::OutputExclusiveMode;
using quibex_core::button::RetriggerMode;
using quibex_core::button::SessionData;

namespace {

// Each test gets a scratch folder, a database file opened there and one project whose slots, gangs
// and playlists have not been saved yet. A test that needs rows saves a sample first; one that
// needs damaged or older rows then changes the tables by SQL on the same connection and loads
// through it.
class Project : public ::testing::Test {
protected:
    // Declaration order carries the setup: the folder must exist before the database is opened in
    // it, and the database before the project is created. Destruction runs the other way, so the
    // connection is closed before the folder is deleted.
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    // The tests that write project 1 by number build a buttons table of their own without a
    // foreign key, so they do not depend on the value this id gets.
    std::int64_t id = db.create_project("Show").value();

    // A project that does not load is recorded as a failure without ending the test, and the
    // caller gets a default record, so comparisons after it fail plainly instead of reading an
    // empty optional.
    SessionData load() {
        auto s = db.load_project(id);
        EXPECT_TRUE(s.has_value());
        return s ? *s : SessionData{};
    }
    // Runs on the fixture's own connection, so the next load or save through `db` meets the
    // changed schema or values.
    void exec(const std::string& sql) { db.connection().execute_batch(sql); }
};

// A load decodes its slots' records on a helper thread when it can and on its own thread
// otherwise: the tests of what a load reads run both ways.
struct HelperMode {
    // The switch is static, not part of `db`, so it must be set before the load it is meant for,
    // and the object must live until that load is done.
    explicit HelperMode(bool allowed) { quibex_core::database::SlotRecords::allow_helper(allowed); }
    // Puts the helper back to allowed, whatever it was before, so two of these must not be nested.
    // Being a destructor, it also runs when an ASSERT leaves the test early, and later tests start
    // from the usual setting.
    ~HelperMode() { quibex_core::database::SlotRecords::allow_helper(true); }
};
// Loops index this with `round % 2`, so four rounds go helper, own thread, helper, own thread.
// Either way of loading thereby also runs after the other on the same thread.
constexpr bool kHelperModes[] = {true, false};

// The first half checks that nothing is lost between record and rows. The second saves the same
// record again, which must replace rows rather than add to them.
TEST_F(Project, SaveAndLoadGiveTheSameRecord) {
    const SessionData s = sample_project(1);
    ASSERT_TRUE(db.save_project(id, s).ok());
    EXPECT_EQ(load(), s);
    // All stored columns are compared, so a column that a load does not read back would still show
    // a difference between the two saves.
    const auto before = rows(db, "SELECT * FROM buttons ORDER BY slot");
    ASSERT_TRUE(db.save_project(id, s).ok());
    EXPECT_EQ(rows(db, "SELECT * FROM buttons ORDER BY slot"), before);
    // The sample's first playlist has three tracks and its second has none, so 3 is the full count
    // after two saves.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM playlist_tracks"), "3");
}

TEST_F(Project, SlotsBeyondTheHundredthAreKeptAndMissingOnesAreEmpty) {
    // A project grown past 100 slots keeps every slot: none may be lost at the next load.
    const SessionData grown = sample_project(2, 150);
    // 150 slots are numbered 0 to 149, which the count, lowest and highest slot confirm together:
    // a hole or a shifted numbering would change one of the three.
    ASSERT_TRUE(db.save_project(id, grown).ok());
    EXPECT_EQ(rows(db, "SELECT COUNT(*), MIN(slot), MAX(slot) FROM buttons"), std::vector<std::string>{"150|0|149"});
    const SessionData grown_back = load();
    ASSERT_EQ(grown_back.buttons.size(), 150u);
    EXPECT_EQ(grown_back.buttons[149], grown.buttons[149]);
    // The second save is smaller on purpose: two slots, no gangs and no playlists, over a project
    // that had 150 slots, two gangs and two playlists. What the record no longer holds has to
    // leave the tables.
    SessionData few = sample_project(3, 2);
    few.gangs.clear();
    few.playlists.clear();
    ASSERT_TRUE(db.save_project(id, few).ok());
    SessionData back = load();
    // Two stored rows still load as 100 slots, since a grid is filled up with empty ones to that
    // length. Slot 2 held a clip in the earlier save, so finding it empty shows that the old row
    // is gone.
    ASSERT_EQ(back.buttons.size(), 100u);
    EXPECT_EQ(back.buttons[1], few.buttons[1]);
    EXPECT_EQ(back.buttons[2], quibex_core::button::ButtonData{});
    // The two counts are texts and `+` joins them, so "00" means zero gangs and zero tracks; it is
    // not a sum.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM gangs") + scalar(db, "SELECT COUNT(*) FROM playlist_tracks"), "00");
}

// Checks the stored text itself rather than a round trip: a save and a load that changed an
// encoding together would still agree with each other, but files already written would no longer
// read the same.
TEST_F(Project, RowsHoldTheStoredEncodings) {
    SessionData s = sample_project(4, 1);
    // The float 0.1f widened to a double is 0.10000000149011612. The query compares the two inside
    // SQLite and yields 1, so the check does not depend on how many digits a real is printed with.
    s.default_fade_in_secs = 0.1f;
    s.buttons[0].file_path.reset();
    s.buttons[0].gradient_end_color.reset();
    s.cart_descriptions.clear();
    s.gangs[1].members.clear();
    ASSERT_TRUE(db.save_project(id, s).ok());
    EXPECT_EQ(rows(db, "SELECT default_fade_in_secs = 0.10000000149011612, cart_descriptions, output_count,"
                       " non_wav_import_action, output_exclusive_mode FROM projects"),
              std::vector<std::string>{"1|[]|Three|always_convert|[\"Stop\",\"CrashStop\",\"Stop\"]"});
    // An absent path and an absent gradient are NULL, the gradient in all three of its columns.
    // The two enums are stored as bare lower-case words, unlike the playlist enums below.
    EXPECT_EQ(rows(db, "SELECT file_path, gradient_end_color_r, gradient_end_color_g, gradient_end_color_b,"
                       " retrigger_mode, button_function FROM buttons"),
              std::vector<std::string>{"NULL|NULL|NULL|NULL|pause_resume|clip"});
    // The playlist enums are stored as JSON strings, so the quotation marks are part of the
    // column's text. A bare word there does not read as the enum, which the playlist test further
    // down relies on.
    EXPECT_EQ(rows(db, "SELECT playlist_id, mode, on_replay FROM playlists ORDER BY playlist_id"),
              (std::vector<std::string>{"1|\"Random\"|\"Skip\"", "2|\"Sequential\"|\"Stop\""}));
    EXPECT_EQ(rows(db, "SELECT track_index, file_path FROM playlist_tracks ORDER BY track_index"),
              (std::vector<std::string>{"0|/media/a.wav", "1|/media/v4.wav", "2|/media/c.wav"}));
    EXPECT_EQ(rows(db, "SELECT gang_id, members FROM gangs ORDER BY gang_id"),
              (std::vector<std::string>{"GNG:001|[{\"button_idx\":1,\"output_letter\":0},{\"button_idx\":2,\"output_letter\":1}]",
                                        "GNG:002|[]"}));
}

TEST_F(Project, NonFiniteFloatsAreStoredAsTheColumnDefaults) {
    // The sample's own values (gain 0.5, fade-in 0.5, default fade-out 0.25) all differ from the
    // defaults expected below, so a save that skipped the bad fields and kept older values could
    // not pass.
    SessionData s = sample_project(5, 1);
    s.buttons[0].gain = std::nanf("");
    s.buttons[0].fade_in_secs = std::numeric_limits<float>::infinity();
    s.default_fade_out_secs = -std::numeric_limits<float>::infinity();
    ASSERT_TRUE(db.save_project(id, s).ok());
    SessionData back = load();
    // The default depends on the column: gain falls back to 1, which leaves the level unchanged,
    // while the fades fall back to 0.
    EXPECT_EQ(back.buttons[0].gain, 1.0f);
    EXPECT_EQ(back.buttons[0].fade_in_secs, 0.0f);
    EXPECT_EQ(back.default_fade_out_secs, 0.0f);
    // A stored value beyond single precision loads as the default, not as an infinity.
    exec("UPDATE buttons SET fade_out_secs = 1e300; UPDATE projects SET default_fade_in_secs = -1e300;");
    back = load();
    EXPECT_EQ(back.buttons[0].fade_out_secs, 0.0f);
    EXPECT_EQ(back.default_fade_in_secs, 0.0f);
}

TEST_F(Project, AFailedSaveLeavesTheStoredProjectAsItWas) {
    const SessionData s = sample_project(6);
    ASSERT_TRUE(db.save_project(id, s).ok());
    const auto before = rows(db, "SELECT * FROM buttons ORDER BY slot");
    // Version 7 differs from the stored version 6 in its names, paths and numbers, so a row
    // written before the save failed would be seen in the comparisons below.
    SessionData bad = sample_project(7);
    bad.gangs.push_back(bad.gangs[0]);  // two gangs with one id
    auto r = db.save_project(id, bad);
    ASSERT_FALSE(r.ok());
    // This is SQLite's extended result code, which tells a duplicate key from other broken
    // constraints; the plain code would be SQLITE_CONSTRAINT.
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(load(), s);
    EXPECT_EQ(rows(db, "SELECT * FROM buttons ORDER BY slot"), before);
    // Back in autocommit means that the failed save ended its transaction. One left open would
    // take in the statements that follow, and they would be lost if it were never committed.
    EXPECT_TRUE(db.connection().autocommit());

    // An id without a row: slots fail on their foreign key; an empty record changes nothing.
    EXPECT_FALSE(db.save_project(id + 100, s).ok());
    // A default record brings no slot, gang or playlist row that could break a foreign key, and an
    // update that matches no row is no error in SQL. Success here therefore does not prove that
    // the project exists.
    EXPECT_TRUE(db.save_project(id + 100, SessionData{}).ok());
    // The 100 rows are those of version 6: neither the save with the duplicate gang nor the one
    // for the unknown id left a slot behind.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM buttons"), "100");
}

TEST_F(Project, MissingUpdateColumnIsRepairedOnceButInsertColumnsAreNot) {
    // The project row is written by an UPDATE. When that names a column the table lacks, the save
    // adds the column and tries again, which is why the save below succeeds.
    exec("ALTER TABLE projects DROP COLUMN clips_fill_area;");
    const SessionData s = sample_project(8, 3);
    ASSERT_TRUE(db.save_project(id, s).ok());
    // The sample sets this flag to true, so the restored column holds the value being saved.
    EXPECT_EQ(scalar(db, "SELECT clips_fill_area FROM projects"), "1");

    // Slots are written by INSERT, for which SQLite words a missing column differently from an
    // UPDATE. The error is then not recognised as a missing column, no repair is tried and the
    // save fails.
    exec("ALTER TABLE buttons DROP COLUMN stop_gang_id;");
    auto r = db.save_project(id, s);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(AppDatabase::is_missing_column_error(r.error()));
    // The failed save has not added the column either: the table is as the test left it.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('buttons') WHERE name = 'stop_gang_id'"), "0");
}

TEST_F(Project, ProjectRowReadRules) {
    struct Case {
        const char* what;
        std::string sql;
        std::function<void(const std::optional<SessionData>&)> check;
    };
    // The statements need no WHERE because the file holds one project. Three results follow from
    // arithmetic: active layout 5 is cut to 1, the last index of the sample's two layouts; -3 is
    // raised to 0; and playlist id 4294967298 is 2^32 + 2, of which the low 32 bits are 2. The
    // case without a check asks for an id that does not exist.
    const Case cases[] = {
        {"no such id", "", nullptr},
        {"cart_mode not text", "UPDATE projects SET cart_mode = x'00'",
         [](auto& s) { EXPECT_FALSE(s.has_value()); }},
        {"flag holds a real", "UPDATE projects SET show_cart_strip = 1.5",
         [](auto& s) { EXPECT_FALSE(s.has_value()); }},
        {"legacy exclusivity", "UPDATE projects SET output_exclusive = '[]', cart_mode = 'ThreeCarts', output_count = 'Nine'",
         [](auto& s) {
             ASSERT_TRUE(s);
             // With an empty exclusivity list the older cart mode decides: 'Nine' gives nine
             // outputs and 'ThreeCarts' makes all of them exclusive except the first.
             std::vector<bool> expected(9, true);
             expected[0] = false;
             EXPECT_EQ(s->output_exclusive, expected);
             // The sample stored three modes, and the list is lengthened to the nine outputs.
             EXPECT_EQ(s->output_exclusive_mode.size(), 9u);
         }},
        {"stored lists stay, modes padded",
         "UPDATE projects SET output_exclusive = '[true]', output_exclusive_mode = '[\"CrashStop\"]', output_count = '12'",
         [](auto& s) {
             ASSERT_TRUE(s);
             EXPECT_EQ(s->output_count, OutputCount::Twelve);
             // A stored exclusivity list that is not empty is kept at its own length, here one
             // entry for twelve outputs. Only the list of modes is filled up, with Stop. Code that
             // walks both lists must not assume that they are equally long.
             EXPECT_EQ(s->output_exclusive, std::vector<bool>{true});
             std::vector<OutputExclusiveMode> modes(12, OutputExclusiveMode::Stop);
             modes[0] = OutputExclusiveMode::CrashStop;
             EXPECT_EQ(s->output_exclusive_mode, modes);
         }},
        {"cut-short cue list", "UPDATE projects SET timecode_cues = '[{\"id\":\"a\",'",
         [](auto& s) {
             ASSERT_TRUE(s);
             EXPECT_TRUE(s->timecode_cues.empty());
             // The damage stays in its own column: the cue list is lost as a whole because its
             // text does not parse, while the mappings of the same row still load.
             EXPECT_EQ(s->midi_mappings.size(), 1u);
         }},
        {"one unreadable cue among readable ones",
         "UPDATE projects SET timecode_cues = '[{\"id\":\"a\",\"timecode_hundredths\":1,\"action\":\"stop_all\"},"
         "{\"id\":\"b\",\"action\":\"stop_all\"},{\"id\":\"c\",\"timecode_hundredths\":2,\"action\":\"stop_all\"}]'",
         [](auto& s) {
             ASSERT_TRUE(s);
             // Here the text parses and just the entry without a timecode is dropped. The entries
             // around it keep their order.
             ASSERT_EQ(s->timecode_cues.size(), 2u);
             EXPECT_EQ(s->timecode_cues[0].id, "a");
             EXPECT_EQ(s->timecode_cues[1].id, "c");
         }},
        {"grid clamps", "UPDATE projects SET custom_layouts = '[]', custom_layout_cols = 0, custom_layout_rows = 40",
         [](auto& s) {
             ASSERT_TRUE(s);
             // Columns 0 becomes 1 and rows 40 becomes 12. With no stored layouts the list is
             // built from these two numbers, so it has to show the clamped values and not the
             // stored ones.
             EXPECT_EQ(s->custom_layouts, (std::vector<quibex_core::layout::CustomLayout>{{"Custom", 1, 12}}));
             EXPECT_EQ(s->custom_layout_cols, 1u);
             EXPECT_EQ(s->custom_layout_rows, 12u);
         }},
        {"active layout past the end", "UPDATE projects SET active_custom_layout = 5",
         [](auto& s) { EXPECT_EQ(s->active_custom_layout, 1u); }},
        {"active layout negative", "UPDATE projects SET active_custom_layout = -3",
         [](auto& s) { EXPECT_EQ(s->active_custom_layout, 0u); }},
        {"stems", "UPDATE projects SET vocal_separation_stems = 9",
         [](auto& s) { EXPECT_EQ(s->vocal_separation_stems, 4); }},
        // The stem count is 1, 2 or 4; an older yes/no reads as 4 (yes, stored as 3 or more)
        // or 2 (no, stored as 0).
        {"stems instrumental", "UPDATE projects SET vocal_separation_stems = 1",
         [](auto& s) { EXPECT_EQ(s->vocal_separation_stems, 1); }},
        {"stems older no", "UPDATE projects SET vocal_separation_stems = 0",
         [](auto& s) { EXPECT_EQ(s->vocal_separation_stems, 2); }},
        {"stems three", "UPDATE projects SET vocal_separation_stems = 3",
         [](auto& s) { EXPECT_EQ(s->vocal_separation_stems, 4); }},
        {"output count digits", "UPDATE projects SET output_count = '3'",
         [](auto& s) { EXPECT_EQ(s->output_count, OutputCount::Three); }},
        {"output count other", "UPDATE projects SET output_count = '6x'",
         [](auto& s) { EXPECT_EQ(s->output_count, OutputCount::Six); }},
        {"import action case", "UPDATE projects SET non_wav_import_action = 'Always_Convert'",
         [](auto& s) { EXPECT_EQ(s->non_wav_import_action, quibex_core::button::NonWavImportAction::Ask); }},
        {"next playlist id low bits", "UPDATE projects SET next_playlist_id = 4294967298",
         [](auto& s) { EXPECT_EQ(s->next_playlist_id, 2u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saving the sample again before each case undoes the previous case's change, so cases do
        // not pile up and can be reordered.
        ASSERT_TRUE(db.save_project(id, sample_project(9, 2)).ok());
        if (!c.check) {
            testing::internal::CaptureStderr();
            // An unknown id is an ordinary answer and not a fault: the result is empty and nothing
            // is written to stderr.
            EXPECT_FALSE(db.load_project(id + 50).has_value());
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            continue;
        }
        exec(c.sql);
        // Capture starts after the case's SQL, so it holds what the load itself prints. It must be
        // ended before the next one begins, as GoogleTest allows one stderr capture at a time; the
        // branch above ends its own before it continues.
        testing::internal::CaptureStderr();
        auto s = db.load_project(id);
        std::string err = testing::internal::GetCapturedStderr();
        c.check(s);
        // The checks on the printed lines are chosen by the case's name, so the text here and in
        // the table have to be changed together, or these checks are passed over without a
        // failure.
        if (std::string(c.what) == "one unreadable cue among readable ones") {
            EXPECT_NE(err.find("[quibex] project "), std::string::npos);
            // Entries are counted from 0 in the stored list: the second cue, "b", is entry 1.
            EXPECT_NE(err.find("dropped entry 1 of timecode_cues"), std::string::npos);
            EXPECT_NE(err.find("missing field `timecode_hundredths`"), std::string::npos);
        }
        if (std::string(c.what) == "cut-short cue list") {
            EXPECT_NE(err.find("[quibex] "), std::string::npos);
            EXPECT_NE(err.find("timecode_cues"), std::string::npos);
        }
    }
}

TEST_F(Project, OlderRowWithoutLaterColumnsLoadsWithDefaults) {
    // The output count column stays, so its value in a newly created row, Six, sets the length of
    // the two lists that are filled in below.
    exec("ALTER TABLE projects DROP COLUMN output_exclusive; ALTER TABLE projects DROP COLUMN output_exclusive_mode;"
         "ALTER TABLE projects DROP COLUMN custom_layouts; ALTER TABLE projects DROP COLUMN custom_layout_cols;"
         "ALTER TABLE projects DROP COLUMN custom_layout_rows; ALTER TABLE projects DROP COLUMN cart_mode;"
         "ALTER TABLE projects DROP COLUMN normalization_method;");
    SessionData s = load();
    EXPECT_EQ(s.cart_mode, "Default");
    EXPECT_EQ(s.normalization_method, "Rms");
    EXPECT_EQ(s.output_count, OutputCount::Six);
    EXPECT_EQ(s.output_exclusive, std::vector<bool>(6, false));
    EXPECT_EQ(s.output_exclusive_mode, std::vector<OutputExclusiveMode>(6, OutputExclusiveMode::Stop));
    EXPECT_EQ(s.custom_layouts, (std::vector<quibex_core::layout::CustomLayout>{{"Custom", 6, 3}}));
    // No slot has been saved for this project, and the load still gives the full grid of 100 empty
    // ones.
    EXPECT_EQ(s.buttons.size(), 100u);
}

TEST_F(Project, SlotRowsReadEachColumnOnItsOwn) {
    // Apart from `project_id` the columns have no declared type, so SQLite keeps the values as
    // inserted: 2.5 stays a real, 'loud' a text and X'7B7D' a blob. Columns a load wants but does
    // not find here, such as `color_g`, count as missing. Without a key, the NULL and negative
    // slots can be stored as well.
    exec("DROP TABLE buttons;"
         "CREATE TABLE buttons (project_id INTEGER, slot, name, color_r, gradient_end_color_r, gradient_end_color_g,"
         " gradient_end_color_b, retrigger_mode, editor_metadata, gain);"
         "INSERT INTO buttons VALUES (1, 0, 'first', 300, 1, 2, NULL, 'stop_restart', '{not json', 0.5),"
         " (1, 99, NULL, NULL, 1, 2, 3, 'ignore', NULL, 'loud'), (1, 101, 'over', 1, 1, 1, 1, 'x', NULL, 1),"
         " (1, 10000, 'damaged', 1, 1, 1, 1, 'x', NULL, 1),"
         " (1, -1, 'under', 1, 1, 1, 1, 'x', NULL, 1), (1, NULL, 'none', 1, 1, 1, 1, 'x', NULL, 1),"
         " (1, 50, 'caps', 1, 1, 1, 1, 'Ignore', NULL, 1),"
         " (1, 7, CAST(X'C328' AS TEXT), 2.5, 1, 2, 3, CAST(X'FF' AS TEXT), X'7B7D', 2);");
    testing::internal::CaptureStderr();
    auto grid = db.load_buttons(1);
    // The comparison is with the whole output, so the rows with slot -1 and slot NULL are passed
    // over without a line of their own; the slot that is too large is the one reported.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quibex] ignoring button row with out-of-range slot 10000\n");
    // A row past the hundredth slot grows the grid up to it; the gap is empty slots.
    ASSERT_EQ(grid.size(), 102u);
    EXPECT_EQ(grid[101].name, "over");
    EXPECT_EQ(grid[100], quibex_core::button::ButtonData{});
    EXPECT_EQ(grid[0].name, "first");
    // Red 300 keeps its low eight bits: 300 - 256 = 44. Green and blue have no column in this
    // table and take the default colour's 38 and 58.
    EXPECT_EQ(grid[0].color, (quibex_core::button::Rgb{44, 38, 58}));
    // A gradient needs all three parts. Blue is NULL in this row, so the 1 and 2 beside it are not
    // used.
    EXPECT_FALSE(grid[0].gradient_end_color.has_value());
    // A word that names no mode reads as PlayStop. The match respects case, so 'Ignore' in slot 50
    // falls back as well, while 'ignore' in slot 99 is the real mode.
    EXPECT_EQ(grid[0].retrigger_mode, RetriggerMode::PlayStop);
    EXPECT_FALSE(grid[0].editor_metadata.has_value());
    // The row's editor record does not parse, yet its gain is read: one bad column does not cost
    // the slot its other values.
    EXPECT_EQ(grid[0].gain, 0.5f);
    EXPECT_EQ(grid[99].name, "");
    EXPECT_EQ(grid[99].gradient_end_color, (quibex_core::button::Rgb{1, 2, 3}));
    EXPECT_EQ(grid[99].retrigger_mode, RetriggerMode::Ignore);
    // The text 'loud' is no number, so gain takes its default of 1.
    EXPECT_EQ(grid[99].gain, 1.0f);
    EXPECT_EQ(grid[50].retrigger_mode, RetriggerMode::PlayStop);
    // Text that is not UTF-8, a real where an integer belongs and a record stored as a blob
    // each give the column's default; an integer where a real belongs is widened.
    EXPECT_EQ(grid[7].name, "");
    EXPECT_EQ(grid[7].color, quibex_core::button::kDefaultColor);
    EXPECT_EQ(grid[7].gradient_end_color, (quibex_core::button::Rgb{1, 2, 3}));
    EXPECT_EQ(grid[7].retrigger_mode, RetriggerMode::PlayStop);
    EXPECT_FALSE(grid[7].editor_metadata.has_value());
    EXPECT_EQ(grid[7].gain, 2.0f);
    // Slots 0 and 99 lie outside the loop's range and 50 and 7 are left out by name, so what
    // remains had no row. This shows that the rows with unusable slots were not put somewhere
    // else.
    for (std::size_t i = 1; i < 99; ++i) {
        if (i != 50 && i != 7) {
            EXPECT_EQ(grid[i], quibex_core::button::ButtonData{}) << i;
        }
    }

    exec("DROP TABLE buttons; CREATE TABLE buttons (project_id INTEGER, name TEXT);");
    testing::internal::CaptureStderr();
    grid = db.load_buttons(1);
    // The ordered statement cannot even be prepared without the column: one line, no rows.
    const std::string err = testing::internal::GetCapturedStderr();
    // `rfind` with position 0 can match only at the start, so this asks whether the output begins
    // with the prefix; SQLite's own words after it are left open.
    EXPECT_EQ(err.rfind("[quibex] failed to prepare buttons load: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // A table that cannot be read gives an empty grid of the usual 100 slots, so callers can index
    // it as they would any other.
    EXPECT_EQ(grid, std::vector<quibex_core::button::ButtonData>(100));
}

// A damaged table can hold two rows for one slot: the slot is one row whole, its records
// with it (a later row without records leaves none).
TEST_F(Project, ASlotGivenTwoRowsIsOneOfThemWholeWithItsRecords) {
    using quibex_core::button::ButtonEventChain;
    using quibex_core::button::ClipPlaybackEditor;
    using quibex_json::from_json;
    using quibex_json::to_json;
    // The out marker is the slot's number, so the record shows which slot it was written for and
    // one that ended up in another slot is noticed.
    auto editor = [](float out) {
        ClipPlaybackEditor e;
        e.out_marker_secs = out;
        e.loop_blocks.push_back(quibex_core::button::LoopBlock{"L1", 1.5f, 2.5f, 2, {}, 0.0f});
        return e;
    };
    const std::string chain_text = R"({"version":1,"step_to_next":false,"max_depth":8,"lockout_ms":250,"rules":[]})";
    const auto chain = from_json<ButtonEventChain>(chain_text);
    // Wraps a text as an SQL literal without doubling quotes inside it. It is fit for the JSON
    // used here, but a text with an apostrophe would end the literal early.
    auto quoted = [](const std::string& t) { return "'" + t + "'"; };
    // Without a primary key on project and slot the table accepts two rows for one slot, which the
    // ordinary table would be expected to refuse.
    exec("DROP TABLE buttons; CREATE TABLE buttons (project_id INTEGER, slot, name, editor_metadata, event_chain);");
    std::string insert = "INSERT INTO buttons VALUES ";
    for (int i = 0; i < 60; ++i) {
        insert += "(1, " + std::to_string(i) + ", 'first', " + quoted(to_json(editor(static_cast<float>(i)))) + ", " +
                  quoted(chain_text) + "),";
    }
    // The second rows, and the records each gives its slot when it is the one kept.
    struct Second {
        int slot;
        std::string editor_sql, chain_sql;
        std::optional<ClipPlaybackEditor> editor;
        std::optional<ButtonEventChain> chain;
    };
    // The second rows cover the ways a record can be absent: both NULL (5), an editor that does
    // not parse beside a good chain (17), an editor alone (30), and a chain that is valid JSON but
    // no chain (59). What the first row had must not fill any of these gaps.
    const std::vector<Second> seconds = {
        {5, "NULL", "NULL", std::nullopt, std::nullopt},
        {17, "'{not json'", quoted(chain_text), std::nullopt, chain},
        {30, quoted(to_json(editor(100.0f))), "NULL", editor(100.0f), std::nullopt},
        {59, "NULL", "'7'", std::nullopt, std::nullopt},
    };
    for (const auto& k : seconds) {
        insert += "(1, " + std::to_string(k.slot) + ", 'again', " + k.editor_sql + ", " + k.chain_sql + "),";
    }
    // The rows were all appended with a comma after them; the last one becomes the end of the
    // statement.
    insert.back() = ';';
    exec(insert);

    for (int round = 0; round < 4; ++round) {
        const HelperMode mode(kHelperModes[round % 2]);
        SCOPED_TRACE(round);
        const auto grid = db.load_buttons(1);
        ASSERT_EQ(grid.size(), 100u);
        for (int i = 0; i < 60; ++i) {
            const auto& b = grid[static_cast<std::size_t>(i)];
            const auto second = std::find_if(seconds.begin(), seconds.end(), [&](const Second& k) { return k.slot == i; });
            // SQL does not say which of two rows with the same slot comes first, so either may be
            // kept. The name tells which one was, and the records have to come from that same row.
            if (b.name == "again") {
                // Stops the test before `second` is read when a slot that was given one row claims
                // to be a second one.
                ASSERT_NE(second, seconds.end()) << i;
                EXPECT_EQ(b.editor_metadata, second->editor) << i;
                EXPECT_EQ(b.event_chain, second->chain) << i;
            } else {
                EXPECT_EQ(b.name, "first") << i;
                EXPECT_EQ(b.editor_metadata, editor(static_cast<float>(i))) << i;
                EXPECT_EQ(b.event_chain, chain) << i;
            }
        }
    }
}

// Records with every kind of content (markers with and without labels, each loop exit, skips
// with and without a jump, envelopes, rules with each kind of target), each slot's its own.
quibex_core::button::ClipPlaybackEditor rich_editor(std::size_t i) {
    using namespace quibex_core::button;
    // There are seven exits, and the two loop blocks below take entries `i % 7` and `(i + 3) % 7`,
    // so the blocks of one record always differ. For i = 5 they are the pausing marker jump and
    // the cut.
    const std::vector<LoopExitAction> exits = {
        LoopExitAction::play_tail(),          LoopExitAction::cut(),
        LoopExitAction::stop_in_loop(),       LoopExitAction::stop_at_fade_end(),
        LoopExitAction::jump_to_marker("m1"), LoopExitAction::jump_to_marker_and_pause("m2"),
        LoopExitAction::jump_to_loop("L1")};
    ClipPlaybackEditor e;
    const float f = static_cast<float>(i);
    e.in_marker_secs = i % 3 == 0 ? std::nullopt : std::optional<float>(0.125f * f);
    e.out_marker_secs = 95.5f + f;
    e.markers = {PlaybackMarker{"m1", MarkerKind::Jump, 30.125f + f, "Chorus " + std::to_string(i)},
                 PlaybackMarker{"m2", static_cast<MarkerKind>(i % 7), 61.75f, std::nullopt}};
    e.loop_blocks = {LoopBlock{"L1", 12.5f, 20.0f + f, static_cast<std::uint16_t>(i % 5 + 1), exits[i % exits.size()],
                               0.05f},
                     LoopBlock{"L" + std::to_string(i), 70.25f, 78.5f, 1, exits[(i + 3) % exits.size()], 0.0f}};
    if (i % 2 == 0) e.skip_blocks = {SkipBlock{"S1", 40.0f, 42.5f, std::nullopt}, SkipBlock{"S2", 85.0f, 88.0f, "m2"}};
    // Gives 0 to 5 equal points, so records without an envelope occur among those with one.
    e.gain_envelope.assign(i % 6, CurvePoint{f, 0.5f});
    e.speed = 0.5f + 0.25f * static_cast<float>(i % 4);
    e.preserve_pitch = i % 2 == 1;
    return e;
}

quibex_core::button::ButtonEventChain rich_chain(std::size_t i) {
    using namespace quibex_core::button;
    // Source, action and target below all take the index `(i + k) % 7`. With i = 5 and k = 3 that
    // is 1: the second source, the second action and the button range. The last target is none, so
    // rules without one are stored too.
    const std::vector<std::optional<EventTarget>> targets = {
        EventTarget::button(3),       EventTarget::button_range(2, 5), EventTarget::playlist(1),
        EventTarget::group("GNG:001"), EventTarget::event("EVN:004"),  EventTarget::output(2),
        std::nullopt};
    ButtonEventChain c;
    c.step_to_next = i % 2 == 0;
    c.max_depth = static_cast<std::uint8_t>(i % 9);
    c.lockout_ms = static_cast<std::uint32_t>(i * 10);
    // A chain has one to four rules. The optional fields hang on the rule's place: the first has a
    // marker id, the second is switched off, the third has a jump marker and the fourth a page, so
    // a page occurs when `i % 4` is 3.
    for (std::size_t k = 0; k < i % 4 + 1; ++k) {
        EventRule r;
        r.id = "r" + std::to_string(i) + "-" + std::to_string(k);
        r.enabled = k != 1;
        r.source = static_cast<EventSource>((i + k) % 7);
        r.action = static_cast<EventAction>((i + k) % 7);
        r.priority = static_cast<std::uint16_t>(k);
        r.target = targets[(i + k) % targets.size()];
        if (k == 2) r.jump_marker_id = "m1";
        if (k == 3) r.set_page = i;
        if (k == 0) r.marker_id = "m2";
        c.rules.push_back(std::move(r));
    }
    return c;
}

// A project of `slots` slots with records, stems on every fourth slot; every fourth slot keeps
// some records empty, so that one slot's records can never stand in for another's.
SessionData rich_project(int v, std::size_t slots) {
    using quibex_core::vocal_removal::StemMetadata;
    using quibex_core::vocal_removal::StemType;
    SessionData s = sample_project(v, slots);
    for (std::size_t i = 0; i < s.buttons.size(); ++i) {
        auto& b = s.buttons[i];
        // Slots repeat in fours: the first has an editor and a chain, the second lacks the editor,
        // the third lacks the chain, the fourth has both and stems. Adding `v` shifts the content,
        // so slot 4 of version 1 holds the editor made for 5 and differs from slot 4 of version 0.
        b.editor_metadata = i % 4 == 1 ? std::nullopt : std::optional(rich_editor(i + static_cast<std::size_t>(v)));
        b.event_chain = i % 4 == 2 ? std::nullopt : std::optional(rich_chain(i + static_cast<std::size_t>(v)));
        if (i % 4 == 3) {
            b.stem_metadata = StemMetadata{"/media/source " + std::to_string(i) + ".wav",
                                           static_cast<StemType>(i % 6), "2026-12-14", "htdemucs"};
        }
    }
    return s;
}

// Slots with every kind of record content, in a project grown past its first hundred slots:
// each slot loads with exactly its own records.
TEST_F(Project, RichSlotRecordsLoadAsSaved) {
    const SessionData s = rich_project(0, 150);
    ASSERT_TRUE(db.save_project(id, s).ok());
    for (int round = 0; round < 4; ++round) {
        const HelperMode mode(kHelperModes[round % 2]);
        SCOPED_TRACE(round);
        const SessionData back = load();
        ASSERT_EQ(back.buttons.size(), s.buttons.size());
        // Comparing slot by slot first names the slot that is wrong; the comparison of whole
        // records after it covers the rest of the project.
        for (std::size_t i = 0; i < s.buttons.size(); ++i) EXPECT_EQ(back.buttons[i], s.buttons[i]) << i;
        EXPECT_EQ(back, s);
    }
}

// A load's rows are kept from one load to the next on its thread: a load holds nothing of the
// loads before it, whether they were larger (more rows than are kept), had records, paths or
// stems where it has none, or had texts longer than the blocks texts are copied into.
TEST_F(Project, ALoadHoldsNothingOfTheLoadsBefore) {
    const std::int64_t big = db.create_project("Big").value();
    // Slot 40 is the first of its group of four, so it does have an editor and the marker list can
    // be set through the optional below.
    SessionData rich = rich_project(1, 300);
    // One record of hundreds of kilobytes, past the size of a block.
    rich.buttons[40].editor_metadata->markers.assign(
        4000, quibex_core::button::PlaybackMarker{"m", quibex_core::button::MarkerKind::Jump, 1.5f, "A long label"});
    ASSERT_TRUE(db.save_project(big, rich).ok());
    // Slots 0 to 119 exist in both projects. In the plain one they have no chain, stems or editor,
    // except for slot 40, so something left over from the larger load would show as an extra
    // record.
    SessionData plain = sample_project(2, 120);
    for (auto& b : plain.buttons) {
        b.editor_metadata.reset();
        b.event_chain.reset();
    }
    plain.buttons[3].file_path.reset();
    // Slot 40 has an editor in both projects, an enormous one in the other and a small one here,
    // so a record that is replaced by a shorter one is checked as well as one that goes.
    plain.buttons[40].editor_metadata = rich_editor(7);
    ASSERT_TRUE(db.save_project(id, plain).ok());
    for (bool helper : kHelperModes) {
        const HelperMode mode(helper);
        SCOPED_TRACE(helper);
        // Two rounds give the order big, plain, big, plain, so a small load follows a large one
        // and a large one follows a small one in both helper modes.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(db.load_project(big), rich);
            EXPECT_EQ(db.load_project(id), plain);
        }
    }
}

// Loads on several threads at once (each on its own connection, as the program's are): one
// of them has the helper thread, the others decode on their own, and each gets its own slots.
TEST_F(Project, LoadsOnSeveralThreadsAtOnceEachGetTheirOwnSlots) {
    std::vector<std::int64_t> ids = {id};
    std::vector<SessionData> saved = {rich_project(0, 120)};
    for (int v = 1; v < 3; ++v) {
        ids.push_back(db.create_project("P" + std::to_string(v)).value());
        // The projects have 120, 120 and 140 slots and different versions, so a slot taken from
        // another thread's load would hold different names and records.
        saved.push_back(rich_project(v, 100 + 20 * static_cast<std::size_t>(v)));
    }
    for (std::size_t p = 0; p < ids.size(); ++p) ASSERT_TRUE(db.save_project(ids[p], saved[p]).ok());
    // One counter for each thread: a thread writes to its own element alone, so no lock is needed,
    // and the totals are read after all have been joined.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            AppDatabase own = open_ok(dir / "quibex.db");
            for (std::size_t round = 0; round < 12; ++round) {
                // The four threads start on projects 0, 1, 2 and 0 and move on by one each round,
                // so in 12 rounds each loads every project four times, and at most moments
                // different projects are being loaded side by side.
                const std::size_t p = (t + round) % ids.size();
                if (own.load_project(ids[p]) != saved[p]) ++mismatches[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

TEST_F(Project, PlaylistAndGangRowsSkipWhatTheyNeedAndDefaultTheRest) {
    // The tables are rebuilt without types or constraints, so that rows the ordinary schema might
    // refuse, such as a NULL name or crossfade, can be put in.
    exec("DROP TABLE playlist_tracks; DROP TABLE playlists; DROP TABLE gangs;"
         "CREATE TABLE playlists (project_id, playlist_id, name, color_r, color_g, color_b, custom_color_hex, mode,"
         " crossfade_secs, on_replay);"
         "CREATE TABLE playlist_tracks (project_id, playlist_id, track_index, file_path);"
         "CREATE TABLE gangs (project_id, gang_id, name, color_r, color_g, color_b, custom_color_hex, members);");
    const fs::path a = dir / "a.wav", b = dir / "b.wav";
    write_bytes(a, "a");
    write_bytes(b, "b");
    // The two files get known lengths, 2.5 and 3.5 seconds, while '/nowhere.wav' has none. The
    // totals checked below come from these numbers.
    db.set_cached_duration(a, 2.5);
    db.set_cached_duration(b, 3.5);
    auto q = db.connection().prepare(
        "INSERT INTO playlists VALUES (?1, 3, 'bare', NULL, 2, 3, NULL, 'Random', 0.0, 'Skip'),"
        " (?1, 1, 'timed', 1, 2, 3, '#fff', '\"Random\"', 1.0, '\"Skip\"'),"
        " (?1, 2, 'broken', 1, 2, 3, NULL, '\"Random\"', NULL, '\"Stop\"'),"
        " (?1, 4, 'untimed', 1, 2, 3, NULL, '\"Sequential\"', 0.0, '\"Stop\"')");
    q.bind(1, id);
    q.run();
    // Track 1 is inserted before track 0, so the order expected below has to come from
    // `track_index` and not from the order of the rows.
    auto t = db.connection().prepare(
        "INSERT INTO playlist_tracks VALUES (?1, 1, 1, ?3), (?1, 1, 0, ?2), (?1, 1, 2, '/nowhere.wav'),"
        " (?1, 4, 0, '/nowhere.wav')");
    t.bind(1, id).bind(2, a.string()).bind(3, b.string());
    t.run();
    auto g = db.connection().prepare(
        "INSERT INTO gangs VALUES (?1, 'b', 'bad members', 1, 2, 3, NULL, '{'), (?1, 'a', NULL, 1, 2, 3, NULL, '[]'),"
        " (?1, 'c', 'ok', 300, NULL, 3, NULL, '[{\"button_idx\":4,\"output_letter\":1}]')");
    g.bind(1, id);
    g.run();

    auto lists = db.load_playlists(id);
    // Four lists were inserted and 'broken' is left out, because its crossfade is NULL. The others
    // come in order of id, 1, 3 and 4, although 3 was inserted first.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].name, "timed");
    EXPECT_EQ(lists[0].tracks, (std::vector<fs::path>{a, b, "/nowhere.wav"}));
    // 2.5 + 3.5 = 6: a track of unknown length stays in the list and adds nothing. When no track
    // has a known length, as in 'untimed', the total is absent rather than 0.
    EXPECT_EQ(lists[0].total_duration_secs, 6.0f);
    EXPECT_EQ(lists[0].mode, quibex_core::playlist::PlaylistMode::Random);
    EXPECT_EQ(lists[1].name, "bare");
    // The stored word is Random without JSON quotes, so it does not parse and the default is used;
    // the same goes for Skip in the line below. In the colour, just the NULL red is replaced, by
    // 38.
    EXPECT_EQ(lists[1].mode, quibex_core::playlist::PlaylistMode::Sequential);
    EXPECT_EQ(lists[1].on_replay, quibex_core::playlist::PlaylistReplayAction::Stop);
    EXPECT_EQ(lists[1].color, (quibex_core::button::Rgb{38, 2, 3}));
    EXPECT_EQ(lists[2].name, "untimed");
    EXPECT_FALSE(lists[2].total_duration_secs.has_value());

    testing::internal::CaptureStderr();
    auto gangs = db.load_gangs(id);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[quibex] "), std::string::npos);
    // Gang 'a' is left out because its name is NULL. Gang 'b' stays although its members do not
    // parse: it loads with none, and a line is printed.
    ASSERT_EQ(gangs.size(), 2u);
    EXPECT_EQ(gangs[0].id, "b");
    EXPECT_TRUE(gangs[0].members.empty());
    // Red 300 wraps to 44, the NULL green takes the default 38 and blue is read as stored.
    EXPECT_EQ(gangs[1].color, (quibex_core::button::Rgb{44, 38, 3}));
    EXPECT_EQ(gangs[1].members, (std::vector<quibex_core::button::GangMember>{{4, 1}}));
}

}  // namespace

namespace {

namespace qa = quibex_core::audit;

qa::AuditLogEntry logged(std::uint64_t ts, std::string message) {
    qa::AuditLogEntry e;
    e.timestamp_unix_ms = ts;
    e.kind = qa::AuditEventKind::ClipStart;
    e.source = "osc";
    e.message = std::move(message);
    // Written in lower case on purpose: the filter column checked further down holds 'B', so the
    // cart letter is brought to upper case when that column is derived.
    e.cart = "b";
    return e;
}

// The project's log as an earlier version reads it: the entries of the project row's column,
// then the rows numbered past the project's mark, in order.
std::vector<qa::AuditLogEntry> read_as_before(AppDatabase& db, std::int64_t id) {
    // A project without a mark counts as marked at 0, so all its positively numbered rows are
    // read. Rows at or below a mark are left out because the column already holds them; reading
    // both would repeat entries.
    auto log = quibex_json::from_json<std::vector<qa::AuditLogEntry>>(
        scalar(db, "SELECT playback_audit_log FROM projects WHERE id = " + std::to_string(id)));
    for (const auto& text :
         rows(db, "SELECT entry FROM audit_journal WHERE project_id = " + std::to_string(id) +
                      " AND seq > coalesce((SELECT through_seq FROM audit_journal_mark WHERE project_id = " +
                      std::to_string(id) + "), 0) ORDER BY seq"))
        log.push_back(quibex_json::from_json<qa::AuditLogEntry>(text));
    return log;
}

// A file of the older form: a project's log kept in its row's column (up to the last save),
// and the entries appended since as rows past its mark (some rows at or below the mark, which
// the column holds already). Opened, the whole log is in rows, in order, with what the filters
// compare; the column is empty; and a reader of the older form still reads the same log.
TEST(AuditLogStorage, AnOlderFileKeepsItsWholeLogInRows) {
    TempDir dir;
    const auto file = dir / "quibex.db";
    std::int64_t id = 0, other = 0;
    std::vector<qa::AuditLogEntry> column, appended;
    for (int i = 0; i < 300; ++i) column.push_back(logged(1000 + static_cast<std::uint64_t>(i), "saved " + std::to_string(i)));
    for (int i = 0; i < 5; ++i) appended.push_back(logged(2000 + static_cast<std::uint64_t>(i), "appended " + std::to_string(i)));
    {
        // The inner block closes this connection before the file is opened again, so the next open
        // finds the older tables as a program started on such a file would.
        AppDatabase db = open_ok(file);
        id = db.create_project("Show").value();
        other = db.create_project("Other").value();
        auto& conn = db.connection();
        // As the earlier version wrote them.
        conn.execute("DROP TABLE audit_journal");
        conn.execute("DROP TABLE audit_journal_mark");
        conn.execute_batch(
            "CREATE TABLE audit_journal (seq INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, entry TEXT NOT NULL);"
            "CREATE INDEX audit_journal_by_project ON audit_journal (project_id, seq);"
            "CREATE TABLE audit_journal_mark (project_id INTEGER PRIMARY KEY, through_seq INTEGER NOT NULL);");
        conn.prepare("UPDATE projects SET playback_audit_log = ?1 WHERE id = ?2")
            .bind(1, quibex_json::to_json(column))
            .bind(2, id)
            .run();
        // Row 40, at the mark, repeats the last entry of the column, so it must not be counted
        // again. The log is 300 entries from the column and rows 41 to 45, 305 in all; taking row
        // 40 too would give 306.
        conn.prepare("INSERT INTO audit_journal_mark VALUES (?1, 40)").bind(1, id).run();
        // Row 40 was folded into the column already; rows 41 to 45 were not.
        conn.prepare("INSERT INTO audit_journal VALUES (40, ?1, ?2)")
            .bind(1, id)
            .bind(2, quibex_json::to_json(column.back()))
            .run();
        for (int i = 0; i < 5; ++i)
            conn.prepare("INSERT INTO audit_journal VALUES (?1, ?2, ?3)")
                .bind(1, 41 + i)
                .bind(2, id)
                .bind(3, quibex_json::to_json(appended[static_cast<std::size_t>(i)]))
                .run();
        // A row of a project that was deleted, and a line no version can read.
        conn.execute("INSERT INTO audit_journal VALUES (46, 999, '{}')");
        conn.prepare("INSERT INTO audit_journal VALUES (47, ?1, 'not json')").bind(1, other).run();
    }
    std::vector<qa::AuditLogEntry> whole = column;
    whole.insert(whole.end(), appended.begin(), appended.end());

    AppDatabase db = open_ok(file);
    EXPECT_EQ(db.load_project(id)->playback_audit_log, whole);
    // The second argument limits the log to its newest entries, still in their old order.
    EXPECT_EQ(db.load_project(id, 3)->playback_audit_log, std::vector<qa::AuditLogEntry>(whole.end() - 3, whole.end()));
    EXPECT_EQ(scalar(db, "SELECT playback_audit_log FROM projects WHERE id = " + std::to_string(id)), "[]");
    // The column is now empty, so an older reader gets the log from rows alone. This holds only if
    // all 305 rows are numbered past the project's mark.
    EXPECT_EQ(read_as_before(db, id), whole);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM audit_journal WHERE project_id = 999"), "0");
    // Covers the row that is not JSON as well: it stays in the table and has a search text that is
    // not NULL.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM audit_journal WHERE search IS NULL"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM audit_journal WHERE project_id = " + std::to_string(id) +
                             " AND kind = 'clip_start' AND source = 'osc' AND cart = 'B' AND instr(search, 'saved 29') > 0"),
              "11");  // "saved 29" and "saved 290" to "saved 299"
    // The row that does not read is kept, and a load leaves it out with a line.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(db.load_project(other)->playback_audit_log.empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped journal entry"), std::string::npos);

    // Opened again, nothing moves.
    const auto before = rows(db, "SELECT seq, project_id, entry FROM audit_journal ORDER BY seq");
    AppDatabase again = open_ok(file);
    EXPECT_EQ(rows(again, "SELECT seq, project_id, entry FROM audit_journal ORDER BY seq"), before);
}

// A project stored whole (a pack, a recovered file) gets the record's log as its rows, before
// any entry appended later; an earlier log of the project goes.
TEST(AuditLogStorage, AProjectStoredWholeTakesTheRecordsLog) {
    TempDir dir;
    AppDatabase db = open_ok(dir / "quibex.db");
    const std::int64_t id = db.create_project("Show").value();
    SessionData s = sample_project(1);
    s.playback_audit_log = {logged(1, "one"), logged(2, "two")};
    ASSERT_TRUE(db.save_project(id, s).ok());
    s.playback_audit_log = {logged(3, "three")};
    ASSERT_TRUE(db.save_project(id, s).ok());
    EXPECT_EQ(db.load_project(id)->playback_audit_log, s.playback_audit_log);
    auto& conn = db.connection();
    // The new entry is given number 1 and must still load after the saved "three", so the rows of
    // a whole save have to be numbered below the entries appended later.
    ASSERT_TRUE(quibex_core::database::audit_store::insert(conn, id, 1, quibex_json::to_json(logged(4, "four")),
                                                           quibex_core::database::audit_store::derive(logged(4, "four"))));
    EXPECT_EQ(db.load_project(id)->playback_audit_log, (std::vector<qa::AuditLogEntry>{logged(3, "three"), logged(4, "four")}));
    // The parts of a save never touch it.
    ASSERT_TRUE(db.save_project_parts(id, quibex_core::database::ProjectParts::whole(sample_project(2))).ok());
    // The sample passed to the partial save has a log of its own with one entry. Two entries here
    // means that log was neither added nor put in place of the project's.
    EXPECT_EQ(db.load_project(id)->playback_audit_log.size(), 2u);
}

// The log's length, as the viewer and the retention cut take it: the project's own rows past its
// mark, whether the table holds that project alone or rows of others (numbered below and above
// it) or rows of its own at or below the mark (an older file's column still holds those).
TEST(AuditLogStorage, TheLogsLengthIsItsOwnRowsPastTheMark) {
    namespace store = quibex_core::database::audit_store;
    struct Case {
        const char* name;
        bool lower_project, higher_project, at_mark;
    };
    const Case cases[] = {
        {"alone", false, false, false},
        {"beside a project of a lower id", true, false, false},
        {"beside a project of a higher id", false, true, false},
        {"with a row at its mark", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AppDatabase db = open_ok(dir / "quibex.db");
        // The creation order gives the three projects rising ids, with the one under test in the
        // middle, so a count that ran past its own project on either side would take in a
        // neighbour's row.
        const std::int64_t low = db.create_project("Low").value();
        const std::int64_t id = db.create_project("Show").value();
        const std::int64_t high = db.create_project("High").value();
        auto& conn = db.connection();
        // An ASSERT inside the lambda leaves the lambda alone, so after a failed insert the test
        // goes on and the counts below fail as well.
        auto put = [&](std::int64_t project, std::uint64_t seq) {
            const auto e = logged(seq, "entry " + std::to_string(seq));
            ASSERT_TRUE(store::insert(conn, project, seq, quibex_json::to_json(e), store::derive(e)));
        };
        // Numbers 10 to 16 make seven entries, the count expected in all four cases whatever else
        // is put beside them.
        for (std::uint64_t seq = 10; seq < 17; ++seq) put(id, seq);
        if (c.lower_project) put(low, 17);
        if (c.higher_project) put(high, 18);
        if (c.at_mark) {
            put(id, 5);
            // A row numbered 5 with the mark at 5 lies at the mark and not past it, so the length
            // stays 7 and does not become 8. OR REPLACE makes this work whether or not the project
            // already has a mark.
            conn.prepare("INSERT OR REPLACE INTO audit_journal_mark VALUES (?1, 5)").bind(1, id).run();
        }
        EXPECT_EQ(store::count(conn, id), 7u);
        // With an empty filter all entries match, so `matched` equals `total`. The limit of 3
        // shortens the rows returned and must not lower either count.
        const auto page = store::page(conn, id, {}, std::nullopt, 3);
        EXPECT_EQ(page.total, 7u);
        EXPECT_EQ(page.matched, 7u);
        EXPECT_EQ(page.rows.size(), 3u);
    }
}

}  // namespace
