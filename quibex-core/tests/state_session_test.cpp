// Saving only on change, one transaction per project write, the pending notice of a failed
// save, and the disk writer that keeps saves off the state lock.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "state_session_fixtures.hpp"

namespace statetest {
namespace {

// SQLite's data version as seen by a connection of the test's own: it moves when another
// connection commits to the file.
class FileVersion {
public:
    explicit FileVersion(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &h_), SQLITE_OK); }
    ~FileVersion() { sqlite3_close(h_); }
    FileVersion(const FileVersion&) = delete;
    FileVersion& operator=(const FileVersion&) = delete;
    int operator()() const {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h_, "PRAGMA data_version", -1, &stmt, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        const int v = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }

private:
    sqlite3* h_ = nullptr;
};

// A save writes only when the show changed, and a save that works prints nothing (one follows
// every edit).
TEST_F(Session, SaveWritesOnlyWhenTheHashChanged) {
    const FileVersion version(db_path());
    int seen = version();
    EXPECT_EQ(save(), "");
    EXPECT_FALSE(state->has_unsaved_changes());
    EXPECT_NE(version(), seen);
    seen = version();
    EXPECT_EQ(save(), "");
    EXPECT_EQ(version(), seen);

    state->buttons[4].name = "Walk-in";
    EXPECT_EQ(save(), "");
    EXPECT_NE(version(), seen);
    EXPECT_EQ(slot_name(4), "Walk-in");

    // Settings count too: a live copy that changes makes the next save write.
    state->debounce_ms = 120;
    EXPECT_TRUE(state->has_unsaved_changes());
    save();
    EXPECT_EQ(state->db.load_global_settings().debounce_ms, 120);
}

// Each kind of edit, saved: the rows written (seen by triggers in the file, whichever connection
// writes) are exactly those of the edit, and the file then holds the project as the state does.
TEST_F(Session, ASaveAfterEachKindOfEditWritesExactlyThatChange) {
    save();
    auto& conn = state->db.connection();
    conn.execute_batch(R"SQL(
CREATE TABLE written (what TEXT);
CREATE TRIGGER w_slot_i AFTER INSERT ON buttons BEGIN INSERT INTO written VALUES ('slot ' || NEW.slot); END;
CREATE TRIGGER w_slot_d AFTER DELETE ON buttons BEGIN INSERT INTO written VALUES ('slot gone ' || OLD.slot); END;
CREATE TRIGGER w_gang AFTER INSERT ON gangs BEGIN INSERT INTO written VALUES ('gang ' || NEW.gang_id); END;
CREATE TRIGGER w_list AFTER INSERT ON playlists BEGIN INSERT INTO written VALUES ('playlist ' || NEW.playlist_id); END;
CREATE TRIGGER w_options AFTER UPDATE OF show_grid_lines ON projects BEGIN INSERT INTO written VALUES ('options'); END;
CREATE TRIGGER w_log AFTER INSERT ON audit_journal BEGIN INSERT INTO written VALUES ('entry'); END;
CREATE TRIGGER w_settings AFTER UPDATE ON global_settings BEGIN INSERT INTO written VALUES ('settings'); END;
CREATE TRIGGER w_settings_i AFTER INSERT ON global_settings BEGIN INSERT INTO written VALUES ('settings'); END;
)SQL");
    auto written = [&] {
        state->flush_disk_writes();
        std::vector<std::string> out;
        auto q = conn.prepare("SELECT what FROM written ORDER BY rowid");
        while (q.step()) out.push_back(q.get_text(0).value_or(""));
        conn.execute("DELETE FROM written");
        return out;
    };
    using W = std::vector<std::string>;
    struct Case {
        const char* edit;
        std::function<void(qs::AppState&)> apply;
        W want;
    } cases[] = {
        {"nothing", [](qs::AppState&) {}, W{}},
        {"a slot's name", [](qs::AppState& s) { s.buttons[4].name = "Walk-in"; }, W{"slot 4"}},
        {"two slots", [](qs::AppState& s) {
             s.buttons[7].gain = 0.5f;
             s.buttons[2].editor_metadata = qb::ClipPlaybackEditor{};
         }, W{"slot 2", "slot 7"}},
        {"a slot's run-time length only", [](qs::AppState& s) { s.buttons[3].duration = std::chrono::seconds(2); }, W{}},
        {"a gang", [](qs::AppState& s) {
             qb::GangData g;
             g.id = "GNG:001";
             g.name = "Openers";
             s.gangs.push_back(g);
         }, W{"gang GNG:001"}},
        {"a playlist", [](qs::AppState& s) {
             quibex_core::playlist::PlaylistData p;
             p.id = 3;
             p.name = "Beds";
             s.playlists.push_back(p);
         }, W{"playlist 3"}},
        {"a project option", [](qs::AppState& s) { s.show_grid_lines = !s.show_grid_lines; }, W{"options"}},
        {"a setting", [](qs::AppState& s) { s.debounce_ms = 120; }, W{"settings"}},
        {"an audit entry", [](qs::AppState& s) { s.append_audit(qa::AuditLogEntry{}); }, W{"entry"}},
        {"more slots", [](qs::AppState& s) { s.buttons.resize(102); }, W{"slot 100", "slot 101"}},
        {"fewer slots", [](qs::AppState& s) { s.buttons.resize(100); }, W{"slot gone 100", "slot gone 101"}},
    };
    for (const auto& c : cases) {
        c.apply(*state);
        state->save_session();
        EXPECT_EQ(written(), c.want) << c.edit;
        EXPECT_FALSE(state->has_unsaved_changes()) << c.edit;
        auto stored = state->db.load_project(state->project_id);
        ASSERT_TRUE(stored) << c.edit;
        auto open = state->build_session_data();
        stored->playback_audit_log.clear();
        open.playback_audit_log.clear();
        EXPECT_EQ(*stored, open) << c.edit;
        EXPECT_EQ(state->db.load_global_settings(), state->build_global_settings()) << c.edit;
    }
}

