// The database file is the show: when it is removed or replaced while the show runs, every
// edit answered ok is in a file, the file found at the path is never written into, and the
// page is told where the show is.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/settled_copies.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/database/sqlite.hpp"
#include "state_session_fixtures.hpp"
#include "support/full_disk.hpp"

namespace {

using namespace statetest;
namespace fs = std::filesystem;
namespace sqlite = quibex_core::database::sqlite;

// The slot names of the file's active project, read on a connection of the test's own.
std::map<int, std::string> stored_names(const fs::path& file) {
    std::map<int, std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const char* sql =
            "SELECT slot, name FROM buttons WHERE project_id = (SELECT active_project_id FROM meta WHERE id = 1)";
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out[sqlite3_column_int(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

std::vector<fs::path> recovered_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("quibex-recovered-") && name.ends_with(".db")) out.push_back(e.path());
    }
    return out;
}

class ShowFile : public Session {
protected:
    // One edit (a slot's name) and its answer, as a command waits for it: once the save that
    // carries it is in a file, or has failed.
    qs::SaveTicket::Outcome rename_slot(std::size_t slot, const std::string& name) {
        state->buttons[slot].name = name;
        state->save_session();
        auto ticket = qs::take_save_ticket();
        EXPECT_TRUE(ticket);
        if (!ticket) return {};
        return ticket->wait_for(std::chrono::seconds(60));
    }
    void expect_committed(std::size_t slot, const std::string& name) {
        const auto answer = rename_slot(slot, name);
        EXPECT_EQ(answer.state, qs::SaveTicket::State::Committed) << name << ": " << answer.failure;
    }
    // What the page is told, once the engine pass has taken it in.
    std::string page_notices() {
        state->tick_playback();
        std::string all;
        for (const auto& n : state->start_notices) all += n + "\n";
        return all;
    }
    void quit() {
        state->finalize_session("test");
        state.reset();
    }

    // Edits before and after the file goes; every one answered is at the path after quitting,
    // and at the next start.
    void removed_and_written_back(const std::function<void()>& remove) {
        expect_committed(0, "before");
        remove();
        expect_committed(1, "after");
        const std::string told = page_notices();
        EXPECT_NE(told.find("was removed while Quibex was running"), std::string::npos) << told;
        EXPECT_NE(told.find("written back"), std::string::npos) << told;
        ASSERT_TRUE(state->db_recovery_notice);
        EXPECT_NE(state->db_recovery_notice->find(db_path().string()), std::string::npos) << *state->db_recovery_notice;
        expect_committed(2, "later");
        quit();

        ASSERT_TRUE(fs::exists(db_path()));
        EXPECT_TRUE(recovered_files(dir.path()).empty());
        auto names = stored_names(db_path());
        EXPECT_EQ(names.size(), 100u);
        EXPECT_EQ(names[0], "before");
        EXPECT_EQ(names[1], "after");
        EXPECT_EQ(names[2], "later");
        start_with(open_db());
        EXPECT_EQ(state->buttons[0].name, "before");
        EXPECT_EQ(state->buttons[1].name, "after");
        EXPECT_EQ(state->buttons[2].name, "later");
    }
};

TEST_F(ShowFile, ARemovedFileIsWrittenBackWhole) {
    removed_and_written_back([&] { fs::remove(db_path()); });
}

TEST_F(ShowFile, ARemovedFileWithItsLogAndIndexIsWrittenBackWhole) {
    removed_and_written_back([&] {
        for (const char* side : {"", "-wal", "-shm"}) fs::remove(db_path().string() + side);
    });
}

TEST_F(ShowFile, ARemovedFolderIsMadeAgainWithTheFileInIt) {
    removed_and_written_back([&] { fs::remove_all(dir.path()); });
}

TEST_F(ShowFile, AReplacedFileIsNeverWrittenIntoAndTheShowIsSavedBesideIt) {
    expect_committed(0, "first");
    const fs::path older = dir.path() / "older.db";
    dbtest::backup_copy(db_path(), older);
    expect_committed(1, "second");
    // An older copy is renamed over the show's file.
    fs::rename(older, db_path());
    const std::string foreign = dbtest::file_bytes(db_path());

    expect_committed(2, "third");
    const std::string told = page_notices();
    const auto recovered = recovered_files(dir.path());
    ASSERT_EQ(recovered.size(), 1u) << told;
    EXPECT_NE(told.find("was replaced by another file"), std::string::npos) << told;
    EXPECT_NE(told.find(recovered[0].string()), std::string::npos) << "the page names the file: " << told;
    expect_committed(3, "fourth");
    const std::string at_quit = capture_stderr_of([&] { quit(); });
    EXPECT_NE(at_quit.find(recovered[0].string()), std::string::npos) << "the quit says where the show is: " << at_quit;

    // The file at the path is as it was put there, and no log of the show lies beside it.
    EXPECT_EQ(dbtest::file_bytes(db_path()), foreign);
    const fs::path log = db_path().string() + "-wal";
    EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0);
    EXPECT_EQ(stored_names(db_path())[1], "") << "the older copy holds the older show";
    // Every edit answered is in the copy beside it.
    auto names = stored_names(recovered[0]);
    EXPECT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0], "first");
    EXPECT_EQ(names[1], "second");
    EXPECT_EQ(names[2], "third");
    EXPECT_EQ(names[3], "fourth");
}

