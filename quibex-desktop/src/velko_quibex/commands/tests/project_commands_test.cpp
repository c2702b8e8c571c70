// The projects dialog's commands through the registry: create and rename with their name rule
// and refusals, and the text a damaged database gives, which points to the repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>

#include <sqlite3.h>

#include "command_fixture.hpp"
#include "quibex_core/database/show_file.hpp"
#include "velko_quibex/commands/database_repair_commands.hpp"
#include "velko_quibex/commands/project_commands.hpp"

namespace commandtest {
namespace {

namespace fs = std::filesystem;

class ProjectCommands : public CommandFixture {
protected:
    void SetUp() override { launch(project_with({}), "Show"); }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : cmd::list_projects(handle)) out.push_back(p.name);
        return out;
    }
    std::string open_name() { return ok("get_session_info").find("project_name")->as_string(); }
    // The repairs' backups of the database file beside it, oldest first.
    std::vector<fs::path> backups() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(db_path().parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(db_path().filename().string() + ".bak") && !name.ends_with("-wal") &&
                !name.ends_with("-shm") && !name.ends_with("-journal"))
                out.push_back(e.path());
        }
        std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
            return std::pair(fs::last_write_time(a), a.string()) < std::pair(fs::last_write_time(b), b.string());
        });
        return out;
    }
    std::int64_t open_id() { return lock()->project_id; }
    // Runs `command` (a repair or a recovery) with its first read of the old file held up, and
    // meanwhile makes a trigger, two engine passes, stop-all and then `meanwhile` under the
    // lock. Gives the command's outcome, whether all that got the lock while the read was held,
    // and how many times the command read the old file.
    template <class Command>
    auto with_the_read_held(Command command, const std::function<void(qs::AppState&)>& meanwhile) {
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<int> reads{0};
        cmd::set_repair_rebuild_hook([&] {
            if (reads++ != 0) return;
            entered.set_value();
            released.wait();
        });
        struct Unhook {
            ~Unhook() { cmd::set_repair_rebuild_hook(nullptr); }
        } unhook;
        auto running = std::async(std::launch::async, command);
        bool in_time = false;
        if (entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
            auto answered = std::async(std::launch::async, [&] {
                auto g = handle.lock();
                g->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
                g->tick_playback();
                g->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
                g->tick_playback();
                meanwhile(*g);
            });
            // A bound on function only: under the lock this never answers until released.
            in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            release.set_value();
            answered.get();
        } else {
            ADD_FAILURE() << "the command never read the old file";
            release.set_value();
        }
        struct Held {
            decltype(running.get()) outcome;
            bool in_time;
            int reads;
        };
        auto out = running.get();
        return Held{std::move(out), in_time, reads.load()};
    }
    // Makes every write of `what` to the projects table fail the way a damaged file does.
    void damage_on(const char* what) {
        lock()->db.connection().execute(std::string("CREATE TEMP TRIGGER damaged_") + what + " BEFORE " + what +
                                     " ON projects BEGIN SELECT RAISE(ABORT, 'database disk image is malformed'); END;");
    }
};

TEST(ProjectNameTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Show", "Show"},
        {"  Show \t", "Show"},
        {"\xC2\xA0Show\xE3\x80\x80", "Show"},       // no-break space, ideographic space
        {"\xE2\x80\xA8 Late Show \xE2\x80\x89", "Late Show"},
        {" \xC2\xA0\t\n", ""},
        {"\xC2\xA9 2026", "\xC2\xA9 2026"},        // a non-space sharing the lead byte stays
    };
    for (const auto& c : cases) EXPECT_EQ(cmd::trim_project_name(c.in), c.out) << c.in;
}

