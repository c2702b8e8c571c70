// Salvage from a file damaged page by page: one damaged page costs at most the rows it held,
// a damaged header costs none, and what the log holds is kept too.

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "database_recovery_fixtures.hpp"

using namespace dbtest;
using quibex_core::button::SessionData;
using quibex_core::global_settings::GlobalSettings;

namespace {

namespace page_damage {

using quibex_core::database::SalvagedProject;

const std::set<std::string> kProjectTables = {"projects", "buttons", "gangs", "playlists", "playlist_tracks"};

// The pages of one table (every kind), from SQLite's own page statistics of the intact file.
std::set<std::int64_t> pages_of_table(const fs::path& file, const std::string& table) {
    std::set<std::int64_t> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT pageno FROM dbstat WHERE name = ?1", -1, &q, nullptr), SQLITE_OK);
    sqlite3_bind_text(q, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) out.insert(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(h);
    return out;
}

// How many rows of the project tables each page stores (a leaf its cells, an overflow page the
// row whose payload runs through it), from SQLite's own page statistics of the intact file.
std::map<std::int64_t, std::size_t> rows_per_page(const fs::path& file) {
    std::map<std::int64_t, std::size_t> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT name, pageno, pagetype, ncell FROM dbstat", -1, &q, nullptr), SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
        std::size_t n = 0;
        if (kProjectTables.count(name)) n = type == "leaf" ? static_cast<std::size_t>(sqlite3_column_int(q, 3)) : type == "overflow" ? 1 : 0;
        out[sqlite3_column_int64(q, 1)] += n;
    }
    sqlite3_finalize(q);
    sqlite3_close(h);
    return out;
}

// Rows of the originals missing from what was salvaged. Anything salvaged that differs from
// the original (a row in the wrong project, a changed value) fails the test.
std::size_t rows_lost(const std::map<std::int64_t, std::pair<std::string, SessionData>>& originals,
                      const std::vector<SalvagedProject>& salvaged) {
    std::size_t lost = 0;
    for (const auto& [id, original] : originals) {
        const auto& [name, want] = original;
        const std::string stand_in = "Recovered project " + std::to_string(id);
        auto it = std::find_if(salvaged.begin(), salvaged.end(),
                               [&](const SalvagedProject& p) { return p.name == name || p.name == stand_in; });
        if (it == salvaged.end()) {
            ADD_FAILURE() << name << " is gone";
            continue;
        }
        const SessionData& got = it->record;
        if (it->row_lost) {
            EXPECT_EQ(it->name, stand_in);
            ++lost;
        } else {
            EXPECT_EQ(got.normalization_method, want.normalization_method) << name;
            EXPECT_EQ(got.midi_mappings, want.midi_mappings) << name;
        }
        EXPECT_GE(got.buttons.size(), 100u);
        for (std::size_t slot = 0; slot < want.buttons.size(); ++slot) {
            const quibex_core::button::ButtonData empty{};
            const auto& b = slot < got.buttons.size() ? got.buttons[slot] : empty;
            if (b == want.buttons[slot]) continue;
            EXPECT_EQ(b, empty) << name << " slot " << slot;
            ++lost;
        }
        // No slot comes back that the project no longer has.
        for (std::size_t slot = want.buttons.size(); slot < got.buttons.size(); ++slot)
            EXPECT_EQ(got.buttons[slot], quibex_core::button::ButtonData{}) << name << " slot " << slot;
        for (const auto& g : want.gangs) lost += std::count(got.gangs.begin(), got.gangs.end(), g) == 0;
        EXPECT_LE(got.gangs.size(), want.gangs.size());
        for (const auto& pw : want.playlists) {
            auto pg = std::find_if(got.playlists.begin(), got.playlists.end(), [&](const auto& p) { return p.id == pw.id; });
            if (pg == got.playlists.end()) {
                lost += 1 + pw.tracks.size();
                continue;
            }
            if (pg->name == "Recovered playlist " + std::to_string(pw.id)) ++lost;
            else EXPECT_EQ(pg->name, pw.name);
            // The tracks kept are the original's, in their order.
            std::size_t at = 0;
            for (const auto& t : pg->tracks) {
                while (at < pw.tracks.size() && pw.tracks[at] != t) ++at;
                EXPECT_LT(at, pw.tracks.size()) << "track " << t << " of " << pw.name;
                ++at;
            }
            lost += pw.tracks.size() - std::min(pw.tracks.size(), pg->tracks.size());
        }
    }
    return lost;
}

// A show of 150 slots and a second project, as the program stores them, closed cleanly.
struct Show {
    TempDir dir;
    fs::path file = dir / "quibex.db";
    std::map<std::int64_t, std::pair<std::string, SessionData>> originals;
    std::string bytes;

    Show() {
        write();
        bytes = file_bytes(file);
    }

    void write() {
        AppDatabase db = open_ok(file);
        // Pages let go of keep their old bytes, as they do where SQLite is built without
        // secure deletion.
        db.connection().execute("PRAGMA secure_delete = OFF");
        for (const auto& [name, record] :
             {std::pair<std::string, SessionData>{"Show 1", sample_project(1, 200)}, {"Show 2", sample_project(2)}}) {
            auto id = db.create_project(name);
            EXPECT_TRUE(id.ok());
            EXPECT_TRUE(db.save_project(id.value(), record).ok());
            originals[id.value()] = {name, record};
        }
        // A save rewrites the slot rows, here 50 fewer: the pages it let go of are on the free
        // list, still holding rows as they were before.
        SessionData changed = sample_project(1, 150);
        for (auto& b : changed.buttons) b.name += " (saved again)";
        EXPECT_TRUE(db.save_project(1, changed).ok());
        originals[1].second = changed;
        EXPECT_TRUE(db.set_active_project_id(1).ok());
        store_settings_and_folder(db, dir.path());
    }

