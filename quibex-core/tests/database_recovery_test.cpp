// Opening damaged files: the rebuild, its backup and notice, and what is never touched.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "database_recovery_fixtures.hpp"

using namespace dbtest;
using quibex_core::button::SessionData;
using quibex_core::global_settings::GlobalSettings;

namespace {

// A file holding saved projects "Show 1", "Show 2", ..., the settings and a data folder,
// closed cleanly (the log folded into the file).
fs::path make_show_file(const TempDir& dir, int projects = 2) {
    const fs::path file = dir / "quibex.db";
    AppDatabase db = open_ok(file);
    for (int v = 1; v <= projects; ++v) {
        auto id = db.create_project("Show " + std::to_string(v));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(db.save_project(id.value(), sample_project(v)).ok());
    }
    EXPECT_TRUE(db.set_active_project_id(1).ok());
    store_settings_and_folder(db, dir.path());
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

// ---- reading the b-tree of a table straight from the file ----------------------------------

std::uint32_t be(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::size_t page_size_of(const std::string& bytes) {
    const std::uint32_t size = be(bytes, 16, 2);
    return size == 1 ? 65536 : size;
}

// The leaf pages of a table, in rowid order.
std::vector<std::uint32_t> leaf_pages(const std::string& bytes, std::uint32_t root) {
    const std::size_t size = page_size_of(bytes);
    std::vector<std::uint32_t> out;
    std::function<void(std::uint32_t)> walk = [&](std::uint32_t page) {
        const std::size_t base = (page - 1) * size, header = base + (page == 1 ? 100 : 0);
        if (bytes[header] == 0x0D) {
            out.push_back(page);
            return;
        }
        if (bytes[header] != 0x05) return;
        const std::uint32_t cells = be(bytes, header + 3, 2);
        for (std::uint32_t i = 0; i < cells; ++i) walk(be(bytes, base + be(bytes, header + 12 + 2 * i, 2), 4));
        walk(be(bytes, header + 8, 4));
    };
    walk(root);
    return out;
}

std::uint64_t varint(const std::string& b, std::size_t& at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        const auto c = static_cast<unsigned char>(b[at++]);
        if (i == 8) return (v << 8) | c;
        v = (v << 7) | (c & 0x7f);
        if (!(c & 0x80)) return v;
    }
    return v;
}

// The rowids a table leaf page holds.
std::vector<std::int64_t> rowids_on_leaf(const std::string& bytes, std::uint32_t page) {
    const std::size_t base = (page - 1) * page_size_of(bytes);
    std::vector<std::int64_t> out;
    const std::uint32_t cells = be(bytes, base + 3, 2);
    for (std::uint32_t i = 0; i < cells; ++i) {
        std::size_t at = base + be(bytes, base + 8 + 2 * i, 2);
        varint(bytes, at);  // the payload's size
        out.push_back(static_cast<std::int64_t>(varint(bytes, at)));
    }
    return out;
}

// (project, slot) of each slot row, by rowid, read by single-row lookups that need nothing of
// the file but the row's own path through the table: what any reader could still get out
// (the schema taken as written, as a truncated file needs).
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> readable_slot_rows(const fs::path& file,
                                                                                std::int64_t max_rowid) {
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT * FROM buttons WHERE rowid = ?1", -1, &q, nullptr), SQLITE_OK);
    for (std::int64_t id = 1; id <= max_rowid; ++id) {
        sqlite3_reset(q);
        sqlite3_bind_int64(q, 1, id);
        if (sqlite3_step(q) != SQLITE_ROW) continue;
        // A row whose bytes run past the end of a cut file reads with zeros there: not whole.
        bool whole = true;
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
            if (sqlite3_column_type(q, c) != SQLITE_TEXT) continue;
            const auto* t = sqlite3_column_text(q, c);
            if (std::memchr(t, 0, static_cast<std::size_t>(sqlite3_column_bytes(q, c)))) whole = false;
        }
        if (whole) out[id] = {sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1)};
    }
    sqlite3_finalize(q);
    sqlite3_close(h);
    return out;
}

