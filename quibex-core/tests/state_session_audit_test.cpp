// The audit log written through to the file with its retention, at a cost that does not grow
// with its length, and what survives the process being killed.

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
#include <optional>
#include <set>
#include <random>
#include <map>
#include <thread>

#include "quibex_core/database/audit_store.hpp"
#include "state_session_fixtures.hpp"

namespace statetest {
namespace {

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
        ASSERT_EQ(quibex_json::to_json(tail), quibex_json::to_json(open)) << i;
        // The newest of a load that asks for a few is the end of the whole log.
        const auto newest = state->db.load_project(state->project_id, 7)->playback_audit_log;
        const auto few = static_cast<std::ptrdiff_t>(std::min<std::size_t>(7, stored.size()));
        ASSERT_EQ(quibex_json::to_json(newest),
                  quibex_json::to_json(std::vector<qa::AuditLogEntry>(stored.end() - few, stored.end())))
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
    const std::string filler_json = quibex_json::to_json(filler);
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

// A lowered retention is worked off a step at a time, oldest first, whatever the count the
// writer held; with nothing else queued the writer goes on until the log is at its limit.
TEST_F(Session, ALoweredRetentionIsWorkedOffInStepsDownToTheLimit) {
    namespace store = quibex_core::database::audit_store;
    state->flush_disk_writes();
    auto& conn = state->db.connection();
    auto fill = [&](std::int64_t n) {
        conn.execute("BEGIN");
        conn.prepare("DELETE FROM audit_journal WHERE project_id = ?1").bind(1, state->project_id).run();
        conn.prepare("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
                     "INSERT INTO audit_journal (seq, project_id, entry) SELECT -1000000 + i, ?1, '{}' FROM k")
            .bind(1, state->project_id)
            .bind(2, n)
            .run();
        conn.prepare("INSERT OR REPLACE INTO audit_journal_mark (project_id, through_seq) VALUES (?1, -1000000)")
            .bind(1, state->project_id)
            .run();
        conn.execute("COMMIT");
    };
    auto rows = [&] { return std::stoll(dbtest::scalar(state->db, "SELECT count(*) FROM audit_journal WHERE project_id = " + pid())); };
    auto oldest = [&] { return std::stoll(dbtest::scalar(state->db, "SELECT min(seq) FROM audit_journal WHERE project_id = " + pid())); };

    struct Case {
        std::int64_t rows;
        std::uint64_t held;  // what the caller believes the log holds
        std::size_t keep, most;
        std::size_t gone;
        std::uint64_t held_after;
    } cases[] = {
        {3000, 3000, 100, store::kTrimStep, 1000, 2000},  // a step at most
        {1500, 1500, 100, store::kTrimStep, 1000, 500},
        {600, 600, 100, store::kTrimStep, 500, 100},      // the last step stops at the limit
        {300, 5000, 100, store::kTrimStep, 300, 100},     // counted too high: what there is, then the limit
        {3000, 3000, 100, 7, 7, 2993},                    // a smaller budget holds
        {50, 50, 100, store::kTrimStep, 0, 50},           // under the limit: nothing
    };
    for (const auto& c : cases) {
        fill(c.rows);
        std::uint64_t held = c.held;
        EXPECT_EQ(store::trim(conn, state->project_id, c.keep, held, c.most), c.gone) << c.rows << "/" << c.held;
        EXPECT_EQ(held, c.held_after) << c.rows << "/" << c.held;
        EXPECT_EQ(rows(), c.rows - static_cast<std::int64_t>(c.gone)) << c.rows;
        if (c.gone && c.gone < static_cast<std::size_t>(c.rows)) {
            EXPECT_EQ(oldest(), -1000000 + 1 + static_cast<std::int64_t>(c.gone));  // the oldest went
        }
    }

    // Through the writer: one append over 20 000 rows at a limit of 100, then nothing else.
    fill(20'000);
    state->stored_log_replaced();
    state->audit_retention_limit = 100;
    qa::AuditLogEntry e;
    e.message = "after the lowering";
    state->append_audit(e);
    state->flush_disk_writes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rows() > 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rows(), 100);
    EXPECT_EQ(state->db.load_project(state->project_id, 1)->playback_audit_log.back().message, "after the lowering");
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
    if (const char* keep = std::getenv("QUIBEX_AUDIT_KILL_KEEP")) state->audit_retention_limit = std::atoi(keep);
    qa::AuditLogEntry e;
    e.kind = qa::AuditEventKind::ClipStart;
    e.source = "osc";
    for (int i = 1; i <= 5; ++i) {
        e.message = "trigger " + std::to_string(i);
        state->append_audit(e);
    }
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

namespace {
// Opens the show in `dir` in a child that appends entries and saves an edit, kills it the given
// time after it said so, and checks that all of it is in the file.
void expect_kill_keeps_the_entries(const dbtest::TempDir& dir, std::vector<std::string> env,
                                   std::chrono::milliseconds wait) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    env.push_back("QUIBEX_AUDIT_KILL_DIR=" + dir.path().string());
    const pid_t child = spawn_child("AuditKill.DISABLED_ChildAppendsAndWaits", env, out[1], out[0]);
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
    std::this_thread::sleep_for(wait);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    ASSERT_NE(said.find("appended\n"), std::string::npos) << said;
    EXPECT_TRUE(WIFSIGNALED(status));

    auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
    ASSERT_TRUE(opened.ok());
    const auto project = opened.db->load_project(*opened.db->get_active_project_id(), 6);
    ASSERT_TRUE(project);
    const auto& log = project->playback_audit_log;
    ASSERT_EQ(log.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log[static_cast<std::size_t>(i)].message, "trigger " + std::to_string(i + 1));
    EXPECT_EQ(log.back().message, "before the kill");
    ASSERT_GE(project->buttons.size(), 3u);
    EXPECT_EQ(project->buttons[2].name, "Saved before the kill");
}

void make_show(const dbtest::TempDir& dir) {
    auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
    ASSERT_TRUE(opened.ok());
    auto id = opened.db->create_project("Show");
    ASSERT_TRUE(opened.db->set_active_project_id(id.value()).ok());
}
}  // namespace

// An entry or a save older than a second is in the database file, whatever happens to the
// process then. The writer has it on disk a few milliseconds after it was queued; the kill
// comes well after the second, leaving a loaded machine's disk its margin.
TEST(AuditKill, AnEntryOlderThanASecondSurvivesKill9) {
    dbtest::TempDir dir;
    make_show(dir);
    expect_kill_keeps_the_entries(dir, {}, std::chrono::seconds(3));
}

// A log far above a lowered retention is worked off in small steps: the entries appended
// meanwhile are in the file long before the last of the old rows has gone, and a kill loses
// no more than the step under way.
TEST(AuditKill, EntriesAppendedOverAHugeBacklogSurviveKill9) {
    dbtest::TempDir dir;
    make_show(dir);
    {
        auto opened = AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        ASSERT_TRUE(opened.ok());
        auto& conn = opened.db->connection();
        const auto project = *opened.db->get_active_project_id();
        qa::AuditLogEntry old;
        old.kind = qa::AuditEventKind::ClipStart;
        old.message = "from an older show";
        const auto d = quibex_core::database::audit_store::derive(old);
        conn.execute("BEGIN");
        conn.prepare("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 400000) "
                     "INSERT INTO audit_journal (seq, project_id, entry, kind, source, cart, search) "
                     "SELECT i, ?1, ?2, ?3, ?4, NULL, ?5 FROM k")
            .bind(1, project)
            .bind(2, quibex_json::to_json(old))
            .bind(3, d.kind)
            .bind(4, d.source)
            .bind(5, d.search)
            .run();
        conn.execute("COMMIT");
    }
    expect_kill_keeps_the_entries(dir, {"QUIBEX_AUDIT_KILL_KEEP=100"}, std::chrono::milliseconds(1000));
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

}  // namespace
}  // namespace statetest
