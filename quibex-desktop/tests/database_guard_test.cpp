// The program and its database file: one program per data folder whatever lies at the lock
// file's name, another program's database is never written into, and an edit answered as kept
// while the disk is full reaches the file once there is room.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "database_fixtures.hpp"
#include "program_runner.hpp"
#include "support/full_disk.hpp"

namespace fs = std::filesystem;

namespace {

using programtest::bridge_of;
using programtest::Program;
using quibex_json::Value;

constexpr auto kStart = std::chrono::seconds(60);
const std::string kUiLine = "[quibex] UI: http://127.0.0.1:";

class DatabaseGuard : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("quibex_guard_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(folder());
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path folder() const { return home_ / "Documents" / "Quibex"; }
    fs::path db() const { return folder() / "quibex.db"; }

    // The first column of the first row, or "<none>": read from a copy of the file with its log,
    // since a running program keeps every other process out of the file itself.
    std::string value(const std::string& sql) {
        std::string out = "<none>";
        if (!fs::exists(db())) return out;
        const dbtest::CommittedCopy copy(db());
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(copy.path().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out = t ? reinterpret_cast<const char*>(t) : "<null>";
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return out;
    }
    std::string slot_column(int slot, const std::string& column) {
        return value("SELECT " + column + " FROM buttons WHERE slot = " + std::to_string(slot) +
                     " AND project_id = (SELECT active_project_id FROM meta WHERE id = 1)");
    }

    fs::path home_;
};

struct Answer {
    bool ok = false;
    std::string error;
};

Answer call(const programtest::BridgeAddress& bridge, const std::string& command, const std::string& args) {
    auto r = testhttp::exchange(bridge.port, "POST", "/bridge/" + command, bridge.auth, args, std::chrono::seconds(60));
    if (!r) return {false, "no answer"};
    const Value v = Value::parse(r->body);
    const Value* ok = v.find("ok");
    const Value* error = v.find("error");
    return {ok && ok->is_bool() && ok->as_bool(), error && error->is_string() ? error->as_string() : r->body};
}

std::string json_text(const std::string& s) { return Value(s).dump(); }

// Whatever lies at the lock file's name, a second program on the same data folder is refused
// while the first runs, and the first goes on serving.
TEST_F(DatabaseGuard, ASecondProgramIsRefusedWhateverLiesAtTheLockFilesName) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"lock file removed", [](const fs::path& lock) { fs::remove(lock); }},
        {"a folder in its place",
         [](const fs::path& lock) {
             fs::remove(lock);
             fs::create_directories(lock / "inside");
         }},
        {"a link to nowhere in its place",
         [](const fs::path& lock) {
             fs::remove(lock);
             fs::create_symlink(lock.parent_path() / "nowhere" / "lock", lock);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(folder());
        Program first(home_, {});
        ASSERT_TRUE(first.wait_for_stderr(kUiLine, kStart)) << first.err();
        const auto bridge = bridge_of(first.err());
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":0,"fade_in_secs":2,"fade_out_secs":1})").ok);
        c.change(folder() / "quibex.lock");

        Program second(home_, {});
        EXPECT_EQ(second.wait_exit(kStart), 1) << second.err();
        EXPECT_NE(second.err().find("[quibex] Quibex is already running: the data folder " + folder().string()),
                  std::string::npos)
            << second.err();
        EXPECT_EQ(second.err().find(kUiLine), std::string::npos) << second.err();

        // The first is still the one program on the folder, and its edits are its own.
        const Answer after = call(bridge, "set_button_fades", R"({"slot":1,"fade_in_secs":3,"fade_out_secs":1})");
        EXPECT_TRUE(after.ok) << after.error;
        first.signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.err();
        EXPECT_EQ(slot_column(0, "fade_in_secs"), "2.0");
        EXPECT_EQ(slot_column(1, "fade_in_secs"), "3.0");
    }
}