// The notice's text for slots that could not be read, per project "Show <id>".
std::string unreadable_text(const std::map<std::int64_t, std::size_t>& lost) {
    std::string s;
    for (const auto& [project, n] : lost) {
        if (n == 0) continue;
        s += (s.empty() ? "" : ", ") + std::to_string(n) + " in \"Show " + std::to_string(project) + "\"";
    }
    return s;
}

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

// What SQLite cannot open as a database at all (a zeroed header, a text file, a folder) is
// moved aside whole under the backup name, and a new database takes its place, holding what
// the pages behind a damaged header still hold.
TEST(DatabaseRecovery, WhatIsNotADatabaseIsSetAsideWholeForANewFile) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const fs::path&)> make;
        std::vector<std::string> projects;
    };
    const Case cases[] = {
        {"zeroed header",
         [](const TempDir& dir, const fs::path& file) {
             make_show_file(dir);
             std::string bytes = file_bytes(file);
             std::fill(bytes.begin(), bytes.begin() + 100, '\0');
             write_bytes(file, bytes);
             write_bytes(AppDatabase::wal_path(file), "log of the unreadable file");
         },
         {"Show 1", "Show 2"}},
        {"text file",
         [](const TempDir&, const fs::path& file) {
             write_bytes(file, std::string("this is a text file, not a project database\n") + std::string(5000, 'x'));
         },
         {"Default"}},
        {"folder",
         [](const TempDir&, const fs::path& file) {
             fs::create_directories(file);
             write_bytes(file / "inside.txt", "kept");
         },
         {"Default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quibex.db";
        c.make(dir, file);
        const bool folder = fs::is_directory(file);
        const std::string before = folder ? std::string() : file_bytes(file);
        const bool had_log = fs::exists(AppDatabase::wal_path(file));

        Recovered r = open_recovering(file);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
        EXPECT_EQ(m[2], c.projects.front() == "Default" ? "0" : std::to_string(c.projects.size()));
        const fs::path backup = m[7].str();
        EXPECT_EQ(backups(dir).front(), backup);
        if (folder) {
            EXPECT_EQ(file_bytes(backup / "inside.txt"), "kept");
        } else {
            EXPECT_TRUE(file_bytes(backup) == before);
        }
        if (had_log) {
            EXPECT_EQ(file_bytes(fs::path(backup.native() + "-wal")), "log of the unreadable file");
        }
        EXPECT_EQ(scalar(r.db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(rows(r.db, "SELECT name FROM projects ORDER BY id"), c.projects);
    }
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
    // The slot table's root is gone, but every page that holds its rows is intact: read
    // page by page, no slot is lost.
    EXPECT_EQ(m[3], "");
    const fs::path backup = m[7].str();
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
    for (int v : {1, 2}) {
        auto loaded = r.db.load_project(v);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, sample_project(v));
    }
    // The show opens on the project that was open, under its new id, with its settings and
    // data folder; the media caches start afresh.
    EXPECT_EQ(r.db.get_active_project_id(), 1);
    EXPECT_EQ(m[6], "");
    EXPECT_EQ(r.db.load_global_settings(), show_settings(dir / "data"));
    EXPECT_EQ(r.db.get_app_data_dir(), dir / "data");
    EXPECT_EQ(scalar(r.db, "SELECT COUNT(*) FROM file_cache"), "0");
    EXPECT_FALSE(fs::exists(AppDatabase::wal_path(backup)));
}

// One damaged leaf page of the slot table costs the rows on that page and no others; the
// notice says how many slots of which project are gone.
TEST(DatabaseRecovery, ADamagedLeafOfTheSlotTableCostsOnlyItsOwnRows) {
    TempDir dir;
    const fs::path file = make_show_file(dir, 3);
    const std::string bytes = file_bytes(file);
    const auto leaves = leaf_pages(bytes, static_cast<std::uint32_t>(root_page(file, "buttons")));
    ASSERT_GE(leaves.size(), 6u);
    const std::uint32_t leaf = leaves[leaves.size() / 2];
    const auto before = readable_slot_rows(file, 400);
    ASSERT_EQ(before.size(), 300u);
    std::set<std::pair<std::int64_t, std::int64_t>> lost;
    std::map<std::int64_t, std::size_t> lost_per_project;
    for (std::int64_t rowid : rowids_on_leaf(bytes, leaf)) {
        lost.insert(before.at(rowid));
        ++lost_per_project[before.at(rowid).first];
    }
    ASSERT_FALSE(lost.empty());
    damage_page(file, leaf);

    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "3");
    EXPECT_EQ(m[3], unreadable_text(lost_per_project));
    EXPECT_EQ(m[4], "");
    for (int v = 1; v <= 3; ++v) {
        SCOPED_TRACE(v);
        auto loaded = r.db.load_project(v);
        ASSERT_TRUE(loaded.has_value());
        SessionData expected = sample_project(v);
        for (std::size_t slot = 0; slot < expected.buttons.size(); ++slot) {
            if (lost.count({v, static_cast<std::int64_t>(slot)})) expected.buttons[slot] = {};
        }
        EXPECT_EQ(*loaded, expected);
    }
}

// A file cut to half its length keeps every slot row that a reader can still reach.
TEST(DatabaseRecovery, TruncatedFileKeepsEveryReadableSlot) {
    TempDir dir;
    const fs::path file = make_show_file(dir, 3);
    std::string bytes = file_bytes(file);
    bytes.resize(bytes.size() / 2);
    write_bytes(file, bytes);
    // What single-row reads still find, from a copy of the cut file.
    const fs::path copy = dir / "copy.db";
    write_bytes(copy, bytes);
    const auto readable = readable_slot_rows(copy, 400);
    fs::remove(copy);
    ASSERT_GT(readable.size(), 0u);
    ASSERT_LT(readable.size(), 300u);
    std::map<std::int64_t, std::set<std::int64_t>> kept;
    std::map<std::int64_t, std::size_t> lost_per_project = {{1, 100}, {2, 100}, {3, 100}};
    for (const auto& [rowid, where] : readable) {
        kept[where.first].insert(where.second);
        --lost_per_project[where.first];
    }

    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "3");
    EXPECT_EQ(m[3], unreadable_text(lost_per_project));
    EXPECT_EQ(backups(dir), std::vector<fs::path>{fs::path(m[7].str())});
    EXPECT_EQ(scalar(r.db, "PRAGMA integrity_check"), "ok");
    for (int v = 1; v <= 3; ++v) {
        SCOPED_TRACE(v);
        auto loaded = r.db.load_project(v);
        ASSERT_TRUE(loaded.has_value());
        const SessionData sample = sample_project(v);
        for (std::size_t slot = 0; slot < 100; ++slot) {
            const bool was_kept = kept[v].count(static_cast<std::int64_t>(slot)) > 0;
            EXPECT_EQ(loaded->buttons[slot], was_kept ? sample.buttons[slot] : quibex_core::button::ButtonData{})
                << slot;
        }
    }
}

