// A start that finds its database damaged rebuilds it from what can be read; the program killed
// at any moment of that rebuild, the next start still opens the whole show and names the backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database_fixtures.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;

namespace {

using programtest::bridge_of;
using programtest::Program;
using quibex_core::database::AppDatabase;
using quibex_json::Value;

constexpr std::size_t kSlots = 300;
// The slots whose last names are only in the log beside the damaged file.
constexpr std::size_t kLateFrom = 250;

std::string slot_name(std::size_t i) { return (i >= kLateFrom ? "Late " : "Clip ") + std::to_string(i); }

// A show of 300 slots whose newest names are still in the log, with its header then damaged as
// a failing disk or a stray write leaves it: the database file and its log, as bytes.
struct DamagedShow {
    std::string file;
    std::string log;
};

const DamagedShow& damaged_show() {
    static const DamagedShow made = [] {
        dbtest::TempDir dir;
        const fs::path file = dir / "quibex.db";
        auto opened = AppDatabase::open_with_recovery(file);
        EXPECT_TRUE(opened.ok()) << opened.error;
        AppDatabase db = std::move(*opened.db);
        const auto id = db.create_project("Show").value();
        quibex_core::button::SessionData show;
        for (std::size_t i = 0; i < kSlots; ++i) {
            quibex_core::button::ButtonData b;
            b.name = "Clip " + std::to_string(i);
            b.file_path = "/media/show/clip" + std::to_string(i) + ".wav";
            show.buttons.push_back(b);
        }
        EXPECT_TRUE(db.save_project(id, show).ok());
        EXPECT_TRUE(db.set_active_project_id(id).ok());
        db.checkpoint();
        for (std::size_t i = kLateFrom; i < kSlots; ++i) show.buttons[i].name = slot_name(i);
        EXPECT_TRUE(db.save_project(id, show).ok());
        // Taken while the connection is open: the last save is in the log only.
        DamagedShow out{dbtest::file_bytes(file), dbtest::file_bytes(AppDatabase::wal_path(file))};
        EXPECT_GT(out.log.size(), 0u);
        out.file.replace(0, 100, std::string(100, '\0'));
        return out;
    }();
    return made;
}

class RebuildCutShort : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        home_ = fs::temp_directory_path() / ("quibex_rebuild_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(home_);
        fs::create_directories(folder());
        const auto& show = damaged_show();
        dbtest::write_bytes(db(), show.file);
        dbtest::write_bytes(AppDatabase::wal_path(db()), show.log);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path folder() const { return home_ / "Documents" / "Quibex"; }
    fs::path db() const { return folder() / "quibex.db"; }
    // The backups beside the database (their logs aside).
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("quibex.db.bak.") && !n.ends_with("-wal") && !n.ends_with("-shm")) out.push_back(e.path());
        }
        return out;
    }

    // The open project's slots that the database holds with their newest name and their file.
    std::size_t whole_slots() const {
        std::size_t whole = 0;
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h,
                                   "SELECT slot, name, file_path FROM buttons WHERE project_id = "
                                   "(SELECT active_project_id FROM meta WHERE id = 1)",
                                   -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto slot = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
                    const auto* name = sqlite3_column_text(st, 1);
                    const auto* path = sqlite3_column_text(st, 2);
                    if (slot < kSlots && name && path && reinterpret_cast<const char*>(name) == slot_name(slot) &&
                        reinterpret_cast<const char*>(path) == "/media/show/clip" + std::to_string(slot) + ".wav")
                        ++whole;
                }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return whole;
    }

    fs::path home_;
};

// The program is killed at one step of the rebuild (named by the test build's hook, or, for
// "backup-appears", as soon as the backup's name is there, whatever the program does then).
// The next start opens every slot with its newest name, and its notice names a backup that
// holds the damaged file as it was.
TEST_P(RebuildCutShort, TheNextStartHasTheWholeShow) {
    const std::string step = GetParam();
    {
        const bool by_hook = step != "backup-appears";
        Program cut(home_, by_hook ? std::vector<std::string>{"QUIBEX_TEST_STOP_AT=" + step} : std::vector<std::string>{});
        if (by_hook) {
            EXPECT_EQ(cut.wait_exit(std::chrono::seconds(120)), 128 + SIGKILL) << "never reached " << step << "\n"
                                                                                << cut.err();
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (backups().empty() && std::chrono::steady_clock::now() < until && cut.wait_exit(std::chrono::seconds(0)) == -1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cut.signal(SIGKILL);
            ASSERT_NE(cut.wait_exit(std::chrono::seconds(30)), -1);
            ASSERT_FALSE(backups().empty()) << cut.err();
        }
    }

    Program next(home_, {});
    ASSERT_TRUE(next.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(120))) << next.err();
    const auto bridge = bridge_of(next.err());
    for (const char* leftover : {"quibex.db.rebuilding", "quibex.db.recovering"})
        EXPECT_FALSE(fs::exists(folder() / leftover)) << leftover;
    // Killed after its last step, the rebuild is done and said nothing; the backup is there.
    if (step == "note-removed") {
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_TRUE(dbtest::file_bytes(backups()[0]) == damaged_show().file);
        next.signal(SIGTERM);
        EXPECT_EQ(next.wait_exit(std::chrono::seconds(60)), 0) << next.err();
        EXPECT_EQ(whole_slots(), kSlots) << next.err();
        return;
    }
    // The first call of a program that has just rebuilt its show: a loaded machine may take
    // more than a few seconds to answer it.
    auto info = testhttp::exchange(bridge.port, "POST", "/bridge/app_info", bridge.auth, "{}", std::chrono::seconds(60));
    ASSERT_TRUE(info) << next.err();
    const Value body = Value::parse(info->body);
    const Value* notice = body.find("result")->find("initial")->find("notice_message");
    ASSERT_TRUE(notice && notice->is_string()) << info->body;
    const std::string marker = "Backup saved at ";
    const std::size_t at = notice->as_string().find(marker);
    ASSERT_NE(at, std::string::npos) << notice->as_string();
    const std::string told = notice->as_string().substr(at + marker.size());
    bool named = false;
    for (const auto& b : backups())
        if (told.starts_with(b.string())) {
            named = true;
            EXPECT_TRUE(dbtest::file_bytes(b) == damaged_show().file) << "the backup is not the damaged file";
            EXPECT_TRUE(dbtest::file_bytes(AppDatabase::wal_path(b)) == damaged_show().log) << "the backup lost its log";
        }
    EXPECT_TRUE(named) << notice->as_string();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(std::chrono::seconds(60)), 0) << next.err();
    EXPECT_EQ(whole_slots(), kSlots) << next.err();
}

INSTANTIATE_TEST_SUITE_P(Steps, RebuildCutShort,
                         ::testing::Values("backup-appears", "backup-made", "note-written", "rebuilt-opened",
                                           "project-restored", "rebuilt-written", "rebuilt-closed",
                                           "side-files-removed", "renamed", "note-removed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
