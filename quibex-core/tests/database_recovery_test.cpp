// Opening damaged files: the rebuild, its backup and notice, and what is never touched.

#include <regex>

#include "database_fixtures.hpp"

using namespace dbtest;
using quibex_core::button::SessionData;

namespace {

// A file holding two saved projects, closed cleanly (the log folded into the file).
fs::path make_show_file(const TempDir& dir) {
    const fs::path file = dir / "quibex.db";
    AppDatabase db = open_ok(file);
    for (int v : {1, 2}) {
        auto id = db.create_project("Show " + std::to_string(v));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(db.save_project(id.value(), sample_project(v)).ok());
    }
    EXPECT_TRUE(db.set_active_project_id(1).ok());
    EXPECT_TRUE(db.save_global_settings({}).ok());
    return file;
}

std::int64_t root_page(const fs::path& file, const std::string& table) {
    auto r = AppDatabase::open_with_recovery(file);
    EXPECT_TRUE(r.ok());
    return std::stoll(scalar(*r.db, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
}

void damage_page(const fs::path& file, std::int64_t page) {
    std::string bytes = file_bytes(file);
    const std::size_t size = 4096, at = static_cast<std::size_t>(page - 1) * size;
    ASSERT_LT(at + size, bytes.size() + 1);
    for (std::size_t i = 0; i < 64; ++i) bytes[at + i] = static_cast<char>(0xA5);
    write_bytes(file, bytes);
}

std::vector<fs::path> backups(const TempDir& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().find(".db.bak.") != std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Recovered {
    AppDatabase db;
    std::string notice;
    std::string log;
};

Recovered open_recovering(const fs::path& file) {
    testing::internal::CaptureStderr();
    auto r = AppDatabase::open_with_recovery(file);
    std::string log = testing::internal::GetCapturedStderr();
    if (!r.ok()) throw std::runtime_error("open failed: " + r.error);
    if (!r.recovery_notice) throw std::runtime_error("no recovery notice");
    return {std::move(*r.db), *r.recovery_notice, log};
}

const std::regex kNotice(R"(Database was corrupted \((.+)\)\. (\d+) project\(s\) recovered\. Backup saved at (.+)\.)");

TEST(DatabaseRecovery, PathsOfTheLogAndTheBackup) {
    EXPECT_EQ(AppDatabase::wal_path("/d/x.db"), fs::path("/d/x.db-wal"));
    EXPECT_EQ(AppDatabase::shm_path("/d/x.db"), fs::path("/d/x.db-shm"));
    std::tm t{};
    t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 2, t.tm_hour = 14, t.tm_min = 30, t.tm_sec = 5;
    EXPECT_EQ(AppDatabase::backup_path("/d/quibex.db", t), fs::path("/d/quibex.db.bak.20250302_143005"));
    EXPECT_EQ(AppDatabase::backup_path("/d/quibex", t), fs::path("/d/quibex.db.bak.20250302_143005"));
    EXPECT_TRUE(AppDatabase::is_corruption_message("database disk image is malformed"));
    EXPECT_FALSE(AppDatabase::is_corruption_message("file is not a database"));
}

TEST(DatabaseRecovery, FilesThatAreNotDatabasesAreLeftUntouched) {
    TempDir dir;
    const fs::path text = dir / "notes.db";
    write_bytes(text, std::string("this is a text file, not a project database\n") + std::string(5000, 'x'));
    const fs::path zeroed = make_show_file(dir);
    std::string bytes = file_bytes(zeroed);
    std::fill(bytes.begin(), bytes.begin() + 100, '\0');  // the header, zeroed
    write_bytes(zeroed, bytes);
    for (const fs::path& f : {text, zeroed}) {
        const std::string before = file_bytes(f);
        auto r = AppDatabase::open_with_recovery(f);
        EXPECT_FALSE(r.ok()) << f;
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(file_bytes(f) == before) << f;
    }
    EXPECT_TRUE(backups(dir).empty());
}

TEST(DatabaseRecovery, DamagedSlotTableKeepsTheProjectsAndTheBackup) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    damage_page(file, root_page(file, "buttons"));
    const std::string damaged = file_bytes(file);

    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "2");
    const fs::path backup = m[3].str();
    EXPECT_EQ(backups(dir), std::vector<fs::path>{backup});
    // The backup is the damaged file after the read-out's best-effort schema repair: still
    // the old file, holding what was in it.
    const std::string kept = file_bytes(backup);
    EXPECT_NE(kept.find("Lufs-v2"), std::string::npos);
    EXPECT_GE(kept.size(), damaged.size());
    EXPECT_NE(r.log.find("[quibex] Database recovery: "), std::string::npos);

    // The new file: healthy, current, the projects by name with their own settings, renumbered.
    EXPECT_EQ(scalar(r.db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(r.db.user_version(), 16);
    EXPECT_EQ(rows(r.db, "SELECT name, project_number, normalization_method FROM projects ORDER BY id"),
              (std::vector<std::string>{"Show 1|1|Lufs-v1", "Show 2|2|Lufs-v2"}));
    auto loaded = r.db.load_project(1);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->gangs, sample_project(1).gangs);
    EXPECT_EQ(loaded->playlists.size(), 2u);
    // Nothing of the rest survives: no active project, no settings row, empty caches.
    EXPECT_FALSE(r.db.get_active_project_id().has_value());
    EXPECT_EQ(scalar(r.db, "SELECT COUNT(*) FROM global_settings"), "0");
    EXPECT_FALSE(fs::exists(AppDatabase::wal_path(backup)));
}

TEST(DatabaseRecovery, UnreadableProjectListGivesADefaultProject) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    damage_page(file, root_page(file, "projects"));
    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "0");
    EXPECT_EQ(rows(r.db, "SELECT name, project_number FROM projects"), std::vector<std::string>{"Default|1"});
}

TEST(DatabaseRecovery, TruncatedFileIsRebuilt) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    std::string bytes = file_bytes(file);
    bytes.resize(bytes.size() / 2);
    write_bytes(file, bytes);
    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_TRUE(fs::exists(m[3].str()));
    EXPECT_EQ(backups(dir), std::vector<fs::path>{fs::path(m[3].str())});
    EXPECT_EQ(scalar(r.db, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(r.db.project_count(), 1);
}

TEST(DatabaseRecovery, RebuildCarriesEveryReadableProjectWhole) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    testing::internal::CaptureStderr();
    auto r = AppDatabase::recover_from_corruption(file, "first line\nsecond line\n");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(r.recovery_notice.has_value());
    EXPECT_EQ(r.recovery_notice->rfind("Database was corrupted (structural corruption detected). 2 project(s) recovered.", 0),
              0u)
        << *r.recovery_notice;
    EXPECT_NE(log.find("[quibex] Database recovery: first line\nsecond line\n"), std::string::npos);
    for (int v : {1, 2}) {
        auto p = r.db->load_project(v);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, sample_project(v));
    }
    // A second rebuild in the same second keeps the first backup.
    auto again = AppDatabase::recover_from_corruption(file, "x");
    ASSERT_FALSE(again.ok());  // the first result still holds the file open
    r.db.reset();
    again = AppDatabase::recover_from_corruption(file, "x");
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(backups(dir).size(), 2u);
}

TEST(DatabaseRecovery, RebuildRefusesWhileAnotherHandleHoldsTheFile) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    AppDatabase main_handle = open_ok(file);
    const std::string before = file_bytes(file);
    auto r = AppDatabase::recover_from_corruption(file, "integrity check failed: x");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("open"), std::string::npos);
    EXPECT_TRUE(backups(dir).empty());
    EXPECT_EQ(main_handle.project_count(), 2);
    EXPECT_TRUE(file_bytes(file) == before);
}

}  // namespace