// Slot rows whose project row is lost still make a project, under a name of its own.
TEST(DatabaseRecovery, SlotsOfAnUnreadableProjectRowKeepAProject) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    damage_page(file, root_page(file, "projects"));
    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "2");
    EXPECT_EQ(m[3], "");
    // The notice says where the slots went.
    EXPECT_EQ(m[5], "\"Recovered project 1\", \"Recovered project 2\"");
    EXPECT_EQ(rows(r.db, "SELECT name, project_number FROM projects ORDER BY id"),
              (std::vector<std::string>{"Recovered project 1|1", "Recovered project 2|2"}));
    // The show opens on the project that was open, not on an empty one made for want of it.
    EXPECT_EQ(r.db.get_active_project_id(), 1);
    for (int v : {1, 2}) {
        auto loaded = r.db.load_project(v);
        ASSERT_TRUE(loaded.has_value());
        const SessionData sample = sample_project(v);
        EXPECT_EQ(loaded->buttons, sample.buttons);
        EXPECT_EQ(loaded->gangs, sample.gangs);
        EXPECT_EQ(loaded->playlists.size(), sample.playlists.size());
        EXPECT_EQ(loaded->normalization_method, "Rms");  // the project's own settings were in its row
    }
}

TEST(DatabaseRecovery, NothingReadableGivesADefaultProject) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    const std::int64_t pages = static_cast<std::int64_t>(fs::file_size(file) / 4096);
    for (std::int64_t page = 2; page <= pages; ++page) damage_page(file, page);
    Recovered r = open_recovering(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "0");
    EXPECT_EQ(rows(r.db, "SELECT name, project_number FROM projects"), std::vector<std::string>{"Default|1"});
    // Neither the settings nor the data folder could be read: both are at their defaults, and
    // the notice says so.
    EXPECT_EQ(m[6], std::string(kSettingsReset) + kFolderReset);
    EXPECT_EQ(scalar(r.db, "SELECT COUNT(*) FROM global_settings"), "0");
    EXPECT_EQ(r.db.get_app_data_dir(), std::nullopt);
}