// The whole data folder renamed while the show runs, and a fresh folder made at its old path
// with a database of its own (as a second program starting there would): the show goes on in
// its own file where its folder is now, says so, and writes nothing into the fresh folder.
TEST_F(ShowFile, AFolderMovedAwayIsFollowedAndTheFolderAtItsOldPathIsNeverWritten) {
    const fs::path moved = dir.path().string() + "-moved";
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{moved};
    state->data_dir = dir.path();
    expect_committed(0, "before");
    fs::rename(dir.path(), moved);
    fs::create_directories(dir.path());
    {
        auto fresh = quibex_core::database::AppDatabase::open_with_recovery(db_path());
        ASSERT_TRUE(fresh.ok()) << fresh.error;
    }
    const std::string fresh_bytes = dbtest::file_bytes(db_path());
    expect_committed(1, "after");
    const std::string told = page_notices();
    EXPECT_NE(told.find("was moved or renamed while Quibex was running"), std::string::npos) << told;
    EXPECT_NE(told.find(moved.string()), std::string::npos) << told;
    expect_committed(2, "later");
    EXPECT_EQ(state->data_dir, moved);
    quit();

    std::vector<std::string> at_old_path;
    for (const auto& e : fs::directory_iterator(dir.path())) at_old_path.push_back(e.path().filename().string());
    std::sort(at_old_path.begin(), at_old_path.end());
    EXPECT_EQ(at_old_path, (std::vector<std::string>{"quibex.db"})) << "the fresh folder was written into";
    EXPECT_EQ(dbtest::file_bytes(db_path()), fresh_bytes);
    auto names = stored_names(moved / "quibex.db");
    EXPECT_EQ(names[0], "before");
    EXPECT_EQ(names[1], "after");
    EXPECT_EQ(names[2], "later");
    EXPECT_TRUE(recovered_files(moved).empty());
}

// A show saved beside the database is offered at every start, however often the database was
// written since, until it is used or dismissed; a backup only while it is newer than the
// database. A later file under a settled copy's name is offered again.
TEST(NewerCopies, ASavedCopyIsOfferedAtEveryStartUntilUsedOrDismissed) {
    dbtest::TempDir dir;
    const fs::path db = dir.path() / "quibex.db";
    const fs::path saved = dir.path() / "quibex-recovered-20260101-101010.db";
    const fs::path backup = dir.path() / "quibex.db.bak.20260101_101010";
    for (const auto& p : {saved, backup, db}) std::ofstream(p) << "SQLite format 3";
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(saved, an_hour_ago);
    fs::last_write_time(backup, an_hour_ago);
    auto offered = [&] {
        std::vector<fs::path> out;
        for (const auto& c : quibex_core::database::newer_copies(db)) out.push_back(c.path);
        return out;
    };
    EXPECT_EQ(offered(), (std::vector<fs::path>{saved}));
    EXPECT_EQ(offered(), (std::vector<fs::path>{saved})) << "offered again at the next start";
    EXPECT_FALSE(quibex_core::database::settle_copy(db, saved));
    EXPECT_TRUE(offered().empty());
    EXPECT_TRUE(fs::exists(saved)) << "the file stays where it is";
    fs::remove(saved);
    std::ofstream(saved) << "SQLite format 3";
    EXPECT_EQ(offered(), (std::vector<fs::path>{saved}));
}

// The database file cut to half its size under the running show: the page says it was cut
// short, not that another file was copied over it.
TEST_F(ShowFile, AFileCutShortIsCalledCutShort) {
    expect_committed(0, "first");
    state->db.checkpoint();
    expect_committed(1, "second");
    state->db.checkpoint();
    expect_committed(2, "third");
    // An edit is answered once it is committed; the writer then notes what the file looks like.
    // The file is cut after that note, as an outside cut lands between two batches.
    state->flush_disk_writes();
    const auto size = fs::file_size(db_path());
    ASSERT_GT(size, 4096u);
    fs::resize_file(db_path(), size / 2);
    rename_slot(3, "fourth");
    const std::string told = page_notices();
    EXPECT_NE(told.find("was cut short while Quibex was running"), std::string::npos) << told;
    EXPECT_EQ(told.find("overwritten"), std::string::npos) << told;
}