// Slot rows taken from the file behind the show's back (a tool, a lost page): the next save,
// whatever it changed, finds the count short and writes the whole project again; with the
// slot table gone, it makes the table again and writes the whole project into it (memory holds
// the only copy of the show).
TEST_F(Session, ASaveAfterSlotRowsWentMissingWritesTheWholeProject) {
    save();
    state->db.connection().execute("DELETE FROM buttons WHERE project_id = " + pid() + " AND slot BETWEEN 10 AND 19");
    state->buttons[4].name = "Walk-in";
    save();
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM buttons WHERE project_id = " + pid()), "100");
    EXPECT_EQ(slot_name(4), "Walk-in");

    state->db.connection().execute("DROP TABLE buttons");
    state->show_grid_lines = !state->show_grid_lines;
    EXPECT_EQ(save(), "");
    EXPECT_FALSE(state->pending_save_notice);
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM buttons WHERE project_id = " + pid()), "100");
    EXPECT_EQ(slot_name(4), "Walk-in");
    EXPECT_TRUE(state->session_stored());

    // At quit the same holds with nothing changed since the last save.
    state->db.connection().execute("DROP TABLE buttons");
    state->finalize_session("test");
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM buttons WHERE project_id = " + pid()), "100");
    EXPECT_EQ(slot_name(4), "Walk-in");
    state->db.connection().execute("DELETE FROM buttons");
    state->session_finalized = false;
    state->finalize_session("test");
    EXPECT_EQ(slot_name(4), "Walk-in");
}

TEST_F(Session, SnapshotsWriteLegacyFormsInTheirCurrentShapeAndClampSettings) {
    state->session_finalized = true;
    state.reset();
    qb::SessionData s;
    s.cart_mode = "SixCarts";
    start(s, "Legacy");
    const auto snap = state->build_session_data();
    EXPECT_EQ(snap.cart_mode, "Default");
    EXPECT_FALSE(snap.carts_exclusive);
    EXPECT_EQ(snap.output_exclusive, (std::vector<bool>{false, true, true, true, true, true}));

    state->streamdeck_orientation_degrees = 100;
    state->debounce_ms = 800;
    const auto gs = state->build_global_settings();
    EXPECT_EQ(gs.streamdeck_orientation_degrees, 90);
    EXPECT_EQ(gs.debounce_ms, 500);
    EXPECT_EQ(state->debounce_ms, 800);  // the live value stays until the next start
}