TEST_F(ProjectCommands, CreateTrimsOpensAndRefusesBlankOrTakenNames) {
    EXPECT_EQ(err("create_project", R"({"name":"   "})"), "Project name cannot be empty");
    EXPECT_EQ(err("create_project", "{\"name\":\"\xC2\xA0\"}"), "Project name cannot be empty");
    EXPECT_EQ(names(), (std::vector<std::string>{"Show"}));

    const Value info = ok("create_project", R"({"name":"  Late Show  "})");
    EXPECT_EQ(info.find("project_name")->as_string(), "Late Show");
    EXPECT_EQ(open_name(), "Late Show");
    EXPECT_EQ(names(), (std::vector<std::string>{"Show", "Late Show"}));
    const auto listed = cmd::list_projects(handle);
    EXPECT_EQ(listed[1].project_ref, "PRJ:002");

    // A name another project has is refused in the program's own words, never the database's.
    const std::string taken = err("create_project", R"({"name":" Show "})");
    EXPECT_EQ(taken, "A project named \u201cShow\u201d already exists. Choose another name.");
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(open_name(), "Late Show");
}

TEST_F(ProjectCommands, CreateWhileRecordingKeepsTheOpenProject) {
    const auto before = open_id();
    lock()->recording_target_slot = 0;
    const Value info = ok("create_project", R"({"name":"Later"})");
    lock()->recording_target_slot.reset();
    EXPECT_EQ(info.find("project_name")->as_string(), "Show");
    EXPECT_EQ(open_id(), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"Show", "Later"}));
}

TEST_F(ProjectCommands, RenameChangesTheNameOnlyAndFollowsTheOpenProject) {
    const auto show = open_id();
    std::int64_t other = 0;
    {
        auto g = lock();
        other = g->db.create_project("Other").value();
    }
    const Value info = ok("rename_project", R"({"project_id":)" + std::to_string(show) + R"(,"name":" Matinee "})");
    EXPECT_EQ(info.find("project_name")->as_string(), "Matinee");
    EXPECT_EQ(lock()->project_name, "Matinee");
    EXPECT_EQ(names(), (std::vector<std::string>{"Matinee", "Other"}));

    // Another project's rename leaves the open project's name alone.
    ok("rename_project", R"({"project_id":)" + std::to_string(other) + R"(,"name":"Second"})");
    EXPECT_EQ(open_name(), "Matinee");

    EXPECT_EQ(err("rename_project", R"({"project_id":)" + std::to_string(other) + R"(,"name":"  "})"),
              "Project name cannot be empty");
    EXPECT_EQ(err("rename_project", R"({"project_id":)" + std::to_string(other) + R"(,"name":"Matinee"})"),
              "A project named \u201cMatinee\u201d already exists. Choose another name.");
    EXPECT_EQ(names(), (std::vector<std::string>{"Matinee", "Second"}));
    // A project that is gone: nothing changes, no message.
    ok("rename_project", R"({"project_id":9999,"name":"Ghost"})");
    EXPECT_EQ(names(), (std::vector<std::string>{"Matinee", "Second"}));
}