// The rebuilt file keeps the settings and the data folder whenever their rows read; a row that
// does not read leaves its default, and the notice says which.
TEST(DatabaseRecovery, RebuildKeepsTheSettingsAndTheDataFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> damaged_tables;  // each table's (only) page is damaged
        bool schema_damaged = false;              // the schema's b-tree on page 1, behind the header
        bool setting_garbled = false;             // one value inside the settings text, in place
        bool settings_kept = true;
        std::string reset = "";
        // A table of another kind holds one row shaped like the meta row (the audit journal's
        // first entry, of another project), on a page no readable tree reaches.
        bool journal = false;
    };
    const Case cases[] = {
        {"slot table", {"buttons"}},
        {"settings page", {"global_settings"}, false, false, false, kSettingsReset},
        // The settings hold a copy of the data folder.
        {"meta page", {"meta"}},
        {"settings and meta pages", {"global_settings", "meta"}, false, false, false,
         std::string(kSettingsReset) + kFolderReset},
        {"schema", {}, true},
        {"one setting", {}, false, true, true, kSomeSettingsReset},
        {"meta page and schema, beside a one-entry journal", {"meta"}, true, false, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = make_show_file(dir);
        if (c.journal) {
            // In the form an older version wrote it: the entry's text alone.
            raw_exec(file,
                     "DROP TABLE audit_journal;"
                     "CREATE TABLE audit_journal (seq INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, entry TEXT NOT NULL);"
                     "INSERT INTO audit_journal VALUES (1, 2, '{\"kind\":\"error\",\"message\":\"x\"}')");
        }
        std::vector<std::int64_t> roots;
        for (const auto& table : c.damaged_tables) roots.push_back(root_page(file, table));
        for (std::int64_t page : roots) damage_page(file, page);
        if (c.schema_damaged) {
            std::string bytes = file_bytes(file);
            std::fill(bytes.begin() + 100, bytes.begin() + 164, static_cast<char>(0xA5));
            write_bytes(file, bytes);
        }
        if (c.setting_garbled) {
            std::string bytes = file_bytes(file);
            const std::size_t at = bytes.find("\"osc_port\":9100");
            ASSERT_NE(at, std::string::npos);
            bytes.replace(at, 15, "\"osc_port\":1e99");  // a number, but no port
            write_bytes(file, bytes);
        }
        testing::internal::CaptureStderr();
        auto opened = c.setting_garbled ? AppDatabase::recover_from_corruption(file, "integrity check failed: x")
                                        : AppDatabase::open_with_recovery(file);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened.ok()) << opened.error;
        ASSERT_TRUE(opened.recovery_notice.has_value());
        AppDatabase& db = *opened.db;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*opened.recovery_notice, m, kNotice)) << *opened.recovery_notice;
        EXPECT_EQ(m[2], "2");
        EXPECT_EQ(m[6], c.reset);
        GlobalSettings want = show_settings(dir / "data");
        if (c.setting_garbled) {
            want.osc_port = GlobalSettings{}.osc_port;  // that one field alone
            EXPECT_NE(log.find("[quibex] stored setting osc_port could not be read"), std::string::npos) << log;
        }
        if (c.settings_kept) {
            EXPECT_EQ(db.load_global_settings(), want);
        } else {
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM global_settings"), "0");
        }
        const bool folder_reset = c.reset.find(kFolderReset) != std::string::npos;
        EXPECT_EQ(db.get_app_data_dir(), folder_reset ? std::nullopt : std::optional<fs::path>(dir / "data"));
        EXPECT_EQ(db.get_active_project_id(), 1);
        EXPECT_EQ(rows(db, "SELECT name FROM projects ORDER BY id"), (std::vector<std::string>{"Show 1", "Show 2"}));
    }
}