    GlobalSettings settings() const { return show_settings(dir / "data"); }
};

// Every page in turn, damaged two ways (its first bytes overwritten, as a bad sector or a
// stray write does, and the whole page filled with noise): what is lost is at most what that
// page stored, and nothing kept is changed or moved to another project.
TEST(DatabaseRecovery, EachDamagedPageCostsAtMostTheRowsItHolds) {
    Show show;
    const auto on_page = rows_per_page(show.file);
    ASSERT_EQ(show.bytes.size() % 4096, 0u);
    const std::size_t pages = show.bytes.size() / 4096;
    ASSERT_GE(pages, 30u);
    std::size_t total_rows = 0;
    for (const auto& [page, n] : on_page) total_rows += n;
    ASSERT_GE(total_rows, 250u);
    const std::set<std::int64_t> settings_pages = pages_of_table(show.file, "global_settings");
    ASSERT_EQ(settings_pages.size(), 1u);
    ASSERT_EQ(pages_of_table(show.file, "meta").size(), 1u);

    std::uint32_t noise = 12345;
    for (std::size_t page = 1; page <= pages; ++page) {
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE("page " + std::to_string(page) + (kind == 0 ? ", first bytes" : ", noise"));
            std::string damaged = show.bytes;
            const std::size_t at = (page - 1) * 4096;
            for (std::size_t i = 0; i < (kind == 0 ? 64u : 4096u); ++i) {
                noise = noise * 1103515245u + 12345u;
                damaged[at + i] = kind == 0 ? static_cast<char>(0xA5) : static_cast<char>(noise >> 16);
            }
            testing::internal::CaptureStderr();
            const auto salvaged = AppDatabase::salvage_bytes(std::move(damaged));
            testing::internal::GetCapturedStderr();
            const std::size_t allowed = on_page.count(static_cast<std::int64_t>(page)) ? on_page.at(static_cast<std::int64_t>(page)) : 0;
            EXPECT_LE(rows_lost(show.originals, salvaged.projects), allowed);
            // The settings survive unless their own page is the damaged one, and then the
            // notice says so. The data folder is kept twice (the meta row, and the settings'
            // copy of it): one damaged page never costs it.
            const bool settings_page = settings_pages.count(static_cast<std::int64_t>(page)) > 0;
            EXPECT_EQ(salvaged.settings, settings_page ? std::nullopt : std::optional<GlobalSettings>(show.settings()));
            EXPECT_EQ(salvaged.app_data_dir, show.dir / "data");
            EXPECT_EQ(salvaged.reset_notice(), settings_page ? kSettingsReset : "");
            if (HasFailure()) return;  // one page's report is enough to go on
        }
    }
}

// A damaged header (any of its first 2 to 100 bytes, zeroed, set or noise) loses no row; the
// open project, the settings and the data folder are still known.
TEST(DatabaseRecovery, ADamagedHeaderLosesNoRow) {
    Show show;
    std::uint32_t noise = 99;
    for (std::size_t n : {2u, 16u, 18u, 21u, 24u, 40u, 64u, 100u}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::to_string(n) + " bytes, kind " + std::to_string(kind));
            std::string damaged = show.bytes;
            for (std::size_t i = 0; i < n; ++i) {
                noise = noise * 1103515245u + 12345u;
                damaged[i] = kind == 0 ? '\0' : kind == 1 ? static_cast<char>(0xA5) : static_cast<char>(noise >> 16);
            }
            const auto salvaged = AppDatabase::salvage_bytes(std::move(damaged));
            EXPECT_EQ(rows_lost(show.originals, salvaged.projects), 0u);
            ASSERT_EQ(salvaged.projects.size(), 2u);
            EXPECT_TRUE(salvaged.projects[0].was_active);
            EXPECT_FALSE(salvaged.projects[1].was_active);
            EXPECT_EQ(salvaged.settings, show.settings());
            EXPECT_EQ(salvaged.app_data_dir, show.dir / "data");
            EXPECT_EQ(salvaged.reset_notice(), "");
        }
    }
}

// The program was stopped without closing the file, so its newest saves are still in the log;
// then the header was damaged. The file is rebuilt with what the log holds too.
TEST(DatabaseRecovery, ADamagedHeaderKeepsWhatTheLogHolds) {
    TempDir dir;
    const fs::path file = dir / "quibex.db";
    const fs::path copy = dir / "copy.db";
    {
        AppDatabase db = open_ok(file);
        ASSERT_EQ(db.create_project("Show 1").value(), 1);
        ASSERT_TRUE(db.save_project(1, sample_project(1)).ok());
        db.checkpoint();
        SessionData later = sample_project(1);
        later.buttons[7].name = "only in the log";
        ASSERT_TRUE(db.save_project(1, later).ok());
        ASSERT_GT(fs::file_size(AppDatabase::wal_path(file)), 0u);
        // The files as a stopped program leaves them (closing would fold the log in).
        fs::copy_file(file, copy);
        fs::copy_file(AppDatabase::wal_path(file), AppDatabase::wal_path(copy));
    }
    std::string bytes = file_bytes(copy);
    std::fill(bytes.begin(), bytes.begin() + 100, '\0');
    write_bytes(copy, bytes);

    Recovered r = open_recovering(copy);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.notice, m, kNotice)) << r.notice;
    EXPECT_EQ(m[2], "1");
    auto loaded = r.db.load_project(1);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->buttons[7].name, "only in the log");
    EXPECT_EQ(loaded->buttons[8], sample_project(1).buttons[8]);
    // The backup keeps the damaged file and its log as they were.
    EXPECT_TRUE(fs::exists(AppDatabase::wal_path(m[7].str())));
}

}  // namespace page_damage

}  // namespace