// Every refusal of the database to store a project reads as the program's own text: none of
// SQLite's words (constraint, UNIQUE, disk image, errno texts) reaches the page.
TEST(ProjectStoreRefusal, SaysWhatWentWrongInTheProgramsWords) {
    struct Case {
        int code;
        int sys;
        const char* says;
    };
    const Case cases[] = {
        {SQLITE_CONSTRAINT_UNIQUE, 0, "A project named \u201cShow\u201d already exists. Choose another name."},
        {SQLITE_CONSTRAINT_PRIMARYKEY, 0, "A project named \u201cShow\u201d already exists. Choose another name."},
        {SQLITE_CONSTRAINT_CHECK, 0, "The project could not be saved in the project file."},
        {SQLITE_CORRUPT, 0, cmd::kCorruptDatabaseText},
        {SQLITE_NOTADB, 0, cmd::kCorruptDatabaseText},
        {SQLITE_FULL, 0, "The disk is full: the project was not saved. Free some space and try again."},
        {SQLITE_IOERR_WRITE, ENOSPC, "The disk is full: the project was not saved. Free some space and try again."},
        {SQLITE_READONLY, 0, "The project file cannot be written: the project was not saved."},
        {SQLITE_BUSY, 0, "The project file is busy: the project was not saved. Try again."},
        {SQLITE_IOERR_READ, EIO, "The project could not be saved in the project file."},
        {SQLITE_ERROR, 0, "The project could not be saved in the project file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string text = cmd::project_store_refusal(c.code, c.sys, "Show", sqlite3_errstr(c.code));
        EXPECT_EQ(text, c.says);
        EXPECT_EQ(text.find(sqlite3_errstr(c.code)), std::string::npos) << text;
    }
    EXPECT_EQ(cmd::project_store_refusal(SQLITE_CONSTRAINT_TRIGGER, 0, "Show", "database disk image is malformed"),
              cmd::kCorruptDatabaseText);
}

// A damaged database is never answered with advice to delete it: the repair is the way out.
TEST_F(ProjectCommands, DamagedDatabasePointsToTheRepair) {
    std::int64_t other = 0;
    {
        auto g = lock();
        other = g->db.create_project("Other").value();
    }
    damage_on("DELETE");
    const std::string deleted =
        err("delete_project", R"({"project_id":)" + std::to_string(other) + R"(,"renumber":true,"delete_media":false})");
    damage_on("UPDATE");
    const std::string renamed = err("rename_project", R"({"project_id":)" + std::to_string(other) + R"(,"name":"X"})");
    for (const auto& text : {deleted, renamed}) {
        EXPECT_EQ(text, cmd::kCorruptDatabaseText);
        EXPECT_NE(text.find("Repair Database"), std::string::npos);
        EXPECT_EQ(text.find("delete"), std::string::npos) << text;
        EXPECT_EQ(text.find("quibex.db"), std::string::npos) << text;
    }
}

// The repair rebuilds the file with fresh ids; the open project keeps its unsaved edits and
// is never written under the id it had in the old file (which belongs to another project, or
// none, in the new one).
TEST_F(ProjectCommands, RepairRebuildsWithFreshIdsAndKeepsTheOpenProjectsUnsavedEdits) {
    {
        auto g = lock();
        const auto gone = g->db.create_project("Gone").value();
        const auto two = g->db.create_project("Two").value();
        ASSERT_TRUE(g->switch_project(two));
        (void)g->db.connection().prepare("DELETE FROM projects WHERE id = ?1").bind(1, gone).step();
        g->buttons.at(0).name = "Unsaved edit";  // not saved
    }
    const Value r = ok("repair_database");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.find("restored")->dump(), R"(["Show","Two"])");
    EXPECT_EQ(r.find("session")->find("project_name")->as_string(), "Two");
    EXPECT_EQ(backups().size(), 1u);
    // A file without damage: the rebuild mended nothing, and the answer says so.
    EXPECT_TRUE(r.find("nothing_to_repair")->as_bool());
    EXPECT_EQ(r.find("message")->as_string(), "Nothing needed repair: no damage was found in the database (2 projects checked).");
    EXPECT_FALSE(fs::exists(db_path().string() + ".tmp"));

    auto g = lock();
    EXPECT_EQ(g->project_id, 2);
    EXPECT_EQ(g->buttons.at(0).name, "Unsaved edit");
    auto list = g->db.list_projects();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 2u);
    EXPECT_EQ(list.value()[0].name, "Show");
    EXPECT_EQ(list.value()[1].id, 2);
    const auto stored = g->db.load_project(2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons.at(0).name, "Unsaved edit");
    const auto show = g->db.load_project(1);
    ASSERT_TRUE(show);
    EXPECT_NE(show->buttons.at(0).name, "Unsaved edit");
}

// After the repair, what the show writes (saves, audit entries) is in the new file for any
// connection that opens it, and stays there once the program has closed.
TEST_F(ProjectCommands, WritesAfterARepairReachTheNewFile) {
    ok("repair_database");
    auto stored_name = [&] {
        auto reader = quibex_core::database::AppDatabase::open_reader(db_path());
        if (!reader) return std::string("no reader");
        const auto p = reader->load_project(lock()->project_id);
        return p ? p->buttons.at(0).name : std::string("no project");
    };
    for (const char* name : {"After repair", "Again"}) {
        {
            auto g = lock();
            g->buttons.at(0).name = name;
            g->save_session();
        }
        EXPECT_EQ(stored_name(), name);
    }
    EXPECT_TRUE(fs::exists(db_path().string() + "-wal"));
}

