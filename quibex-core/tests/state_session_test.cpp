// Saving only on change, one transaction per project write, the pending notice of a failed
// save, the audit log written through with its retention, finalisation once, the project
// switch, and the shared handle's poisoning.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <random>
#include <map>
#include <stdexcept>
#include <thread>

#include "quibex_core/database/audit_store.hpp"
#include "state_fixtures.hpp"

namespace statetest {
namespace {

std::string capture_stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// What must answer while the disk or a project read is held up: a trigger, the engine pass and
// stop-all.
void fire_pass_and_stop_all(qs::AppState& s) {
    s.play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    s.tick_playback();
    s.stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    s.tick_playback();
}

// Holds the disk writer at its next batch, as a stalled disk would, until released (or until the
// test ends).
class HeldWriter {
public:
    HeldWriter() {
        qs::set_disk_writer_hook([this] {
            if (!armed_.exchange(false)) return;
            entered_.set_value();
            released_.wait();
        });
    }
    ~HeldWriter() {
        release();
        qs::set_disk_writer_hook(nullptr);
    }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    // True once the writer has stopped at the hold.
    bool entered() { return entered_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release() {
        if (!released_flag_.exchange(true)) release_.set_value();
    }

private:
    std::promise<void> entered_, release_;
    std::future<void> entered_future_ = entered_.get_future();
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> armed_{true}, released_flag_{false};
};

class Session : public ShowFixture {
protected:
    void SetUp() override { start(project_with({})); }
    std::string pid() const { return std::to_string(state->project_id); }
    std::string slot_name(std::size_t slot) {
        return dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + pid() +
                                             " AND slot = " + std::to_string(slot));
    }
    // A save and the wait until the disk writer has written it (and its outcome is taken in);
    // what the writer printed meanwhile.
    std::string save() {
        return capture_stderr_of([&] {
            state->save_session();
            state->flush_disk_writes();
        });
    }
};

TEST_F(Session, SaveWritesOnlyWhenTheHashChanged) {
    EXPECT_EQ(save(), "[quibex] save_session completed\n");
    EXPECT_FALSE(state->has_unsaved_changes());
    EXPECT_EQ(save(), "");

    state->buttons[4].name = "Walk-in";
    EXPECT_EQ(save(), "[quibex] save_session completed\n");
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
// slot table gone, it fails and says so.
TEST_F(Session, ASaveAfterSlotRowsWentMissingWritesTheWholeProject) {
    save();
    state->db.connection().execute("DELETE FROM buttons WHERE project_id = " + pid() + " AND slot BETWEEN 10 AND 19");
    state->buttons[4].name = "Walk-in";
    save();
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM buttons WHERE project_id = " + pid()), "100");
    EXPECT_EQ(slot_name(4), "Walk-in");

    state->db.connection().execute("DROP TABLE buttons");
    state->show_grid_lines = !state->show_grid_lines;
    const auto err = save();
    EXPECT_NE(err.find("[quibex] save_session project failed: no such table: buttons"), std::string::npos) << err;
    EXPECT_EQ(state->pending_save_notice, "Project could not be saved: no such table: buttons");
    EXPECT_TRUE(state->has_unsaved_changes());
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

TEST_F(Session, AuditEntriesReachTheFileAndAreKeptWithinTheLimit) {
    state->audit_retention_limit = 10;  // behaves as 100
    state->playback_audit_log.clear();
    for (int i = 1; i <= 100; ++i) {
        qa::AuditLogEntry e;
        e.timestamp_unix_ms = static_cast<std::uint64_t>(i);
        e.message = "m" + std::to_string(i);
        state->playback_audit_log.push_back(e);
    }
    qa::AuditLogEntry e;
    e.message = "new";
    state->append_audit(e);
    ASSERT_EQ(state->playback_audit_log.size(), 100u);
    EXPECT_EQ(state->playback_audit_log.front().message, "m2");
    EXPECT_EQ(state->playback_audit_log.back().message, "new");
    EXPECT_EQ(state->playback_audit_log.back().timestamp_unix_ms, clock->unix_ms());  // 0 means "now"
    state->flush_disk_writes();
    EXPECT_EQ(state->db.load_project(state->project_id)->playback_audit_log.back(), state->playback_audit_log.back());

    // A failed write keeps the entry in the open project's log.
    state->db.connection().execute(
        "CREATE TRIGGER no_log BEFORE INSERT ON audit_journal BEGIN SELECT RAISE(ABORT, 'ro'); END");
    qa::AuditLogEntry late;
    late.timestamp_unix_ms = 42;
    late.message = "late";
    EXPECT_EQ(capture_stderr_of([&] {
                  state->append_audit(late);
                  state->flush_disk_writes();
              }),
              "[quibex] save_project_audit_log failed: ro\n");
    EXPECT_EQ(state->playback_audit_log.back().message, "late");
    EXPECT_EQ(state->playback_audit_log.back().timestamp_unix_ms, 42u);
    // ... and the next save stores it.
    state->db.connection().execute("DROP TRIGGER no_log");
    save();
    EXPECT_EQ(state->db.load_project(state->project_id)->playback_audit_log.back().message, "late");
}

// What a load of the project reads (its stored rows) ends with the open project's newest entries,
// byte for byte, across appends, retention and saves; the rows are cut to the limit with every
// append, and a save never touches them.
TEST_F(Session, TheStoredAuditLogIsTheListItself) {
    state->audit_retention_limit = 100;
    auto entry = [](int i) {
        qa::AuditLogEntry e;
        e.timestamp_unix_ms = 1000 + static_cast<std::uint64_t>(i);
        e.kind = i % 3 == 0 ? qa::AuditEventKind::LoopPass : qa::AuditEventKind::ClipStart;
        e.message = "pass \"" + std::to_string(i) + "\" \u00e9\t" + std::string(static_cast<std::size_t>(i % 7) * 40, 'x');
        if (i % 2) e.button_name = "Clip \xe2\x99\xaa";
        if (i % 5 == 0) e.loop_count = static_cast<std::uint32_t>(i);
        return e;
    };
    auto rows = [&] { return dbtest::scalar(state->db, "SELECT count(*) FROM audit_journal WHERE project_id = " + pid()); };
    auto check = [&](int i) {
        state->flush_disk_writes();
        const auto stored = state->db.load_project(state->project_id)->playback_audit_log;
        const std::vector<qa::AuditLogEntry> open(state->playback_audit_log.begin(), state->playback_audit_log.end());
        ASSERT_GE(stored.size(), open.size()) << i;
        ASSERT_LE(stored.size(), 100u) << i;
        const std::vector<qa::AuditLogEntry> tail(stored.end() - static_cast<std::ptrdiff_t>(open.size()), stored.end());
        ASSERT_EQ(quibex_core::json::to_json(tail), quibex_core::json::to_json(open)) << i;
        // The newest of a load that asks for a few is the end of the whole log.
        const auto newest = state->db.load_project(state->project_id, 7)->playback_audit_log;
        const auto few = static_cast<std::ptrdiff_t>(std::min<std::size_t>(7, stored.size()));
        ASSERT_EQ(quibex_core::json::to_json(newest),
                  quibex_core::json::to_json(std::vector<qa::AuditLogEntry>(stored.end() - few, stored.end())))
            << i;
    };
    for (int i = 0; i < 700; ++i) {
        state->append_audit(entry(i));
        if (i == 150 || i == 420) {
            const std::string before = (state->flush_disk_writes(), rows());
            state->buttons[1].name = "edit " + std::to_string(i);
            save();
            EXPECT_EQ(rows(), before) << i;
            check(i);
        }
        if (i % 37 == 0 || i == 99 || i == 100) check(i);
    }
    ASSERT_EQ(state->playback_audit_log.size(), 100u);
    EXPECT_EQ(state->playback_audit_log.front().timestamp_unix_ms, 1600u);
    check(700);
    EXPECT_EQ(rows(), "100");
}

// Measured in pages written to the database file: an append writes nothing on the state's own
// connection (it holds the state lock), and the writer's share is one row (and, at the limit,
// the removal of the oldest), the same at any length of the log. Memory holds the newest
// entries only, whatever the length.
TEST_F(Session, AnAuditAppendCostsTheSameAtAnyLengthOfTheLog) {
    const auto* writer = state->disk_writer();
    ASSERT_TRUE(writer);
    auto main_pages = [&] {
        int current = 0, highest = 0;
        sqlite3_db_status(state->db.connection().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
        return current;
    };
    qa::AuditLogEntry filler;
    filler.timestamp_unix_ms = 7;
    filler.kind = qa::AuditEventKind::ClipStart;
    filler.source = "osc";
    filler.message = "clip started";
    filler.button_name = "Walk-in music";
    const std::string filler_json = quibex_core::json::to_json(filler);
    const auto d = quibex_core::database::audit_store::derive(filler);
    std::vector<std::uint64_t> writer_pages;
    for (std::int64_t n : {std::int64_t{100}, std::int64_t{5000}, std::int64_t{100'000}}) {
        // The stored log holds n entries, at a limit of n: each append removes the oldest.
        state->flush_disk_writes();
        auto& conn = state->db.connection();
        conn.execute("BEGIN");
        conn.prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, state->project_id).run();
        conn.prepare("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
                     "INSERT INTO audit_journal (seq, project_id, entry, kind, source, cart, search) "
                     "SELECT -10000000 * ?3 + i, ?1, ?4, ?5, ?6, NULL, ?7 FROM k")
            .bind(1, state->project_id)
            .bind(2, n)
            .bind(3, n)
            .bind(4, filler_json)
            .bind(5, d.kind)
            .bind(6, d.source)
            .bind(7, d.search)
            .run();
        conn.prepare("INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (?1, ?2)")
            .bind(1, state->project_id)
            .bind(2, -10000000 * n - 1)
            .run();
        conn.execute("COMMIT");
        state->stored_log_replaced();
        state->audit_retention_limit = static_cast<std::size_t>(n);
        // The first append counts the rows; the one measured is like every later one.
        state->append_audit(filler);
        state->flush_disk_writes();
        const int main_before = main_pages();
        const std::uint64_t writer_before = writer->pages_written();
        qa::AuditLogEntry e = filler;
        e.message = "one more";
        state->append_audit(e);
        EXPECT_EQ(main_pages(), main_before) << n << " entries";
        state->flush_disk_writes();
        writer_pages.push_back(writer->pages_written() - writer_before);
        EXPECT_EQ(dbtest::scalar(state->db, "SELECT count(*) FROM audit_journal WHERE project_id = " + pid()),
                  std::to_string(n));
        EXPECT_LE(state->playback_audit_log.size(), qs::AppState::kAuditMemory);
        EXPECT_EQ(state->playback_audit_log.back().message, "one more");
    }
    // A handful of pages each: the new row's and the oldest row's, in the table and its
    // indexes; only the depth of the trees grows with the length (a page or two per level).
    for (auto p : writer_pages) EXPECT_LE(p, 10u) << ::testing::PrintToString(writer_pages);
    EXPECT_LE(*std::max_element(writer_pages.begin(), writer_pages.end()) -
                  *std::min_element(writer_pages.begin(), writer_pages.end()),
              4u)
        << ::testing::PrintToString(writer_pages);
}

// The child half of the test below, run in a process of its own: opens the show in the given
// folder, appends one entry, says so and waits to be killed.
TEST(AuditKill, DISABLED_ChildAppendsAndWaits) {
    const char* folder = std::getenv("QUIBEX_AUDIT_KILL_DIR");
    ASSERT_TRUE(folder);
    auto opened = AppDatabase::open_with_recovery(std::filesystem::path(folder) / "quibex.db");
    ASSERT_TRUE(opened.ok()) << opened.error;
    qs::StateServices services;
    services.clock = std::make_shared<qs::SystemClock>();
    auto state = qs::AppState::init(std::move(*opened.db), std::nullopt, std::move(services));
    qa::AuditLogEntry e;
    e.kind = qa::AuditEventKind::ClipStart;
    e.source = "osc";
    e.message = "before the kill";
    state->append_audit(e);
    state->buttons[2].name = "Saved before the kill";
    state->save_session();
    std::fputs("appended\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

namespace {
// Spawns this test program's child half with the environment given.
pid_t spawn_child(const std::string& filter, const std::vector<std::string>& env, int out_fd, int close_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, close_fd);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}
}  // namespace

// An entry or a save older than a second is in the database file, whatever happens to the
// process then.
TEST(AuditKill, AnEntryOlderThanASecondSurvivesKill9) {
    dbtest::TempDir dir;
    {
        auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        ASSERT_TRUE(opened.ok());
        auto id = opened.db->create_project("Show");
        ASSERT_TRUE(opened.db->set_active_project_id(id.value()).ok());
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = spawn_child("AuditKill.DISABLED_ChildAppendsAndWaits",
                                    {"QUIBEX_AUDIT_KILL_DIR=" + dir.path().string()}, out[1], out[0]);
    ASSERT_GT(child, 0);
    ::close(out[1]);

    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find("appended\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    // The writer has it on disk a few milliseconds after it was queued; the kill comes well
    // after the second, leaving a loaded machine's disk its margin.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    ASSERT_NE(said.find("appended\n"), std::string::npos) << said;
    EXPECT_TRUE(WIFSIGNALED(status));

    auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
    ASSERT_TRUE(opened.ok());
    const auto project = opened.db->load_project(*opened.db->get_active_project_id());
    ASSERT_TRUE(project);
    const auto& log = project->playback_audit_log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message, "before the kill");
    ASSERT_GE(project->buttons.size(), 3u);
    EXPECT_EQ(project->buttons[2].name, "Saved before the kill");
}

// The child half of the test below: opens the show in the given folder and, until killed,
// edits a slot, saves, appends an entry and says which edit it has done ("done <n>"), edit after
// edit from the number given.
TEST(AuditKill, DISABLED_ChildEditsSavesAndAppendsUntilKilled) {
    const char* folder = std::getenv("QUIBEX_AUDIT_KILL_DIR");
    const char* from = std::getenv("QUIBEX_AUDIT_KILL_FROM");
    ASSERT_TRUE(folder && from);
    auto opened = AppDatabase::open_with_recovery(std::filesystem::path(folder) / "quibex.db");
    ASSERT_TRUE(opened.ok()) << opened.error;
    qs::StateServices services;
    services.clock = std::make_shared<qs::SystemClock>();
    auto state = qs::AppState::init(std::move(*opened.db), std::nullopt, std::move(services));
    state->audit_retention_limit = 100'000;
    for (long n = std::atol(from);; ++n) {
        state->buttons[static_cast<std::size_t>(n % 50)].name = "edit " + std::to_string(n);
        state->save_session();
        qa::AuditLogEntry e;
        e.kind = qa::AuditEventKind::ClipStart;
        e.message = "entry " + std::to_string(n);
        state->append_audit(e);
        std::printf("done %ld\n", n);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}


// A show that edits, saves and appends without pause, killed at a moment drawn at random, twice
// over on the same file: whatever was done well before the kill (the margin is generous for a
// loaded machine; the writer takes milliseconds) is in the file when it is opened again, every
// edit of every slot and every entry.
TEST(AuditKill, NothingDoneBeforeAKillAtARandomMomentIsLost) {
    dbtest::TempDir dir;
    {
        auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        ASSERT_TRUE(opened.ok());
        auto id = opened.db->create_project("Show");
        ASSERT_TRUE(opened.db->set_active_project_id(id.value()).ok());
    }
    std::mt19937 random(std::random_device{}());
    long next = 1;
    for (int round = 0; round < 2; ++round) {
        const auto kill_after = std::chrono::milliseconds(2500 + random() % 1500);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(kill_after.count()) +
                     " ms after the first edit");
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = spawn_child("AuditKill.DISABLED_ChildEditsSavesAndAppendsUntilKilled",
                                        {"QUIBEX_AUDIT_KILL_DIR=" + dir.path().string(),
                                         "QUIBEX_AUDIT_KILL_FROM=" + std::to_string(next)},
                                        out[1], out[0]);
        ::close(out[1]);
        // Each edit done, with the moment its line arrived.
        std::vector<std::pair<long, std::chrono::steady_clock::time_point>> done;
        std::string pending;
        std::optional<std::chrono::steady_clock::time_point> first;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up && (!first || std::chrono::steady_clock::now() < *first + kill_after)) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            const auto now = std::chrono::steady_clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
                if (pending.rfind("done ", 0) != 0) continue;  // the test runner's own lines
                done.emplace_back(std::atol(pending.c_str() + 5), now);
                if (!first) first = now;
            }
        }
        const auto killed_at = std::chrono::steady_clock::now();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(out[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_FALSE(done.empty());

        auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        ASSERT_TRUE(opened.ok());
        const auto project = opened.db->load_project(*opened.db->get_active_project_id());
        ASSERT_TRUE(project);
        std::set<std::string> entries;
        for (const auto& e : project->playback_audit_log) entries.insert(e.message);
        std::map<std::size_t, long> stored_edit;
        for (std::size_t slot = 0; slot < 50; ++slot) {
            const std::string& name = project->buttons[slot].name;
            stored_edit[slot] = name.rfind("edit ", 0) == 0 ? std::atol(name.c_str() + 5) : 0;
        }
        std::size_t checked = 0;
        for (const auto& [n, at] : done) {
            if (at > killed_at - std::chrono::seconds(2)) break;
            ++checked;
            EXPECT_TRUE(entries.count("entry " + std::to_string(n))) << n;
            EXPECT_GE(stored_edit[static_cast<std::size_t>(n % 50)], n) << n;
        }
        EXPECT_GT(checked, 0u);
        next = done.back().first + 1;
    }
}

TEST_F(Session, FinalisationRunsOnceAndCheckpoints) {
    // A slow disk: the last save is written (waited for) before the checkpoint all the same.
    qs::set_disk_writer_hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    struct Unhook {
        ~Unhook() { qs::set_disk_writer_hook(nullptr); }
    } unhook;
    state->buttons[2].name = "Changed";
    state->finalize_session("close_confirm");
    state->finalize_session("ctrl_c");
    std::size_t closes = 0;
    for (const auto& e : state->playback_audit_log)
        if (e.kind == qa::AuditEventKind::SessionClose) {
            ++closes;
            EXPECT_EQ(e.message, "session closed");
            EXPECT_EQ(e.stop_reason, "close_confirm");
            EXPECT_EQ(e.source, "internal");
            EXPECT_FALSE(e.button_idx);
        }
    EXPECT_EQ(closes, 1u);
    EXPECT_FALSE(state->main_stream);
    EXPECT_TRUE(state->cart_streams.empty());
    EXPECT_EQ(slot_name(2), "Changed");
    EXPECT_FALSE(state->has_unsaved_changes());
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(AppDatabase::wal_path(db_path()), ec), 0u);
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
    EXPECT_EQ(save(), "[quibex] save_session completed\n");
    EXPECT_EQ(slot_name(5), "Kept");
    EXPECT_FALSE(state->pending_save_notice);
    EXPECT_TRUE(state->session_stored());
}

// The slot table dropped from the file while the show runs (as a tool on the file would): every
// edit's save fails, each failure is counted as a new one, and nothing counts as written. Once
// the table is back, the next save writes every edit made meanwhile, with no further edit.
TEST_F(Session, WhileSavesFailTheEditsAreKeptAndTheNextSaveWritesThem) {
    save();
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "DROP TABLE buttons", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    const std::uint64_t before = state->save_failures;
    for (std::size_t slot : {2u, 4u, 6u}) {
        state->buttons[slot].name = "edit " + std::to_string(slot);
        const auto err = save();
        EXPECT_NE(err.find("no such table: buttons"), std::string::npos) << err;
        // A failed save leaves everything still to be saved.
        EXPECT_FALSE(state->session_stored());
        EXPECT_TRUE(state->has_unsaved_changes());
    }
    EXPECT_EQ(state->save_failures - before, 3u);
    ASSERT_TRUE(state->pending_save_notice);
    EXPECT_EQ(state->pending_save_notice->rfind("Project could not be saved: no such table: buttons", 0), 0u);

    // The table comes back (the schema as the program makes it), and the show is saved.
    ASSERT_TRUE(AppDatabase::open_with_recovery(db_path()).ok());
    EXPECT_EQ(save(), "[quibex] save_session completed\n");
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

TEST_F(Session, FinalisationCancelsARecordingAndWaitsForIt) {
    qs::RecorderHandle rec;
    rec.button_idx = 3;
    auto shared = rec.shared;
    auto result = rec.result;
    rec.thread = std::thread([shared, result] {
        while (shared->command.load() != static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Cancel))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(result->lock);
        result->outcome = qs::RecorderOutcome::cancelled();
    });
    state->recorder = std::move(rec);
    state->recording_target_slot = 3;
    state->finalize_session("window_closed");
    EXPECT_FALSE(state->recorder);
    EXPECT_FALSE(state->recording_target_slot);
    ASSERT_TRUE(result->outcome);
    EXPECT_EQ(result->outcome->value, "cancelled");
}

TEST_F(Session, FinalisationDoesNotWaitForeverForAHungRecording) {
    qs::RecorderHandle rec;
    auto release = std::make_shared<std::atomic<bool>>(false);
    rec.thread = std::thread([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    state->recorder = std::move(rec);
    state->recorder_join_bound = std::chrono::milliseconds(20);
    const auto err = capture_stderr_of([&] { state->finalize_session("ctrl_c"); });
    EXPECT_NE(err.find("[quibex] recording thread did not end within 20 ms at shutdown; not waiting for it\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(state->playback_audit_log.back().stop_reason, "ctrl_c");
    release->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the let-go thread end
}

TEST_F(Session, SwitchReshapesTheOutputsAndKeepsProtectedClipsPlaying) {
    const auto path = clip("bed.wav", 0.25f, 2.0);
    state->buttons[0].file_path = path;
    state->buttons[0].protected_from_stop_all = true;
    state->buttons[1].file_path = path;
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 2u);
    const auto old_id = state->project_id;

    qb::SessionData twelve;
    twelve.output_count = qb::OutputCount::Twelve;
    const auto new_id = [&] {
        auto id = state->db.create_project("Twelve");
        EXPECT_TRUE(state->db.save_project(id.value(), twelve).ok());
        return id.value();
    }();
    ASSERT_TRUE(state->switch_project(new_id));
    EXPECT_EQ(state->project_id, new_id);
    EXPECT_EQ(state->project_name, "Twelve");
    EXPECT_EQ(state->db.get_active_project_id(), new_id);
    EXPECT_EQ(state->exclusive_carts.size(), 11u);
    EXPECT_EQ(state->meters.size(), 12u);
    EXPECT_EQ(state->cart_streams.size(), 12u);
    EXPECT_EQ(state->output_exclusive.size(), 12u);
    EXPECT_FALSE(state->session_finalized);
    // The protected clip plays on; the other fades out, its stop entry in the old project's log.
    ASSERT_EQ(state->cart_a.size(), 2u);
    EXPECT_TRUE(state->cart_a[1].state.fade_out_started_at);
    EXPECT_FALSE(state->cart_a[0].state.fade_out_started_at);
    state->flush_disk_writes();
    const auto old_log = state->db.load_project(old_id)->playback_audit_log;
    ASSERT_FALSE(old_log.empty());
    EXPECT_EQ(old_log.back().stop_reason, "stop_all");
    EXPECT_EQ(old_log.back().button_idx, 1u);

    qb::SessionData single;
    single.cart_mode = "SingleOutput";
    auto sid = state->db.create_project("Single");
    ASSERT_TRUE(state->db.save_project(sid.value(), single).ok());
    ASSERT_TRUE(state->switch_project(sid.value()));
    EXPECT_TRUE(state->exclusive_carts.empty());
}

// The project being opened is read without the state lock: while its read is held up, stop-all
// and the engine pass answer, and a rename made meanwhile is what the switch then shows.
TEST_F(Session, AProjectBeingReadHoldsUpNeitherStopAllNorTheEnginePass) {
    state->buttons[0].file_path = clip("a.wav", 0.5f, 5.0);
    qb::SessionData large;
    for (int i = 0; i < 1000; ++i) {
        qb::ButtonData b;
        b.name = "Slot " + std::to_string(i);
        large.buttons.push_back(b);
    }
    const std::int64_t other = state->db.create_project("Large").value();
    ASSERT_TRUE(state->db.save_project(other, large).ok());

    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    quibex_core::database::set_project_load_hook([&](std::int64_t id) {
        if (id != other || !first.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    struct Unhook {
        ~Unhook() { quibex_core::database::set_project_load_hook(nullptr); }
    } unhook;
    qs::StateHandle handle(std::move(state));
    struct Finalized {
        qs::StateHandle& h;
        ~Finalized() { h.lock()->session_finalized = true; }
    } finalized{handle};

    auto switched = std::async(std::launch::async, [&] { return qs::switch_project(handle, other); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answered = std::async(std::launch::async, [&] {
        auto g = handle.lock();
        fire_pass_and_stop_all(*g);
        g->db.connection().prepare("UPDATE projects SET name = 'Renamed' WHERE id = ?1").bind(1, other).run();
    });
    // A bound on function only: with the read under the lock this never answers until released.
    const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    answered.get();
    EXPECT_TRUE(in_time) << "stop-all waited for the project read";
    ASSERT_TRUE(switched.get());
    auto g = handle.lock();
    EXPECT_EQ(g->project_id, other);
    EXPECT_EQ(g->project_name, "Renamed");
    ASSERT_GE(g->buttons.size(), 1000u);
    EXPECT_EQ(g->buttons[999].name, "Slot 999");
    EXPECT_EQ(g->db.get_active_project_id(), other);
}

TEST_F(Session, SwitchIsRefusedWhileRecordingAndFailsForAMissingProject) {
    state->recording_target_slot = 4;
    const auto id = state->project_id;
    EXPECT_EQ(capture_stderr_of([&] { EXPECT_FALSE(state->switch_project(id + 1)); }),
              "[quibex] Refused to switch project while a recording is active\n");
    state->recording_target_slot.reset();
    capture_stderr_of([&] { EXPECT_FALSE(state->switch_project(9999)); });
    EXPECT_EQ(state->project_id, id);
}

TEST_F(Session, AJobOfAProjectThatWasClosedCannotWriteIntoTheNewOne) {
    const auto path = clip("stem.wav", 0.1f, 0.5);
    const auto old_id = state->project_id;
    auto other = state->db.create_project("Other");
    ASSERT_TRUE(state->db.save_project(other.value(), {}).ok());
    ASSERT_TRUE(state->switch_project(other.value()));
    const auto err = capture_stderr_of([&] { EXPECT_FALSE(state->load_job_result_into_button(old_id, 5, path)); });
    EXPECT_EQ(err, "[quibex] Refused to load file into slot 5 of a project that is no longer open\n");
    EXPECT_FALSE(state->buttons[5].file_path);
    EXPECT_TRUE(state->load_job_result_into_button(other.value(), 5, path));
    EXPECT_EQ(state->buttons[5].name, "stem");
}

TEST_F(Session, FailedStemSplitJoinsABoundedHistory) {
    for (int i = 0; i < 20; ++i) state->ai_queue.history.push_back(qs::AiJob{{}, "old" + std::to_string(i), {}, 0, 2, 100, 0});
    state->ai_queue.active = qs::AiJob{{5, 6}, "Splitting (40%) 2/5", {}, 4, 1, 40, state->project_id};
    EXPECT_TRUE(state->is_slot_reserved_for_stem_split(6));
    state->fail_active_stem_split("model missing");
    EXPECT_FALSE(state->ai_queue.active);
    EXPECT_FALSE(state->is_slot_reserved_for_stem_split(6));
    ASSERT_EQ(state->ai_queue.history.size(), 20u);
    EXPECT_EQ(state->ai_queue.history.front().message, "old1");
    EXPECT_EQ(state->ai_queue.history.back().status, 3);
    EXPECT_EQ(state->ai_queue.history.back().error, "model missing");
    EXPECT_EQ(state->ai_queue.history.back().message, "Splitting (40%) 2/5");
}

TEST_F(Session, ContentHashesComeFromTheCacheOnceComputed) {
    const auto path = clip("h.wav", 0.1f, 0.1);
    int calls = 0;
    state->hash_file_contents = [&](const std::string&) {
        ++calls;
        return quibex_core::audio_backend::Result<std::string>(std::string("abc123"));
    };
    EXPECT_EQ(state->hash_for_compare(path).value(), "abc123");
    EXPECT_EQ(state->hash_for_compare(path).value(), "abc123");
    EXPECT_EQ(calls, 1);
    state->hash_file_contents = [](const std::string&) {
        return quibex_core::audio_backend::Result<std::string>::failure("No such file or directory");
    };
    const auto missing = (dir.path() / "gone.wav").string();
    auto r = state->hash_for_compare(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not hash " + missing + ": No such file or directory");
}

TEST_F(Session, TheEnginePassCollectsAFinishedOrFailedRecording) {
    const auto take = clip("take.wav", 0.2f, 0.3);
    auto make = [&](std::size_t slot, std::optional<qs::RecorderOutcome> outcome) {
        qs::RecorderHandle h;
        h.button_idx = slot;
        h.result->outcome = std::move(outcome);
        h.thread = std::thread([] {});
        state->recorder = std::move(h);
        state->recording_target_slot = slot;
    };
    state->recording_error = std::string("earlier");
    make(6, qs::RecorderOutcome::cancelled());
    state->tick_playback();
    EXPECT_FALSE(state->recorder);
    EXPECT_FALSE(state->recording_target_slot);
    EXPECT_EQ(state->recording_error, "earlier");

    make(6, qs::RecorderOutcome::failed("device lost"));
    EXPECT_NE(capture_stderr_of([&] { state->tick_playback(); }).find("[quibex-rec] Recording failed: device lost\n"),
              std::string::npos);
    EXPECT_EQ(state->recording_error, "device lost");

    make(6, std::nullopt);  // still running: kept
    state->tick_playback();
    ASSERT_TRUE(state->recorder);
    state->recorder->result->outcome = qs::RecorderOutcome::saved(take);
    const auto err = capture_stderr_of([&] { state->tick_playback(); });
    EXPECT_NE(err.find("[quibex-rec] Recording finished, loading into slot 6\n"), std::string::npos) << err;
    EXPECT_EQ(state->buttons[6].name, "take");
    EXPECT_FALSE(state->recording_target_slot);
    EXPECT_FALSE(state->has_unsaved_changes());  // saved at once
}

TEST_F(Session, AssetStatsCountExistingExclusiveAndMissingFiles) {
    const auto a = clip("a.wav", 0.1f, 0.1), b = clip("b.wav", 0.1f, 0.1), shared = clip("s.wav", 0.1f, 0.1);
    const auto gone = (dir.path() / "gone.wav").string();
    const auto mine = state->db.create_project("Mine").value();
    ASSERT_TRUE(state->db.save_project(mine, project_with({a, b, shared, gone, a})).ok());
    const auto other = state->db.create_project("Other").value();
    ASSERT_TRUE(state->db.save_project(other, project_with({shared})).ok());
    const auto stats = state->project_asset_stats(mine);
    const auto size = std::filesystem::file_size(a);
    EXPECT_EQ(stats, (qs::ProjectAssetStats{3, 3 * size, 2, 2 * size, 1}));
}

// ---- the shared handle ----------------------------------------------------------------

struct Counter {
    int value = 0;
};

TEST(StateHandle, AFailureUnderTheLockPoisonsItAndTheNextLockIsFatal) {
    qs::SharedHandle<Counter> handle(std::make_unique<Counter>());
    {
        auto g = handle.lock();
        g->value = 1;
    }
    EXPECT_FALSE(handle.is_poisoned());
    try {
        auto g = handle.lock();
        g->value = 2;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(handle.is_poisoned());

    std::string seen;
    auto previous = qs::set_fatal_handler([&](const std::string& m) {
        seen = m;
        throw std::logic_error("ended");
    });
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)handle.lock(), std::logic_error);
    const auto err = testing::internal::GetCapturedStderr();
    qs::set_fatal_handler(previous);
    EXPECT_EQ(err, "[quibex] PANIC: " + seen + "\n");
    EXPECT_FALSE(seen.empty());
}

TEST(StateHandleDeathTest, DefaultEndingAbortsWithThePanicLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qs::SharedHandle<Counter> handle(std::make_unique<Counter>());
    try {
        auto g = handle.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_DEATH((void)handle.lock(), "\\[quibex\\] PANIC: show state lock poisoned");
}

}  // namespace
}  // namespace statetest