// A file of another program at the database's place (its own tables, its own journal mode) is
// refused at start with the reason, and not one byte of it changes; nothing is made beside it.
// A file in WAL mode whose tables are still only in its log is as much another program's.
TEST_F(DatabaseGuard, AnotherProgramsDatabaseIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;
        const char* sql;
        const char* shown;  // a table the reason names
        bool only_in_log;   // made in WAL mode and left with its log never folded in
    };
    const Case cases[] = {
        {"a projects table of its own",
         "CREATE TABLE projects (id INTEGER PRIMARY KEY, title TEXT, budget REAL);"
         "CREATE TABLE invoices (id INTEGER PRIMARY KEY, project INTEGER, amount REAL);"
         "INSERT INTO projects (title, budget) VALUES ('Bridge', 12.5);",
         "invoices", false},
        {"a versioned file with a meta table of its own",
         "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
         "INSERT INTO notes (body) VALUES ('keep me'); PRAGMA user_version = 7;",
         "notes", false},
        {"tables that live only in its log",
         "PRAGMA journal_mode=WAL; CREATE TABLE ledger (id INTEGER PRIMARY KEY, entry TEXT);"
         "INSERT INTO ledger (entry) VALUES ('only in the log');",
         "ledger", true},
    };
    const auto folder_bytes = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename() != "quibex.lock") out[e.path().filename().string()] = dbtest::file_bytes(e.path());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(folder());
        {
            sqlite3* h = nullptr;
            ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
            // Closed without folding the log into the file: the file holds no table at all.
            if (c.only_in_log) sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            ASSERT_EQ(sqlite3_exec(h, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(h);
        }
        if (c.only_in_log) {
            ASSERT_GT(fs::file_size(db().string() + "-wal"), 0u);
        }
        const auto before = folder_bytes();

        Program p(home_, {});
        ASSERT_NE(p.wait_exit(kStart), -1) << "the program started on another program's database\n" << p.err();
        const std::string err = p.err();
        EXPECT_NE(err.find("[quibex] Failed to open database: The file " + db().string() + " is not a Quibex database"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(err.find(kUiLine), std::string::npos) << err;
        // The file and its log are as they were, and nothing is made beside them.
        const auto after = folder_bytes();
        EXPECT_EQ(after.size(), before.size());
        for (const auto& [name, bytes] : before) {
            const auto it = after.find(name);
            ASSERT_NE(it, after.end()) << name << " is gone";
            EXPECT_TRUE(it->second == bytes) << name << " was changed";
        }
        for (const auto& [name, bytes] : after) EXPECT_TRUE(before.count(name)) << "made beside it: " << name;
    }
}

// The program keeps its database file for itself while it runs: with another program reading
// the file, the start is refused and says why; once that program lets go, it starts.
TEST_F(DatabaseGuard, AStartWhileAnotherProgramHasTheFileOpenSaysSo) {
    {
        Program first(home_, {});
        ASSERT_TRUE(first.wait_for_stderr(kUiLine, kStart)) << first.err();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.err();
    }
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM projects;", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        Program refused(home_, {});
        ASSERT_NE(refused.wait_exit(kStart), -1) << "the program started beside another reading its file\n" << refused.err();
        const std::string err = refused.err();
        EXPECT_NE(err.find("Another program has the database file open: Quibex keeps quibex.db for itself while it runs."),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("Close the program that has quibex.db open and start Quibex again."), std::string::npos) << err;
        EXPECT_EQ(err.find(kUiLine), std::string::npos) << err;
    }
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    Program again(home_, {});
    ASSERT_TRUE(again.wait_for_stderr(kUiLine, kStart)) << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
}

// While the disk under the data folder is full, an edit answers that it is kept and written once
// the database takes it: the data folder, a slot, a setting. Once there is room again, each is
// in the file, after a later edit (and a kill) as after a clean quit with no edit since, and
// within seconds with no edit at all (then a kill).
TEST_F(DatabaseGuard, EditsAnsweredAsKeptAreWrittenOnceTheDiskHasRoom) {
    const std::string kept = "The change is kept and is written once";
    struct Edit {
        std::string command;
        std::string args;
        std::string sql;
        std::string expected;
    };
    const auto data_dir_edit = [&](const fs::path& dir) {
        return Edit{"set_app_data_dir", R"({"folder":)" + json_text(dir.string()) + "}",
                    "SELECT app_data_dir FROM meta WHERE id = 1", dir.string()};
    };
    const std::string slot = "project_id = (SELECT active_project_id FROM meta WHERE id = 1) AND slot = ";
    enum class After { LaterEditThenKill, CleanQuit, WaitThenKill };
    struct Round {
        const char* name;
        std::vector<Edit> edits;
        After after;
    };
    const Round rounds[] = {
        {"a later edit, then a kill",
         {data_dir_edit(home_ / "Elsewhere"),
          {"set_button_fades", R"({"slot":2,"fade_in_secs":4,"fade_out_secs":1})",
           "SELECT fade_in_secs FROM buttons WHERE " + slot + "2", "4.0"},
          {"set_audit_retention_limit", R"({"limit":1234})",
           "SELECT json_extract(settings_json, '$.audit_retention_limit') FROM global_settings", "1234"}},
         After::LaterEditThenKill},
        {"a clean quit", {data_dir_edit(home_ / "Third")}, After::CleanQuit},
        {"no edit at all, then a kill",
         {data_dir_edit(home_ / "Fourth"),
          {"set_button_fades", R"({"slot":3,"fade_in_secs":6,"fade_out_secs":1})",
           "SELECT fade_in_secs FROM buttons WHERE " + slot + "3", "6.0"},
          {"set_audit_retention_limit", R"({"limit":2345})",
           "SELECT json_extract(settings_json, '$.audit_retention_limit') FROM global_settings", "2345"}},
         After::WaitThenKill},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        // The data folder on a small file system of its own, made anew for each round.
        fs::remove_all(folder());
        test_support::FullDisk disk(home_ / "Documents", 16 << 20, "Quibex");
        if (!disk.mounted()) GTEST_SKIP() << "a full disk needs a file system of its own: " << disk.how();
        Program p(home_, {});
        ASSERT_TRUE(p.wait_for_stderr(kUiLine, kStart)) << p.err();
        const auto bridge = bridge_of(p.err());
        ASSERT_TRUE(call(bridge, "set_button_fades", R"({"slot":0,"fade_in_secs":1,"fade_out_secs":1})").ok);

        {
            const auto full = disk.full();
            for (const auto& e : round.edits) {
                const Answer a = call(bridge, e.command, e.args);
                EXPECT_FALSE(a.ok) << e.command;
                EXPECT_NE(a.error.find(kept), std::string::npos) << e.command << ": " << a.error;
            }
        }

        if (round.after == After::WaitThenKill) {
            // Nothing more is asked of the program: it writes what it kept on its own.
            const auto all_written = [&] {
                for (const auto& e : round.edits)
                    if (value(e.sql) != e.expected) return false;
                return true;
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!all_written() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.signal(SIGKILL);
            ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);
        } else if (round.after == After::LaterEditThenKill) {
            const Answer later = call(bridge, "set_button_fades", R"({"slot":5,"fade_in_secs":2,"fade_out_secs":1})");
            EXPECT_TRUE(later.ok) << later.error;
            p.signal(SIGKILL);
            ASSERT_NE(p.wait_exit(std::chrono::seconds(30)), -1);
            std::string listing;
            for (const auto& e : fs::directory_iterator(folder())) listing += e.path().filename().string() + " ";
            EXPECT_EQ(slot_column(5, "fade_in_secs"), "2.0") << listing << "\n" << p.err();
        } else {
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0) << p.err();
        }
        for (const auto& e : round.edits) EXPECT_EQ(value(e.sql), e.expected) << e.command << " " << e.args;
    }
}

}  // namespace