TEST_F(Session, AProjectWriteIsAllOrNothing) {
    state->buttons[0].name = "Before";
    save();
    // A slot row that cannot be inserted fails the whole project write.
    state->db.connection().execute(
        "CREATE TRIGGER no_slot BEFORE INSERT ON buttons WHEN NEW.slot = 7 BEGIN SELECT RAISE(ABORT, 'slot 7 refused'); END");
    state->buttons[0].name = "After";
    state->buttons[7].name = "Seven";
    const auto err = save();
    EXPECT_NE(err.find("[quibex] save_session project failed: slot 7 refused"), std::string::npos) << err;
    EXPECT_EQ(slot_name(0), "Before");  // rolled back with the rest
    // Nothing claims the failed save: the next one writes again.
    EXPECT_TRUE(state->has_unsaved_changes());
    EXPECT_EQ(state->pending_save_notice, "Project could not be saved: slot 7 refused");

    // A second failure leaves the first notice; once the fault is gone the next call writes.
    state->pending_save_notice = std::string("Project could not be saved: slot 7 refused");
    EXPECT_NE(save().find("slot 7 refused"), std::string::npos);
    EXPECT_EQ(state->pending_save_notice, "Project could not be saved: slot 7 refused");
    state->db.connection().execute("DROP TRIGGER no_slot");
    save();
    EXPECT_EQ(slot_name(0), "After");
    EXPECT_EQ(slot_name(7), "Seven");
    EXPECT_FALSE(state->has_unsaved_changes());
    // The show is stored again: the notice of the failure is over.
    EXPECT_FALSE(state->pending_save_notice.has_value()) << *state->pending_save_notice;
}

TEST_F(Session, SettingsAreWrittenEvenWhenTheProjectWriteFails) {
    state->db.connection().execute(
        "CREATE TRIGGER no_project BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'locked'); END");
    state->db.connection().execute(
        "CREATE TRIGGER no_settings BEFORE UPDATE ON global_settings BEGIN SELECT RAISE(ABORT, 'settings locked'); END");
    state->large_menus = true;
    state->buttons[1].name = "x";
    save();
    ASSERT_TRUE(state->pending_save_notice);
    // Exactly one notice waits, the first failure's.
    EXPECT_EQ(state->pending_save_notice->rfind("Project could not be saved: ", 0), 0u) << *state->pending_save_notice;
    state->db.connection().execute("DROP TRIGGER no_project");
    state->pending_save_notice.reset();
    save();
    EXPECT_EQ(state->pending_save_notice, "Settings could not be saved: settings locked");
    EXPECT_TRUE(state->has_unsaved_changes());
}

// The save only queues a copy for the disk writer: while the writer is held up (a stalled disk),
// a trigger, stop-all, an engine pass and more saves answer; the last save is what the file holds.
TEST_F(Session, ASaveWhileTheWriterIsHeldUpHoldsUpNeitherStopAllNorTheEnginePass) {
    state->buttons[0].file_path = clip("a.wav", 0.5f, 5.0);
    state->flush_disk_writes();
    HeldWriter held;
    qs::StateHandle handle(std::move(state));
    struct Finalized {
        qs::StateHandle& h;
        ~Finalized() { h.lock()->session_finalized = true; }
    } finalized{handle};
    auto name_in_file = [&](qs::AppState& s) {
        return dbtest::scalar(s.db, "SELECT name FROM buttons WHERE project_id = " + std::to_string(s.project_id) +
                                        " AND slot = 3");
    };

    auto first = std::async(std::launch::async, [&] {
        auto g = handle.lock();
        g->buttons[3].name = "First";
        g->save_session();
    });
    ASSERT_TRUE(held.entered());
    auto answered = std::async(std::launch::async, [&] {
        auto g = handle.lock();
        fire_pass_and_stop_all(*g);
        g->buttons[3].name = "Second";
        g->save_session();
        return name_in_file(*g);
    });
    // A bound on function only: with the disk work under the lock this never answers until released.
    const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.release();
    first.get();
    ASSERT_TRUE(in_time) << "stop-all waited for the held-up save";
    EXPECT_NE(answered.get(), "Second");  // not written yet: the writer was held

    // Two saves in a row: the file holds the last one, whole.
    qs::wait_for_saves(handle);
    auto g = handle.lock();
    EXPECT_EQ(name_in_file(*g), "Second");
    EXPECT_TRUE(g->session_stored());
    EXPECT_FALSE(g->pending_save_notice);
    const auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->playback_audit_log.back().stop_reason, "stop_all");
}