// The old file is read and the new one built without the lock: a trigger, the engine pass and
// stop-all answer meanwhile, and what the show wrote during the build (a project made, an
// edit) is in the repaired file.
TEST_F(ProjectCommands, RepairHoldsUpNeitherStopAllNorTheEnginePass) {
    lock()->buttons.at(0).file_path = clip("a.wav", 0.5f, 5.0);
    const auto held = with_the_read_held([&] { return cmd::repair_database(handle); }, [](qs::AppState& s) {
        (void)s.db.create_project("Made meanwhile");
        s.buttons.at(1).name = "Edited meanwhile";
    });
    EXPECT_TRUE(held.in_time) << "stop-all waited for the repair";
    ASSERT_TRUE(std::holds_alternative<cmd::RepairResult>(held.outcome)) << std::get<cmd::Error>(held.outcome).text;
    const auto& result = std::get<cmd::RepairResult>(held.outcome);
    EXPECT_EQ(result.restored, (std::vector<std::string>{"Show", "Made meanwhile"}));
    EXPECT_EQ(result.session.project_name, "Show");
    EXPECT_GE(held.reads, 2) << "the project made meanwhile was not seen";

    auto g = lock();
    const auto list = g->db.list_projects();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 2u);
    const auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons.at(1).name, "Edited meanwhile");
    EXPECT_EQ(g->db.get_active_project_id(), g->project_id);
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_FALSE(fs::exists(db_path().string() + ".tmp"));
}

// The repaired file keeps the data folder in use, so that the next start opens the same one:
// when the new file is built beside the old one, and when a file that keeps changing sends the
// repair the whole way under one hold.
TEST_F(ProjectCommands, RepairKeepsTheDataFolder) {
    const fs::path folder = lock()->data_dir;
    ASSERT_EQ(lock()->db.get_app_data_dir(), folder);
    for (const bool changing : {false, true}) {
        SCOPED_TRACE(changing ? "under one hold" : "beside");
        int made = 0;
        cmd::set_repair_rebuild_hook([&] {
            if (changing) (void)handle.lock()->db.create_project("Made meanwhile " + std::to_string(++made));
        });
        struct Unhook {
            ~Unhook() { cmd::set_repair_rebuild_hook(nullptr); }
        } unhook;
        ok("repair_database");
        EXPECT_EQ(made, changing ? 3 : 0);
        EXPECT_EQ(lock()->db.get_app_data_dir(), folder);
        auto reader = quibex_core::database::AppDatabase::open_reader(db_path());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->get_app_data_dir(), folder);
    }
}

