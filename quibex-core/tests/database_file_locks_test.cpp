// A look at the database file made while a connection of this process has it open (a second
// open of it, a salvage of its bytes, a copy of it, an open of it as a media file) keeps that connection's locks: a record
// lock belongs to the process and the file, and closing any descriptor of the file releases
// all of them, after which another program could switch the file's journal, fold its log in
// and delete it under a connection that believes it holds the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "database_fixtures.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/regular_file.hpp"

namespace {

namespace fs = std::filesystem;
using quibex_core::database::AppDatabase;

// Whether another process, opening the file with `open_flags`, would be refused a lock of
// `lock_type` on the bytes where SQLite keeps its shared locks (a byte past the first gigabyte,
// and the 510 after it).
bool lock_refused_to_other_processes(const fs::path& file, int open_flags, short lock_type) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe in a forked child of a threaded process.
        const int fd = ::open(file.c_str(), open_flags | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        struct flock lock {};
        lock.l_type = lock_type;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000 + 2;
        lock.l_len = 510;
        if (::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
        ::_exit(lock.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 2) << "the lock could not be looked at";
    return WEXITSTATUS(status) == 1;
}

// Whether another process would be refused a write lock there: a connection in WAL mode holds a
// shared lock there for as long as it is open, and a program about to change the file's journal
// or to delete its log takes the whole range for itself first.
bool held_against_other_processes(const fs::path& file) {
    return lock_refused_to_other_processes(file, O_RDWR, F_WRLCK);
}

// Whether another process would be refused even a read of the file: the shared lock every
// reading connection takes first (on the same bytes) is refused.
bool read_refused_to_other_processes(const fs::path& file) {
    return lock_refused_to_other_processes(file, O_RDONLY, F_RDLCK);
}

// The show's file is this process's alone while it has it open: no other process may read or
// write it, and the connections of the process (the show's own, the disk writer's, a reader)
// share the log's index in memory, so no index file is made beside it that could be cut short
// under them. Closed, the file is free again.
TEST(DatabaseFileLocks, TheOpenFileIsTheProcesssAloneAndItsLogsIndexIsInMemory) {
    dbtest::TempDir dir;
    const fs::path file = dir / "quibex.db";
    const fs::path index = file.string() + "-shm";
    {
        auto opened = AppDatabase::open_with_recovery(file);
        ASSERT_TRUE(opened.ok()) << opened.error;
        AppDatabase& db = *opened.db;
        AppDatabase writer = AppDatabase::open_companion_writer(file);
        auto reader = AppDatabase::open_reader(file);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(db.create_project("Show").ok());
        ASSERT_TRUE(writer.create_project("From the writer").ok());
        // Each connection sees what the others committed.
        EXPECT_EQ(reader->project_count(), db.project_count());
        EXPECT_EQ(db.project_count(), writer.project_count());
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        EXPECT_FALSE(fs::exists(index)) << "the log's index is a file beside the database";
        EXPECT_TRUE(read_refused_to_other_processes(file));
    }
    EXPECT_FALSE(read_refused_to_other_processes(file)) << "the file stays locked once every connection is closed";
}

TEST(DatabaseFileLocks, ALookAtTheOpenFileKeepsItsConnectionsLocks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> look;
    };
    const Case cases[] = {
        // A recovery opens the file a second time while another connection (the disk writer,
        // a reader) has it open: its header is looked at first.
        {"a second open of the file",
         [](const fs::path& db) {
             auto again = AppDatabase::open_with_recovery(db);
             ASSERT_TRUE(again.ok()) << again.error;
         }},
        // A repair reads the pages of the file the show is on.
        {"a salvage of the file's bytes",
         [](const fs::path& db) { EXPECT_FALSE(AppDatabase::salvage_file(db).projects.empty()); }},
        // A clip, an import or an export that names the database file.
        {"an open of it as a media file",
         [](const fs::path& db) {
             const auto opened = quibex_core::regular_file::open(db, quibex_core::regular_file::Mode::Read);
             EXPECT_FALSE(opened);
             EXPECT_EQ(opened.error, quibex_core::regular_file::kOpenDatabase);
         }},
        {"its bytes read",
         [](const fs::path& db) {
             const auto bytes = quibex_core::database::read_database_file(db);
             ASSERT_TRUE(bytes);
             EXPECT_EQ(bytes->substr(0, 15), "SQLite format 3");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::TempDir dir;
        const fs::path file = dir / "quibex.db";
        auto opened = AppDatabase::open_with_recovery(file);
        ASSERT_TRUE(opened.ok()) << opened.error;
        AppDatabase& db = *opened.db;
        ASSERT_TRUE(db.create_project("Show").ok());
        // A read: the connection holds its shared lock from here on.
        EXPECT_GE(db.project_count(), 1);
        ASSERT_TRUE(held_against_other_processes(file));

        c.look(file);
        EXPECT_TRUE(held_against_other_processes(file)) << "the connection's lock was released";
        // The connection is still the show's: it writes and reads as before.
        ASSERT_TRUE(db.create_project("After").ok());
        EXPECT_GE(db.project_count(), 2);
    }
}

}  // namespace