// A project whose contents cannot be written into the new file is not there, and the notice
// does not count it: the new file runs out of room (a file-size limit stands in for a full
// disk) while the large project is written.
TEST(DatabaseRecovery, AProjectThatCannotBeWrittenIsNotCounted) {
    TempDir dir;
    const fs::path file = dir / "quibex.db";
    {
        AppDatabase db = open_ok(file);
        SessionData big = sample_project(2);
        quibex_core::audit::AuditLogEntry e = big.playback_audit_log.front();
        e.message = std::string(2000, 'm');
        big.playback_audit_log.assign(1500, e);
        for (const auto& [name, record] : {std::pair<std::string, SessionData>{"Small", sample_project(1)}, {"Big", big}}) {
            auto id = db.create_project(name);
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(db.save_project(id.value(), record).ok());
        }
    }
    ASSERT_GT(fs::file_size(file), 3u << 20);
    const fs::path notice_file = dir / "notice.txt", log_file = dir / "log.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::FILE* log = std::freopen(log_file.c_str(), "w", stderr);
        auto r = AppDatabase::recover_from_corruption(file, "integrity check failed: x");
        std::FILE* out = std::fopen(notice_file.c_str(), "w");
        std::fputs(r.ok() ? r.recovery_notice->c_str() : ("failed: " + r.error).c_str(), out);
        std::fclose(out);
        if (log) std::fflush(log);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string notice = file_bytes(notice_file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(notice, m, kNotice)) << notice;
    EXPECT_EQ(m[2], "1");
    EXPECT_EQ(m[4], "\"Big\"");
    EXPECT_NE(file_bytes(log_file).find("[quibex] Failed to restore project 'Big': "), std::string::npos);
    AppDatabase db = open_ok(file);
    EXPECT_EQ(rows(db, "SELECT name FROM projects"), std::vector<std::string>{"Small"});
    auto small = db.load_project(1);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(*small, sample_project(1));
    EXPECT_NE(file_bytes(m[7].str()).find(std::string(2000, 'm')), std::string::npos);  // the backup holds it
}

TEST(DatabaseRecovery, RebuildCarriesEveryReadableProjectWhole) {
    TempDir dir;
    const fs::path file = make_show_file(dir);
    testing::internal::CaptureStderr();
    auto r = AppDatabase::recover_from_corruption(file, "first line\nsecond line\n");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(r.recovery_notice.has_value());
    EXPECT_EQ(r.recovery_notice->rfind("Database was corrupted (structural corruption detected). 2 projects recovered.", 0),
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