// When the open project cannot be written into the repaired file, the first project is opened
// instead. It is read as every switch reads one, without the lock: a trigger, the engine pass
// and stop-all answer while the read is held. Memory, which still holds the project that could
// not be written, is never saved over it.
TEST_F(ProjectCommands, RepairOpensTheFirstProjectWithoutHoldingUpTheShow) {
    {
        auto g = lock();
        g->buttons.at(0).name = "First's own";
        g->save_session();
        g->flush_disk_writes();
        const auto two = g->db.create_project("Two").value();
        ASSERT_TRUE(g->switch_project(two));
        // Two gangs of one id: no file takes this project.
        qb::GangData gang;
        gang.id = "GNG:001";
        gang.name = "Gang";
        g->gangs = {gang, gang};
        g->buttons.at(0).name = "Not storable";
    }
    // Only the read of the project to open: the old file's projects are read before the
    // repaired file is in place.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    quibex_core::database::set_project_load_hook([&, released](std::int64_t) {
        if (backups().empty() || !first.exchange(false)) return;
        entered.set_value();
        released.wait_for(std::chrono::seconds(20));
    });
    struct Unhook {
        ~Unhook() { quibex_core::database::set_project_load_hook(nullptr); }
    } unhook;
    auto repair = std::async(std::launch::async, [&] { return cmd::repair_database(handle); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the repair never read the project to open";
    auto answered = std::async(std::launch::async, [&] {
        auto g = handle.lock();
        g->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
        g->tick_playback();
        g->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stop-all waited for the read";
    release.set_value();
    answered.wait();
    const auto outcome = repair.get();
    ASSERT_TRUE(std::holds_alternative<cmd::RepairResult>(outcome)) << std::get<cmd::Error>(outcome).text;
    const auto& result = std::get<cmd::RepairResult>(outcome);
    EXPECT_EQ(result.restored, (std::vector<std::string>{"Show"}));
    EXPECT_EQ(result.session.project_name, "Show");

    auto g = lock();
    EXPECT_EQ(g->project_name, "Show");
    EXPECT_EQ(g->buttons.at(0).name, "First's own");
    EXPECT_TRUE(g->gangs.empty());
    const auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons.at(0).name, "First's own");
}

// The values of a one-column query on a copy of `file` (the copy keeps the file as it is).
std::vector<std::string> rows_of_copy(const fs::path& file, const fs::path& scratch, const std::string& sql) {
    fs::copy_file(file, scratch, fs::copy_options::overwrite_existing);
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open(scratch.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// The backup of a repair is a whole copy of the file, log included: a project made just before
// (still in the log only, as everything of a young file is) is in it, with every table. Each
// repair keeps its own backup under a stamped name: a second one (within the same second, too)
// never replaces the first.
TEST_F(ProjectCommands, EachRepairKeepsItsOwnWholeBackup) {
    ok("create_project", R"({"name":"Made just now"})");
    ok("repair_database");
    auto kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    const fs::path first = kept[0];
    EXPECT_TRUE(first.filename().string().starts_with("quibex.db.bak.")) << first;
    const fs::path scratch = dir.path() / "backup-copy.db";
    EXPECT_EQ(rows_of_copy(first, scratch, "SELECT name FROM projects ORDER BY id"),
              (std::vector<std::string>{"Show", "Made just now"}));
    EXPECT_EQ(rows_of_copy(first, scratch, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'buttons'"),
              (std::vector<std::string>{"1"}));
    // The show goes on with the repaired file; the second repair's backup is a file of its own.
    ok("create_project", R"({"name":"Made after"})");
    ok("repair_database");
    kept = backups();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], first);
    EXPECT_EQ(rows_of_copy(first, scratch, "SELECT name FROM projects ORDER BY id"),
              (std::vector<std::string>{"Show", "Made just now"}));
    EXPECT_EQ(rows_of_copy(kept[1], scratch, "SELECT name FROM projects ORDER BY id"),
              (std::vector<std::string>{"Show", "Made just now", "Made after"}));
}

// A page of the slot table damaged under the running program: the repair restores what it can
// and its answer names the project that came back with fewer slots, and by how much (the open
// project is written from memory and loses nothing).
TEST_F(ProjectCommands, TheRepairNamesEachProjectThatLostSlots) {
    std::int64_t show = 0;
    {
        auto g = lock();
        show = g->project_id;
        const std::int64_t other = g->db.create_project("Other").value();
        ASSERT_TRUE(g->switch_project(other));
        for (std::size_t i = 0; i < 100; ++i) g->buttons.at(i).name = "Damaged page mark " + std::to_string(100 + i);
        g->save_session();
        ASSERT_TRUE(g->switch_project(show));
        g->flush_disk_writes();
        g->db.checkpoint();  // every page in the file itself
    }
    {
        // One leaf page of the slot table, holding rows of "Other", is overwritten.
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::size_t page_size =
            (static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17])) == 1
                ? 65536
                : (static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]));
        const std::size_t at = bytes.find("Damaged page mark 150");
        ASSERT_NE(at, std::string::npos);
        f.clear();
        f.seekp(static_cast<std::streamoff>(at / page_size * page_size));
        f.write(std::string(page_size, '\xff').data(), static_cast<std::streamsize>(page_size));
    }
    const Value r = ok("repair_database");
    ASSERT_TRUE(r.is_object());
    const Value* losses = r.find("slot_losses");
    ASSERT_TRUE(losses && losses->is_array()) << r.dump();
    ASSERT_EQ(losses->as_array().size(), 1u) << r.dump();
    const Value& loss = losses->as_array()[0];
    EXPECT_EQ(loss.find("project")->as_string(), "Other");
    EXPECT_EQ(loss.find("before")->as_u64(), 100u);
    const auto after = *loss.find("after")->as_u64();
    EXPECT_LT(after, 100u);
    const std::string lost = std::to_string(100 - after);
    EXPECT_FALSE(r.find("nothing_to_repair")->as_bool());
    EXPECT_EQ(r.find("message")->as_string(), "Database repaired. 2 projects restored. Slots lost: \u201cOther\u201d " +
                                                  lost + " of 100 (100 \u2192 " + std::to_string(after) + ").");
}