TEST_F(ShowFile, WhileNoCopyCanBeMadeEditsAnswerTheErrorAndAreWrittenOnceOneCan) {
    expect_committed(0, "kept");
    // The folder is gone and a plain file has its name: nothing can be written there.
    fs::remove_all(dir.path());
    { std::ofstream(dir.path()) << "in the way"; }
    const auto refused = rename_slot(1, "refused");
    EXPECT_EQ(refused.state, qs::SaveTicket::State::Failed);
    EXPECT_NE(refused.failure.find("could not be written back"), std::string::npos) << refused.failure;
    state->tick_playback();
    ASSERT_TRUE(state->pending_save_notice);
    EXPECT_NE(state->pending_save_notice->find(db_path().string()), std::string::npos) << *state->pending_save_notice;

    fs::remove(dir.path());
    fs::create_directories(dir.path());
    expect_committed(2, "written");
    quit();
    auto names = stored_names(db_path());
    EXPECT_EQ(names[0], "kept");
    EXPECT_EQ(names[1], "refused") << "the refused edit is written with the next one";
    EXPECT_EQ(names[2], "written");
}

// Edits refused while the disk is full are kept, and the disk writer writes them on its own once
// there is room again: no later edit is needed for them to reach the file.
TEST_F(ShowFile, EditsRefusedOnAFullDiskReachTheFileOnceThereIsRoomWithoutAnotherEdit) {
    test_support::FullDisk disk(dir.path(), 8 << 20);
    SCOPED_TRACE(disk.how());
    const fs::path file = disk.folder() / "quibex.db";
    quit();
    {
        auto opened = AppDatabase::open_with_recovery(file);
        ASSERT_TRUE(opened.ok()) << opened.error;
        store_project(*opened.db, project_with({}));
        start_with(std::move(*opened.db));
    }
    expect_committed(0, "before");
    {
        const auto full = disk.full();
        const auto refused = rename_slot(1, "kept while full");
        EXPECT_EQ(refused.state, qs::SaveTicket::State::Failed) << "the save went through a full disk";
    }
    // Room again, and nothing more is asked of the show.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored_names(file)[1] != "kept while full" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto names = stored_names(file);
    EXPECT_EQ(names.at(0), "before");
    EXPECT_EQ(names.at(1), "kept while full");
    quit();
}

// A write of the state's connection that meets the old file's lock while the show moves gives
// up at once: the lock is held until the state has left the file, so the wait (here long
// enough to run past the test's time limit) would only hold up the show.
TEST(ShowFileLock, AWriteThatMeetsTheMovingShowsLockGivesUpAtOnce) {
    dbtest::TempDir dir;
    const std::string file = (dir.path() / "lock.db").string();
    auto holder = sqlite::Connection::open(file, sqlite::default_open_flags(), 5000);
    holder.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
    auto writer = sqlite::Connection::open(file, sqlite::default_open_flags(), 24 * 3600 * 1000);
    auto moving = std::make_shared<std::atomic<bool>>(true);
    writer.give_up_waiting_while(moving);
    holder.execute("BEGIN IMMEDIATE");
    try {
        writer.execute("INSERT INTO t VALUES (1)");
        ADD_FAILURE() << "the write went through a held lock";
    } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.primary_code(), SQLITE_BUSY) << e.what();
    }
    holder.execute("COMMIT");
    moving->store(false);
    writer.execute("INSERT INTO t VALUES (2)");
}

// A reader opened on the path after another file took it closes without folding the show's
// log (still lying beside it) into that file.
TEST(ShowFileReader, AReaderOfAReplacedFileNeverWritesIntoIt) {
    dbtest::TempDir dir;
    const fs::path file = dir.path() / "show.db";
    auto opened = AppDatabase::open_with_recovery(file);
    ASSERT_TRUE(opened.ok()) << opened.error;
    AppDatabase show = std::move(*opened.db);
    const fs::path other = dir.path() / "other.db";
    dbtest::backup_copy(file, other);
    // The show's changes are in its log, not yet in its file.
    ASSERT_TRUE(show.create_project("Only in the log").ok());
    fs::rename(other, file);
    const std::string before = dbtest::file_bytes(file);
    {
        auto reader = AppDatabase::open_reader(file);
        ASSERT_TRUE(reader);
        (void)reader->list_projects();
    }
    EXPECT_EQ(dbtest::file_bytes(file), before);
}

}  // namespace
