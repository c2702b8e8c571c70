// Start-up of the show state: project choice, legacy cart modes, per-output lists, live
// setting copies, the peak cache name and the session entries.

#include <gtest/gtest.h>

#include <filesystem>

#include "state_fixtures.hpp"

namespace statetest {
namespace {

using quibex_core::button::OutputCount;
using quibex_core::button::OutputExclusiveMode;

// Adds nothing to ShowFixture but a suite name. Googletest builds a new fixture for each test, so
// nothing carries over between tests; the tests that loop over cases have to drop their state
// themselves.
class Startup : public ShowFixture {};

// Start-up on a database without an active project creates one and stores its id, so the id in the
// database and the id in the state must agree afterwards.
TEST_F(Startup, WithoutAnActiveProjectCreatesDefaultAndRecordsIt) {
    auto db = open_db();
    ASSERT_FALSE(db.get_active_project_id());
    start_with(std::move(db));
    EXPECT_EQ(state->project_name, "Default");
    EXPECT_EQ(state->db.get_active_project_id(), state->project_id);
    EXPECT_EQ(state->buttons.size(), 100u);
    EXPECT_EQ(state->output_total(), 6u);
    EXPECT_EQ(state->meters.size(), 6u);
    // One less than the outputs: 6 outputs give 5 entries here, and 12 give 11 in the per-output
    // test below.
    EXPECT_EQ(state->exclusive_carts.size(), 5u);
    ASSERT_TRUE(state->main_stream && *state->main_stream);
    // The list has a place for each output even when no stream is open; the places just hold null.
    EXPECT_EQ(state->cart_streams.size(), 6u);
    for (const auto& s : state->cart_streams) EXPECT_FALSE(s);  // no device named, no fallback
}

// One stored cart mode text and what the show must look like after opening it. `exclusive` needs
// exactly `outputs` flags, since it is compared with the whole list of the state.
struct LegacyCase {
    const char* text;
    qs::CartMode mode;
    std::size_t outputs;
    std::vector<bool> exclusive;
    bool one_at_a_time, quick_fire_all, require_output;
};

TEST_F(Startup, LegacyCartModesOpenWithTheirImpliedOptions) {
    // The last row holds a text that names no known mode: it opens as Default with no option
    // switched on, rather than failing the start.
    const std::vector<LegacyCase> cases = {
        {"NoCarts", qs::CartMode::SingleOutput, 6, {false, false, false, false, false, false}, true, false, false},
        {"QuickFire", qs::CartMode::SingleOutput, 6, {false, false, false, false, false, false}, false, true, false},
        {"ThreeCarts", qs::CartMode::Default, 3, {false, true, true}, false, false, false},
        {"SixCarts", qs::CartMode::Default, 6, {false, true, true, true, true, true}, false, false, false},
        {"PatchMode", qs::CartMode::Default, 6, {false, false, false, false, false, false}, false, false, true},
        {"Whatever", qs::CartMode::Default, 6, {false, false, false, false, false, false}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qb::SessionData s;
        s.cart_mode = c.text;
        // Only ThreeCarts and SixCarts override the stored count.
        const bool overrides = std::string(c.text) == "ThreeCarts" || std::string(c.text) == "SixCarts";
        // Twelve differs from both 3 and 6, so the expected count in those two cases can only come
        // from the mode. The other cases keep the stored Six.
        s.output_count = overrides ? OutputCount::Twelve : OutputCount::Six;
        // Stored as false so that the true expected for NoCarts is shown to come from the mode
        // text, not from the saved option.
        s.single_output_one_at_a_time = false;
        auto db = open_db();
        // The mode text also serves as the project name, which keeps the projects of the cases
        // apart in the database file.
        store_project(db, s, c.text);
        start_with(std::move(db));
        EXPECT_EQ(state->cart_mode, c.mode);
        EXPECT_EQ(state->output_total(), c.outputs);
        EXPECT_EQ(state->output_exclusive, c.exclusive);
        EXPECT_EQ(state->single_output_one_at_a_time, c.one_at_a_time);
        EXPECT_EQ(state->single_output_quick_fire_all, c.quick_fire_all);
        EXPECT_EQ(state->require_output_assignment, c.require_output);
        EXPECT_EQ(state->exclusive_carts.size(), c.mode == qs::CartMode::SingleOutput ? 0u : c.outputs - 1);
        // The state owns its database connection, so it is closed and destroyed here, before the
        // next case opens the database again.
        state->session_finalized = true;
        state.reset();
    }
}

// Lists shorter than the output count are filled up to it and keep the entries they had: six
// stored flags become twelve with false at the end, and one stored mode becomes twelve with Stop
// after it.
TEST_F(Startup, PerOutputListsFollowTheOutputCount) {
    qb::SessionData s;
    s.output_count = OutputCount::Twelve;
    s.output_exclusive = {false, true, true, false, true, true};
    s.output_exclusive_mode = {OutputExclusiveMode::CrashStop};
    auto db = open_db();
    auto gs = db.load_global_settings();
    // With no offsets stored, all twelve must be derived: output index i gets 2 * i, so 0, 2, 4
    // and so on up to 22 for index 11.
    gs.cart_asio_channel_offsets.clear();
    ASSERT_TRUE(db.save_global_settings(gs).ok());
    store_project(db, s);
    start_with(std::move(db));
    ASSERT_EQ(state->output_exclusive.size(), 12u);
    EXPECT_EQ(std::vector<bool>(state->output_exclusive.begin(), state->output_exclusive.begin() + 6), s.output_exclusive);
    for (std::size_t i = 6; i < 12; ++i) EXPECT_FALSE(state->output_exclusive[i]);
    ASSERT_EQ(state->output_exclusive_mode.size(), 12u);
    EXPECT_EQ(state->output_exclusive_mode[0], OutputExclusiveMode::CrashStop);
    EXPECT_EQ(state->output_exclusive_mode[11], OutputExclusiveMode::Stop);
    ASSERT_EQ(state->cart_asio_channel_offsets.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(state->cart_asio_channel_offsets[i], 2 * i);
    EXPECT_EQ(state->cart_device_names.size(), 12u);
    EXPECT_EQ(state->meters.size(), 12u);
    EXPECT_EQ(state->exclusive_carts.size(), 11u);
}

TEST_F(Startup, LiveSettingCopiesAreClamped) {
    auto db = open_db();
    auto gs = db.load_global_settings();
    gs.timecode_color_hex = "  #A1B2C3 ";
    gs.timecode_source = "Ltc";
    gs.ltc_input_mode = "Serial";
    gs.ui_orientation = "Portrait";
    ASSERT_TRUE(db.save_global_settings(gs).ok());
    // Out-of-range values that only an older or hand-edited row holds.
    {
        // The settings are edited as JSON text and written straight to the row, so the values
        // reach start-up without passing through save_global_settings.
        auto text = quibex_json::to_json(gs);
        // Each pair is the text as saved and its out-of-range replacement. Start-up must bring 200
        // down to 120, 3.5 down to 2 and 10 up to 100.
        for (auto [key, value] : {std::pair{"\"timecode_frame_rate\":30.0", "\"timecode_frame_rate\":200.0"},
                                  std::pair{"\"record_input_gain\":1.0", "\"record_input_gain\":3.5"},
                                  std::pair{"\"audit_retention_limit\":5000", "\"audit_retention_limit\":10"}}) {
            // The search text includes the default value, so a changed default or number format
            // stops the test here instead of leaving the row unedited.
            const auto at = text.find(key);
            ASSERT_NE(at, std::string::npos) << key;
            text.replace(at, std::string(key).size(), value);
        }
        db.connection().prepare("UPDATE global_settings SET settings_json = ?1 WHERE id = 1").bind(1, text).step();
    }
    start_with(std::move(db));
    EXPECT_EQ(state->timecode_frame_rate, 120.0f);
    EXPECT_EQ(state->record_input_gain, 2.0f);
    EXPECT_EQ(state->audit_retention_limit, 100u);
    EXPECT_EQ(state->settings.app_data_dir, dir.path().string());
}

TEST(StartupHelpers, TimecodeColourIsTrimmedLowerCaseOrTheDefault) {
    EXPECT_EQ(qs::sanitize_timecode_color("  #ABCDEF \t"), "#abcdef");
    // The three-digit form is not widened to six digits; like any other text that does not fit, it
    // gives the default colour.
    EXPECT_EQ(qs::sanitize_timecode_color("#abc"), "#ff3b30");
    EXPECT_EQ(qs::sanitize_timecode_color("red"), "#ff3b30");
    EXPECT_EQ(qs::sanitize_timecode_color("#12345G"), "#ff3b30");
}

TEST(StartupHelpers, PeakCacheNameIsSafeForFiles) {
    // Each forbidden character becomes one underscore, while spaces inside the name stay.
    EXPECT_EQ(qs::peak_cache_file_name("Live: A/B?"), "Live_ A_B_.pek");
    // Nothing is left once the dots are stripped, so the fixed name "project" is used.
    EXPECT_EQ(qs::peak_cache_file_name("..."), "project.pek");
    // Dots and spaces at the end are stripped even when mixed, so ". . " goes as a whole.
    EXPECT_EQ(qs::peak_cache_file_name("  Show. . "), "Show.pek");
    // The bytes C2 85 are one control character in UTF-8 and give one underscore, not two. The
    // literal is split because b and c are hex digits and would otherwise be read as part of the
    // escapes before them.
    EXPECT_EQ(qs::peak_cache_file_name("a\x01" "b\xC2\x85" "c|d"), "a_b_c_d.pek");
    EXPECT_EQ(qs::peak_cache_file_name("Caf\xC3\xA9"), "Caf\xC3\xA9.pek");
}

TEST_F(Startup, PeakCacheLiesBesideTheDatabaseUnderTheProjectName) {
    auto db = open_db();
    store_project(db, {}, "Gala: Night");
    start_with(std::move(db));
    ASSERT_TRUE(state->peak_cache);
    EXPECT_EQ(state->peak_cache->path, (dir.path() / "Gala_ Night.pek").string());
    // The file must already exist when start-up returns, not only have its path chosen.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Gala_ Night.pek"));
}

// The kind of the last stored entry decides: after a SessionClose only the start entry is added (1
// + 1 = 2), after anything else, here a ClipStart, a recovery close comes before it (1 + 2 = 3).
TEST_F(Startup, UncleanPreviousSessionGetsTheRecoveryEntryFirst) {
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean);
        qb::SessionData s;
        qa::AuditLogEntry last;
        last.timestamp_unix_ms = 5;
        last.kind = clean ? qa::AuditEventKind::SessionClose : qa::AuditEventKind::ClipStart;
        last.source = "ui";
        last.message = "x";
        s.playback_audit_log.push_back(last);
        auto db = open_db();
        store_project(db, s, clean ? "clean" : "unclean");
        start_with(std::move(db));
        const auto& log = state->playback_audit_log;
        ASSERT_EQ(log.size(), clean ? 2u : 3u);
        if (!clean) {
            EXPECT_EQ(log[1].kind, qa::AuditEventKind::SessionClose);
            EXPECT_EQ(log[1].source, "internal");
            EXPECT_EQ(log[1].message, "previous session recovered without close");
            EXPECT_EQ(log[1].stop_reason, "recovered_on_startup");
            // The recovery entry carries the time of this start-up, not the 5 of the last entry it
            // follows.
            EXPECT_EQ(log[1].timestamp_unix_ms, clock->unix_ms());
        }
        EXPECT_EQ(log.back().kind, qa::AuditEventKind::SessionStart);
        EXPECT_EQ(log.back().message, "session opened");
        EXPECT_FALSE(log.back().stop_reason);
        // The entries reached the file (what a load of the project reads) without a save.
        state->flush_disk_writes();
        EXPECT_EQ(state->db.load_project(state->project_id)->playback_audit_log.size(), log.size());
        // ... and the first save writes the whole project: nothing is taken as saved at start-up.
        EXPECT_TRUE(state->has_unsaved_changes());
        state->session_finalized = true;
        state.reset();
    }
}

// Numbers are counted per output letter. On letter 2 the number 2 is taken, so the next two clips
// get 1 and 3; letter 1 starts at 1 again, and the clip without a letter gets no number.
TEST_F(Startup, ClipsNamingAnOutputGetTheLowestFreeNumber) {
    qb::SessionData s;
    s.buttons.resize(5);
    s.buttons[0].output_letter = 2;
    s.buttons[0].output_number = 2;
    s.buttons[1].output_letter = 2;
    s.buttons[2].output_letter = 2;
    s.buttons[3].output_letter = 1;
    start(s);
    EXPECT_EQ(state->buttons[1].output_number, 1u);
    EXPECT_EQ(state->buttons[2].output_number, 3u);
    EXPECT_EQ(state->buttons[3].output_number, 1u);
    EXPECT_FALSE(state->buttons[4].output_number);
}

// A slot table gone (made again, empty, by the open) or emptied since the projects were saved:
// the show opens without its clips, and the start-up notice names the table and the project. A
// project that was never saved has no rows and no notice.
TEST_F(Startup, ASlotTableLostSinceTheLastSaveIsNamedInTheNotice) {
    // `damage` is the SQL run on a saved project; null means a project that is created but never
    // saved.
    struct Case {
        const char* damage;
        bool named;
    };
    for (const Case c : {Case{"DROP TABLE buttons", true}, Case{"DELETE FROM buttons", true}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.damage ? c.damage : "never saved");
        // The state of the previous case still holds the database open, so it must go before the
        // files are removed.
        if (state) {
            state->session_finalized = true;
            state.reset();
        }
        // SQLite keeps its write-ahead log and shared memory in files beside the database; they go
        // with it so that no case sees rows of the one before.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
        {
            // This connection lives only in this block, so it is closed before start_with opens
            // the file anew; that second open is what makes a dropped table again.
            auto db = open_db();
            if (c.damage) {
                store_project(db, project_with({"/media/a.wav"}));
                // Moves the creation time back so that creation and save do not fall on the same
                // moment, as they could in a fast test.
                db.connection().execute("UPDATE projects SET created_at = created_at - 60");
                db.connection().execute(c.damage);
            } else {
                // Only created and made active, without store_project, so its empty slot table is
                // no loss.
                const auto id = db.create_project("Show").value();
                ASSERT_TRUE(db.set_active_project_id(id).ok());
            }
        }
        start_with(open_db());
        if (c.named) {
            ASSERT_TRUE(state->db_recovery_notice);
            EXPECT_NE(state->db_recovery_notice->find("slot table (buttons) was missing or empty"), std::string::npos)
                << *state->db_recovery_notice;
            EXPECT_NE(state->db_recovery_notice->find("\u201cShow\u201d"), std::string::npos);
        } else {
            EXPECT_FALSE(state->db_recovery_notice);
        }
    }
}

}  // namespace
}  // namespace statetest