// The repair's counts are the files': "before" is every slot the old file holds for a project
// (listed by its slot index, or read although the index lost it), "after" the slots that hold
// what the old file gave, counted in the new file. Each project loses the rows of one page of
// the slot table; the index has also lost the key of Last's last slot, whose row is still read
// (Last's counts were once one short on both sides: 249 -> 196).
TEST_F(ProjectCommands, TheRepairCountsTheSlotsEachFileHolds) {
    const std::vector<std::string> damaged = {"Other", "Last"};  // Last's keys end the index
    {
        auto g = lock();
        const std::int64_t show = g->project_id;
        for (const auto& name : damaged) {
            ASSERT_TRUE(g->switch_project(g->db.create_project(name).value()));
            while (g->buttons.size() < 250) g->buttons.push_back(qb::SoundButton::empty());
            for (std::size_t i = 0; i < g->buttons.size(); ++i) g->buttons[i].name = name + " " + std::to_string(1000 + i);
            g->save_session();
        }
        ASSERT_TRUE(g->switch_project(show));
        g->flush_disk_writes();
        g->db.checkpoint();  // every page in the file itself
    }
    const auto index_leaf = rows_of_copy(db_path(), dir.path() / "before-copy.db",
                                         "SELECT pageno FROM dbstat WHERE name LIKE 'sqlite_autoindex_buttons%' "
                                         "AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1");
    ASSERT_EQ(index_leaf.size(), 1u);
    {
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::size_t field = static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
        const std::size_t page_size = field == 1 ? 65536 : field;
        // For each project, the leaf page of the slot table that holds its slot 150 is overwritten.
        for (const auto& name : damaged) {
            const std::size_t at = bytes.find(name + " 1150");
            ASSERT_NE(at, std::string::npos);
            f.clear();
            f.seekp(static_cast<std::streamoff>(at / page_size * page_size));
            f.write(std::string(page_size, '\xff').data(), static_cast<std::streamsize>(page_size));
        }
        // The last leaf of the slot index forgets its last key (Last's slot 249): its cell count,
        // in the page header, is one less.
        const std::size_t header = (std::stoul(index_leaf[0]) - 1) * page_size;
        const unsigned cells = static_cast<unsigned char>(bytes[header + 3]) << 8 | static_cast<unsigned char>(bytes[header + 4]);
        ASSERT_GT(cells, 1u);
        const char fewer[2] = {static_cast<char>((cells - 1) >> 8), static_cast<char>((cells - 1) & 0xff)};
        f.seekp(static_cast<std::streamoff>(header + 3));
        f.write(fewer, 2);
    }
    const Value r = ok("repair_database");
    const Value* losses = r.find("slot_losses");
    ASSERT_TRUE(losses && losses->is_array() && losses->as_array().size() == damaged.size()) << r.dump();
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const std::string& name = damaged[i];
        SCOPED_TRACE(name);
        const Value& loss = losses->as_array()[i];
        EXPECT_EQ(loss.find("project")->as_string(), name);
        EXPECT_EQ(loss.find("before")->as_u64(), 250u);
        // What the new file holds of the old one's slots: the project's named rows.
        std::uint64_t kept = 0;
        {
            auto g = lock();
            auto q = g->db.connection().prepare(
                "SELECT count(*) FROM buttons b JOIN projects p ON p.id = b.project_id WHERE p.name = ?1 AND b.name <> ''");
            q.bind(1, name);
            ASSERT_TRUE(q.step());
            kept = static_cast<std::uint64_t>(q.get_i64(0).value_or(0));
        }
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, 250u);
        EXPECT_EQ(loss.find("after")->as_u64(), kept);
        EXPECT_NE(r.find("message")->as_string().find("\u201d " + std::to_string(250 - kept) + " of 250 (250 \u2192 " +
                                                      std::to_string(kept) + ")"),
                  std::string::npos)
            << r.find("message")->as_string();
    }
}