// The writer cannot take the state lock: the engine pass takes in a failure, which shows its
// notice and makes the next save write again, even with nothing changed since.
TEST_F(Session, AFailedSaveShowsItsNoticeAndIsWrittenAgain) {
    save();
    state->db.connection().execute(
        "CREATE TRIGGER no_project BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    state->buttons[5].name = "Kept";
    capture_stderr_of([&] {
        state->save_session();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!state->pending_save_notice && std::chrono::steady_clock::now() < deadline) {
            state->tick_playback();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(state->pending_save_notice, "Project could not be saved: disk I/O error");
    EXPECT_FALSE(state->session_stored());

    state->db.connection().execute("DROP TRIGGER no_project");
    EXPECT_EQ(save(), "");
    EXPECT_EQ(slot_name(5), "Kept");
    EXPECT_FALSE(state->pending_save_notice);
    EXPECT_TRUE(state->session_stored());
}

// The file refuses the slot rows while the show runs (as a failing disk would): every edit's
// save fails, each failure is counted as a new one, and nothing counts as written. Once the file
// takes writes again, the next save writes every edit made meanwhile, with no further edit.
TEST_F(Session, WhileSavesFailTheEditsAreKeptAndTheNextSaveWritesThem) {
    save();
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "CREATE TRIGGER refuse_slots BEFORE UPDATE ON buttons BEGIN SELECT RAISE(ABORT, "
                               "'disk I/O error'); END; CREATE TRIGGER refuse_new_slots BEFORE INSERT ON buttons BEGIN "
                               "SELECT RAISE(ABORT, 'disk I/O error'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    const std::uint64_t before = state->save_failures;
    for (std::size_t slot : {2u, 4u, 6u}) {
        state->buttons[slot].name = "edit " + std::to_string(slot);
        const auto err = save();
        EXPECT_NE(err.find("disk I/O error"), std::string::npos) << err;
        // A failed save leaves everything still to be saved.
        EXPECT_FALSE(state->session_stored());
        EXPECT_TRUE(state->has_unsaved_changes());
    }
    EXPECT_EQ(state->save_failures - before, 3u);
    ASSERT_TRUE(state->pending_save_notice);
    EXPECT_EQ(state->pending_save_notice->rfind("Project could not be saved: disk I/O error", 0), 0u);

    // The file takes writes again, and the show is saved.
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "DROP TRIGGER refuse_slots; DROP TRIGGER refuse_new_slots;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    EXPECT_EQ(save(), "");
    for (std::size_t slot : {2u, 4u, 6u}) EXPECT_EQ(slot_name(slot), "edit " + std::to_string(slot));
    EXPECT_FALSE(state->pending_save_notice);
    EXPECT_TRUE(state->session_stored());
    EXPECT_EQ(state->save_failures - before, 3u);
}

// A project closed while its saves fail keeps its edits: the save is held and written once the
// fault is gone, a save of another project does not count as mending it, and opening the project
// again shows it as it was edited, not as the file has it.
TEST_F(Session, AProjectClosedWhileItsSavesFailKeepsItsEdits) {
    save();
    const std::int64_t first = state->project_id;
    const std::int64_t second = state->db.create_project("Second").value();
    ASSERT_TRUE(state->db.save_project(second, {}).ok());
    state->db.connection().execute("CREATE TRIGGER no_first BEFORE INSERT ON buttons WHEN NEW.project_id = " +
                                   std::to_string(first) + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    state->buttons[1].name = "Edited before the switch";
    capture_stderr_of([&] { ASSERT_TRUE(state->switch_project(second)); });
    state->buttons[0].name = "Second's edit";
    save();
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + std::to_string(second) +
                                            " AND slot = 0"),
              "Second's edit");
    EXPECT_EQ(state->pending_save_notice, "Project could not be saved: disk I/O error");

    capture_stderr_of([&] { ASSERT_TRUE(state->switch_project(first)); });
    EXPECT_EQ(state->buttons[1].name, "Edited before the switch");
    EXPECT_NE(slot_name(1), "Edited before the switch");

    // Closed again while the fault lasts; then the fault goes, and a save of the other project
    // writes the held one first.
    capture_stderr_of([&] { ASSERT_TRUE(state->switch_project(second)); });
    state->db.connection().execute("DROP TRIGGER no_first");
    state->buttons[0].name = "Second again";
    const auto err = save();
    EXPECT_NE(err.find("[quibex] save_session wrote a save held since it failed"), std::string::npos) << err;
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + std::to_string(first) +
                                            " AND slot = 1"),
              "Edited before the switch");
    EXPECT_FALSE(state->pending_save_notice);
}

