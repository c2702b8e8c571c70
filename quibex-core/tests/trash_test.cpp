// The user's Trash: a file is renamed into the trash of its own disk with an info file that
// names where it was, names never clash, a last-moment refusal keeps the file, and nothing but
// a file is ever moved. The home trash is a scratch one for every test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "audio_fixtures.hpp"
#include "quibex_core/trash.hpp"

namespace {

namespace fs = std::filesystem;
namespace trash = quibex_core::trash;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The info file's original path, or empty when the file is not in the expected form.
std::string info_path(const fs::path& info) {
    std::smatch m;
    const std::string text = read_text(info);
    static const std::regex form("\\[Trash Info\\]\nPath=([^\n]+)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    return std::regex_match(text, m, form) ? m[1].str() : std::string();
}

class Trash : public ::testing::Test {
protected:
    Trash() {
        if (const char* v = std::getenv("XDG_DATA_HOME")) old = v;
        ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    }
    ~Trash() override {
        if (old) ::setenv("XDG_DATA_HOME", old->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    fs::path home_trash() const { return dir.path() / "xdg" / "Trash"; }

    audio_fixtures::TempDir dir;
    std::optional<std::string> old;
};

TEST_F(Trash, AFileIsRenamedIntoTheHomeTrashWithItsInfoAndNamesNeverClash) {
    EXPECT_EQ(trash::home_trash(), home_trash());
    const fs::path a = dir.path() / "media" / "take 1 #ä.wav";
    const fs::path b = dir.path() / "other" / "take 1 #ä.wav";
    write_text(a, "first");
    write_text(b, "second");
    struct stat before {};
    ASSERT_EQ(::stat(a.c_str(), &before), 0);

    const auto first = trash::move_to_trash(a);
    ASSERT_TRUE(first) << first.error;
    EXPECT_EQ(first.moved->trashed, home_trash() / "files" / "take 1 #ä.wav");
    EXPECT_EQ(first.moved->info, home_trash() / "info" / "take 1 #ä.wav.trashinfo");
    EXPECT_FALSE(fs::exists(a));
    // Renamed, not copied: the same file on disk.
    struct stat after {};
    ASSERT_EQ(::stat(first.moved->trashed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(info_path(first.moved->info), trash::encode_path(a.string()));
    EXPECT_NE(info_path(first.moved->info).find("take%201%20%23%C3%A4.wav"), std::string::npos);
    // The trash's folders are the user's alone.
    EXPECT_EQ(fs::status(home_trash() / "files").permissions() & fs::perms::all, fs::perms::owner_all);

    // A second file of the name, and a name already taken in "files" without its info file.
    write_text(home_trash() / "files" / "take 1 #ä.3.wav", "stray");
    const auto second = trash::move_to_trash(b);
    ASSERT_TRUE(second) << second.error;
    EXPECT_EQ(second.moved->trashed, home_trash() / "files" / "take 1 #ä.2.wav");
    write_text(b, "third");
    const auto third = trash::move_to_trash(b);
    ASSERT_TRUE(third) << third.error;
    EXPECT_EQ(third.moved->trashed, home_trash() / "files" / "take 1 #ä.4.wav");
    EXPECT_EQ(read_text(home_trash() / "files" / "take 1 #ä.3.wav"), "stray");
    EXPECT_FALSE(fs::exists(home_trash() / "info" / "take 1 #ä.3.wav.trashinfo"));

    // Restoring is a rename back to the path the info file names.
    EXPECT_EQ(read_text(first.moved->trashed), "first");
    EXPECT_EQ(read_text(second.moved->trashed), "second");
    EXPECT_EQ(read_text(third.moved->trashed), "third");
}

TEST_F(Trash, ARefusalAtTheLastMomentKeepsTheFileAndLeavesNoInfo) {
    const fs::path a = dir.path() / "media" / "a.wav";
    write_text(a, "keep");
    const auto r = trash::move_to_trash(a, [] { return std::optional<std::string>("the program is still writing it"); });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "the program is still writing it");
    EXPECT_EQ(read_text(a), "keep");
    EXPECT_TRUE(fs::is_empty(home_trash() / "info"));
    EXPECT_TRUE(fs::is_empty(home_trash() / "files"));
}

// A clean-up killed between an entry's info file and the move of its file leaves an info file
// for a file still in the library. The next clean-up removes it; a whole entry, an entry for a
// file elsewhere and an entry whose move is under way are left as they are.
TEST_F(Trash, AnInfoFileLeftByAKilledCleanUpForAFileInPlaceIsRemoved) {
    const fs::path library = dir.path() / "library";
    const fs::path kept = library / "kept.wav";
    const fs::path gone = library / "gone.wav";
    const fs::path elsewhere = dir.path() / "elsewhere" / "other.wav";
    for (const auto& p : {kept, gone, elsewhere}) write_text(p, "audio");
    ASSERT_TRUE(trash::move_to_trash(gone));
    // The clean-up is killed at the last moment before it moves the file.
    for (const auto& p : {kept, elsewhere}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            trash::move_to_trash(p, []() -> std::optional<std::string> {
                ::kill(::getpid(), SIGKILL);
                return std::nullopt;
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    const fs::path infos = home_trash() / "info";
    ASSERT_TRUE(fs::exists(infos / "kept.wav.trashinfo"));
    ASSERT_TRUE(fs::exists(infos / "other.wav.trashinfo"));
    ASSERT_TRUE(fs::exists(kept));
    // A move under way holds its info file.
    write_text(library / "moving.wav", "audio");
    write_text(infos / "moving.wav.trashinfo",
               "[Trash Info]\nPath=" + trash::encode_path((library / "moving.wav").string()) +
                   "\nDeletionDate=2026-01-01T10:00:00\n");
    const int held = ::open((infos / "moving.wav.trashinfo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(trash::remove_stale_infos(library, std::chrono::seconds(0)), 1u);
    ::close(held);
    EXPECT_FALSE(fs::exists(infos / "kept.wav.trashinfo"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(infos / "gone.wav.trashinfo")) << "a whole entry stays";
    EXPECT_TRUE(fs::exists(home_trash() / "files" / "gone.wav"));
    EXPECT_TRUE(fs::exists(infos / "other.wav.trashinfo")) << "an entry for a file outside the folder stays";
    EXPECT_TRUE(fs::exists(infos / "moving.wav.trashinfo")) << "an entry whose move is under way stays";
    // Entries younger than the bound stay: another program's move may be under way.
    ::unlink((infos / "moving.wav.trashinfo").c_str());
    ASSERT_TRUE(fs::exists(kept));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        trash::move_to_trash(kept, []() -> std::optional<std::string> {
            ::kill(::getpid(), SIGKILL);
            return std::nullopt;
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(trash::remove_stale_infos(library, std::chrono::seconds(3600)), 0u);
    EXPECT_TRUE(fs::exists(infos / "kept.wav.trashinfo"));
}

TEST_F(Trash, OnlyFilesAreMovedAndALinkIsMovedNotItsTarget) {
    const fs::path folder = dir.path() / "media" / "sub.wav";
    fs::create_directories(folder);
    EXPECT_EQ(trash::move_to_trash(folder).error, "it is a folder");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(trash::move_to_trash(dir.path() / "media" / "gone.wav"));
    const fs::path target = dir.path() / "music" / "song.wav";
    write_text(target, "song");
    const fs::path link = dir.path() / "media" / "link.wav";
    fs::create_symlink(target, link);
    const auto r = trash::move_to_trash(link);
    ASSERT_TRUE(r) << r.error;
    EXPECT_TRUE(fs::is_symlink(r.moved->trashed));
    EXPECT_EQ(read_text(target), "song");
}

TEST_F(Trash, AFileOnAnotherDiskGoesToThatDisksOwnTrash) {
    // /dev/shm is a disk of its own on most systems; where it is not, there is nothing to show.
    struct stat shm {}, home {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable disk";
    const fs::path own = "/dev/shm/quibex-trash-test-" + std::to_string(::getpid());
    const fs::path file = own / "a.wav";
    write_text(file, "other disk");
    const fs::path disk_trash = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
    const bool had_trash = fs::exists(disk_trash);
    const auto r = trash::move_to_trash(file);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.moved->trashed.parent_path(), disk_trash / "files");
    EXPECT_EQ(read_text(r.moved->trashed), "other disk");
    // Relative to the disk's top, so the disk can be mounted elsewhere.
    EXPECT_EQ(info_path(r.moved->info), trash::encode_path(own.filename().string() + "/a.wav"));
    EXPECT_FALSE(fs::exists(home_trash() / "files" / "a.wav"));
    std::error_code ec;
    fs::remove(r.moved->trashed, ec);
    fs::remove(r.moved->info, ec);
    fs::remove_all(own, ec);
    if (!had_trash) {
        fs::remove(disk_trash / "files", ec);
        fs::remove(disk_trash / "info", ec);
        fs::remove(disk_trash, ec);
    }
}

}  // namespace