// Five repairs asked at once (the button pressed on several pages): one runs, each other is
// refused with the reason while it does. The show stays whole in the database, every backup
// holds the whole show, and nothing is left under the temporary name.
TEST_F(ProjectCommands, RepairsAskedAtOnceRunOneAtATime) {
    ok("create_project", R"({"name":"Second"})");
    constexpr int kAsked = 5;
    std::atomic<int> answered{0};
    std::atomic<int> entered{0};
    std::promise<void> others_done;
    auto others = others_done.get_future().share();
    // The first repair to read the old file waits there until every other one has answered.
    cmd::set_repair_rebuild_hook([&] {
        if (entered++ == 0) (void)others.wait_for(std::chrono::seconds(60));
    });
    struct Unhook {
        ~Unhook() { cmd::set_repair_rebuild_hook(nullptr); }
    } unhook;
    std::vector<std::future<cmd::Outcome<cmd::RepairResult>>> asked;
    for (int i = 0; i < kAsked; ++i)
        asked.push_back(std::async(std::launch::async, [&] {
            auto out = cmd::repair_database(handle);
            if (++answered == kAsked - 1) others_done.set_value();
            return out;
        }));
    int repaired = 0;
    std::vector<std::string> refusals;
    for (auto& a : asked) {
        auto out = a.get();
        if (auto* e = std::get_if<cmd::Error>(&out)) refusals.push_back(e->text);
        else ++repaired;
    }
    EXPECT_EQ(repaired, 1);
    ASSERT_EQ(refusals.size(), static_cast<std::size_t>(kAsked - 1));
    for (const auto& r : refusals)
        EXPECT_EQ(r, "A repair of the database is already running. Wait for it to finish; its answer says how it went.");
    auto sorted = names();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"Second", "Show"}));
    const fs::path scratch = dir.path() / "backup-copy.db";
    const auto kept = backups();
    EXPECT_EQ(kept.size(), 1u);
    for (const auto& b : kept)
        EXPECT_EQ(rows_of_copy(b, scratch, "SELECT name FROM projects ORDER BY name"),
                  (std::vector<std::string>{"Second", "Show"}))
            << b;
    for (const char* left : {".tmp", ".tmp-wal", ".tmp-shm", ".tmp-journal"})
        EXPECT_FALSE(fs::exists(db_path().string() + left)) << left;
    // Once it has answered, the next repair runs.
    ok("repair_database");
}