// A save held after a failure follows the show to a new file (as a repair gives it), where
// project ids number other projects: it is written into the project of its name there.
TEST_F(Session, AHeldSaveFollowsTheShowToANewFileByName) {
    save();
    const std::int64_t open = state->project_id;
    const std::int64_t other = state->db.create_project("Other").value();
    ASSERT_TRUE(state->db.save_project(other, {}).ok());
    capture_stderr_of([&] { ASSERT_TRUE(state->switch_project(other)); });
    state->db.connection().execute("CREATE TRIGGER no_other BEFORE INSERT ON buttons WHEN NEW.project_id = " +
                                   std::to_string(other) + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    state->buttons[2].name = "Other's edit";
    capture_stderr_of([&] { ASSERT_TRUE(state->switch_project(open)); });
    ASSERT_TRUE(state->pending_save_notice);

    // The new file numbers the projects the other way round.
    auto fresh = AppDatabase::open_with_recovery(dir.path() / "fresh.db");
    ASSERT_TRUE(fresh.ok()) << fresh.error;
    const std::int64_t other_there = fresh.db->create_project("Other").value();
    const std::int64_t open_there = fresh.db->create_project("Show").value();
    ASSERT_TRUE(fresh.db->save_project(other_there, {}).ok());
    {
        AppDatabase old = std::move(state->db);
        state->db = std::move(*fresh.db);
    }
    state->project_id = open_there;
    state->buttons[0].name = "After the repair";
    save();
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + std::to_string(other_there) +
                                            " AND slot = 2"),
              "Other's edit");
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + std::to_string(open_there) +
                                            " AND slot = 0"),
              "After the repair");
    EXPECT_FALSE(state->pending_save_notice);
}

