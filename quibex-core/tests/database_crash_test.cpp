// A process killed in the middle of saves never leaves a damaged file or a mixed project.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "database_fixtures.hpp"

using namespace dbtest;
using quibex_core::button::SessionData;

namespace {

// The version of a saved sample project, read from one of its fields.
int version_of(const SessionData& s) {
    const std::string prefix = "Lufs-v";
    if (s.normalization_method.rfind(prefix, 0) != 0) return -1;
    return std::stoi(s.normalization_method.substr(prefix.size()));
}

// Child: saves versions first, first+1, ... of the project for ever, reporting each commit.
[[noreturn]] void save_forever(const fs::path& file, std::int64_t id, int first, int report_fd) {
    auto r = AppDatabase::open_with_recovery(file);
    if (!r.ok()) _exit(3);
    for (int v = first;; ++v) {
        if (!r.db->save_project(id, sample_project(v)).ok()) _exit(4);
        if (write(report_fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(5);
    }
}

TEST(DatabaseCrash, KilledSavesLeaveTheOldOrTheNewProject) {
    TempDir dir;
    const fs::path file = dir / "quibex.db";
    std::int64_t id = 0;
    {
        AppDatabase db = open_ok(file);
        id = db.create_project("Show").value();
        ASSERT_TRUE(db.save_project(id, sample_project(0)).ok());
    }
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> delay_us(0, 40000);
    int committed = 0;  // the newest version known to be committed
    int kills_mid_save = 0;
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            save_forever(file, id, committed + 1, fds[1]);
        }
        close(fds[1]);
        // The first commit proves the child is saving; then kill it at a random moment.
        int v = 0;
        ASSERT_EQ(read(fds[0], &v, sizeof v), static_cast<ssize_t>(sizeof v)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        int last = v;
        while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) last = v;
        close(fds[0]);

        // The file opens without a rebuild (its integrity check passed) and holds one whole
        // version: the last reported, or the one whose commit was not reported yet.
        AppDatabase db = open_ok(file);
        auto loaded = db.load_project(id);
        ASSERT_TRUE(loaded.has_value());
        const int found = version_of(*loaded);
        ASSERT_TRUE(found == last || found == last + 1) << "round " << round << ": " << found << " after " << last;
        EXPECT_TRUE(*loaded == sample_project(found)) << "round " << round << ": a mixed project";
        kills_mid_save += found == last + 1 ? 0 : 1;
        committed = found;
    }
    // Most kills land inside a save, since saving is all the child does.
    EXPECT_GT(kills_mid_save, 0);
}

}  // namespace