// What a repair cut short by a crash leaves beside the database goes at the next start: its
// new file under the temporary name with its side files, and a backup not yet whole. The
// database, its side files and every whole backup stay.
TEST_F(ProjectCommands, TheStartRemovesWhatARepairCutShortLeft) {
    const fs::path folder = dir.path() / "left";
    fs::create_directories(folder);
    const std::vector<std::string> gone = {"quibex.db.tmp", "quibex.db.tmp-wal", "quibex.db.tmp-shm",
                                           "quibex.db.tmp-journal", "quibex.db.bak.20260101_101010.part",
                                           "quibex.db.bak.20260101_101010.part-journal"};
    const std::vector<std::string> kept = {"quibex.db", "quibex.db-wal", "quibex.db-shm", "quibex.db.bak.20251231_090909",
                                           "quibex.db.bak.20251231_090909-2", "quibex-recovered-20260101-101010.db",
                                           "other.db.tmp"};
    for (const auto& n : gone) std::ofstream(folder / n) << "x";
    for (const auto& n : kept) std::ofstream(folder / n) << "x";
    cmd::remove_repair_leftovers(folder / "quibex.db");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    auto want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

// A copy of the show offered at this start, dismissed: no longer offered, at this start or the
// next; the file stays. A file the start did not offer is refused.
TEST_F(ProjectCommands, ADismissedCopyIsNoLongerOffered) {
    const fs::path copy = dir.path() / "quibex-recovered-20260101-101010.db";
    std::ofstream(copy) << "SQLite format 3";
    lock()->newer_copies = {copy};
    EXPECT_NE(err("dismiss_newer_copy", R"({"path":)" + Value((dir.path() / "other.db").string()).dump() + "}")
                  .find("Not a copy of the show offered"),
              std::string::npos);
    const Value answer = ok("dismiss_newer_copy", R"({"path":)" + Value(copy.string()).dump() + "}");
    EXPECT_NE(answer.as_string().find("no longer offers"), std::string::npos) << answer.dump();
    EXPECT_TRUE(lock()->newer_copies.empty());
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(quibex_core::database::newer_copies(db_path()).empty());
}

TEST_F(ProjectCommands, RepairIsRefusedWhileRecording) {
    lock()->recording_target_slot = 0;
    EXPECT_EQ(err("repair_database"), "Cannot repair the database while a recording is running");
    lock()->recording_target_slot.reset();
    EXPECT_TRUE(backups().empty());

    // A recording started while the new file was being built: the old file stays in place.
    cmd::set_repair_rebuild_hook([&] { lock()->recording_target_slot = 0; });
    struct Unhook {
        ~Unhook() { cmd::set_repair_rebuild_hook(nullptr); }
    } unhook;
    EXPECT_EQ(err("repair_database"), "Cannot repair the database while a recording is running");
    lock()->recording_target_slot.reset();
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(fs::exists(db_path().string() + ".tmp"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Show"}));
}

TEST_F(ProjectCommands, RecoveryWritesTheOpenProjectBackAndClearsTheNotice) {
    {
        auto g = lock();
        g->pending_save_notice = "Project could not be saved: disk I/O error";
        g->buttons.at(0).name = "Kept";
    }
    const Value r = ok("recover_database");
    EXPECT_EQ(r.as_string(), "Database repaired successfully.");
    auto g = lock();
    EXPECT_FALSE(g->pending_save_notice);
    const auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons.at(0).name, "Kept");
    EXPECT_EQ(g->db.get_project_name(g->project_id).value_or(""), "Show");
}

// The recovery checks the file without the lock: stop-all and the engine pass answer meanwhile.
// An edit made then is saved with the recovery; a write to the file made then (a project
// made) sends the recovery the whole way under one hold, and it still succeeds.
TEST_F(ProjectCommands, RecoveryHoldsUpNeitherStopAllNorTheEnginePass) {
    for (const bool write_meanwhile : {false, true}) {
        SCOPED_TRACE(write_meanwhile ? "a project made meanwhile" : "an edit meanwhile");
        lock()->pending_save_notice = "Project could not be saved: disk I/O error";
        const std::string edit = write_meanwhile ? "Edited with a project made" : "Edited meanwhile";
        const auto held = with_the_read_held([&] { return cmd::recover_database(handle); }, [&](qs::AppState& s) {
            s.buttons.at(2).name = edit;
            if (write_meanwhile) (void)s.db.create_project("Made meanwhile");
        });
        EXPECT_TRUE(held.in_time) << "stop-all waited for the recovery";
        ASSERT_TRUE(std::holds_alternative<std::string>(held.outcome)) << std::get<cmd::Error>(held.outcome).text;
        EXPECT_EQ(std::get<std::string>(held.outcome), "Database repaired successfully.");

        auto g = lock();
        EXPECT_FALSE(g->pending_save_notice);
        const auto stored = g->db.load_project(g->project_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->buttons.at(2).name, edit);
        EXPECT_EQ(g->db.get_project_name(g->project_id).value_or(""), "Show");
        EXPECT_EQ(g->db.get_active_project_id(), g->project_id);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"Show", "Made meanwhile"}));
}

}  // namespace
}  // namespace commandtest