// A repair gives the state a connection to a new file: the saves and entries after it go there,
// not into the file that was moved aside.
TEST_F(Session, AfterTheStatesConnectionIsReplacedSavesReachTheNewFile) {
    save();
    const auto old_file = db_path();
    const auto new_file = dir.path() / "fresh.db";
    auto fresh = AppDatabase::open_with_recovery(new_file);
    ASSERT_TRUE(fresh.ok()) << fresh.error;
    const auto id = fresh.db->create_project("Show").value();
    {
        AppDatabase old = std::move(state->db);
        state->db = std::move(*fresh.db);
    }
    state->project_id = id;
    state->buttons[6].name = "After the repair";
    qa::AuditLogEntry e;
    e.message = "after the repair";
    state->append_audit(e);
    save();
    const auto stored = state->db.load_project(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons[6].name, "After the repair");
    ASSERT_FALSE(stored->playback_audit_log.empty());
    EXPECT_EQ(stored->playback_audit_log.back().message, "after the repair");
    auto reader = AppDatabase::open_reader(old_file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(dbtest::scalar(*reader, "SELECT count(*) FROM buttons WHERE name = 'After the repair'"), "0");
}

// A project deleted after it was closed, before the save of it was written: nothing to store,
// and no notice of a failure.
TEST_F(Session, ASaveOfAProjectDeletedMeanwhileIsNoFailure) {
    const auto closing = state->project_id;
    const auto other = state->db.create_project("Other").value();
    ASSERT_TRUE(state->db.save_project(other, {}).ok());
    HeldWriter held;
    state->buttons[1].name = "Unsaved";
    state->append_audit(qa::AuditLogEntry{});  // something queued ahead, so the hook holds the writer
    ASSERT_TRUE(held.entered());
    // Closing the project queues its save (the switch that reads under the lock would wait for
    // it, so the other project is adopted as the switch off the lock does).
    state->save_session();
    qs::DetachedProject opened;
    opened.id = other;
    opened.session = state->db.load_project(other).value();
    opened.name = "Other";
    ASSERT_TRUE(state->adopt_project(std::move(opened)));
    state->db.connection().prepare("DELETE FROM projects WHERE id = ?1").bind(1, closing).run();
    // The writer's line may come as soon as it is released: captured from before.
    const auto err = capture_stderr_of([&] {
        held.release();
        state->flush_disk_writes();
    });
    EXPECT_NE(err.find("[quibex] save_session skipped a project that no longer exists\n"), std::string::npos) << err;
    EXPECT_FALSE(state->pending_save_notice);
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM buttons WHERE project_id = " + std::to_string(closing)),
              "0");
}

// An edit's answer waits on the token of its save: resolved only once the save that carries it
// (itself, or a later save of the same project that took its place in the queue) is in the file;
// a save the file refuses resolves with its notice.
TEST_F(Session, AnEditsTokenResolvesOnlyOnceItsSaveIsInTheFile) {
    using State = qs::SaveTicket::State;
    save();
    (void)qs::take_save_ticket();
    std::shared_ptr<qs::SaveTicket> first, second, third;
    {
        HeldWriter held;
        state->buttons[1].name = "One";
        state->save_session();
        first = qs::take_save_ticket();
        ASSERT_TRUE(held.entered());
        state->buttons[2].name = "Two";
        state->save_session();
        second = qs::take_save_ticket();
        state->buttons[3].name = "Three";
        state->save_session();  // takes the place of the second in the queue
        third = qs::take_save_ticket();
        ASSERT_TRUE(first && second && third);
        EXPECT_EQ(first->wait_for(std::chrono::milliseconds(50)).state, State::Pending);
        EXPECT_EQ(second->wait_for(std::chrono::milliseconds(0)).state, State::Pending);
        // An edit that changes nothing a save would write waits on the save still on its way.
        state->save_session();
        EXPECT_EQ(qs::take_save_ticket(), third);
        held.release();
    }
    for (const auto& t : {first, second, third}) EXPECT_EQ(t->wait_for(std::chrono::seconds(20)).state, State::Committed);
    EXPECT_EQ(slot_name(1), "One");
    EXPECT_EQ(slot_name(2), "Two");
    EXPECT_EQ(slot_name(3), "Three");
    // Nothing on its way: nothing to wait on.
    state->save_session();
    EXPECT_EQ(qs::take_save_ticket(), nullptr);

    state->db.connection().execute(
        "CREATE TRIGGER no_project BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    state->buttons[5].name = "Refused";
    capture_stderr_of([&] {
        state->save_session();
        const auto refused = qs::take_save_ticket();
        ASSERT_TRUE(refused);
        const auto outcome = refused->wait_for(std::chrono::seconds(20));
        EXPECT_EQ(outcome.state, State::Failed);
        EXPECT_EQ(outcome.failure, "Project could not be saved: disk I/O error");
    });
}

}  // namespace
}  // namespace statetest
