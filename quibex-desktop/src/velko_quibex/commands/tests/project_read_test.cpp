// The commands that make another project the open one read it without the state lock: while
// the read is held up, a trigger, an engine pass and stop-all still answer, and the command
// then ends as it would have with the lock held throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "command_fixture.hpp"
#include "velko_quibex/commands/pack_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;

class ProjectRead : public CommandFixture {
protected:
    // Runs `command` on a thread of its own and holds up its first project read; meanwhile a
    // clip is fired, the engine passes, everything is stopped and the open project is saved
    // (as the periodic save does) under the lock.
    void run_with_read_held(const std::function<void()>& command) {
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<bool> first{true};
        quibex_core::database::set_project_load_hook([&](std::int64_t) {
            if (!first.exchange(false)) return;
            entered.set_value();
            released.wait();
        });
        struct Unhook {
            ~Unhook() { quibex_core::database::set_project_load_hook(nullptr); }
        } unhook;

        auto running = std::async(std::launch::async, command);
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto answered = operator_acts([](qs::AppState& s) {
            s.tick_playback();
            s.save_session();
        });
        // A bound on function only: with the read under the lock this never answers until released.
        const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        release.set_value();
        answered.get();
        running.get();
        EXPECT_TRUE(in_time) << "the trigger, the engine pass and stop-all waited for the project read";
    }

    // A second project of many slots, stored beside the open one.
    std::int64_t add_large_project() {
        qb::SessionData large;
        for (int i = 0; i < 1000; ++i) {
            qb::ButtonData b;
            b.name = "Slot " + std::to_string(i);
            large.buttons.push_back(b);
        }
        auto g = lock();
        const std::int64_t id = g->db.create_project("Large").value();
        EXPECT_TRUE(g->db.save_project(id, large).ok());
        return id;
    }
};

TEST_F(ProjectRead, DeletingTheOpenProjectOpensTheOtherWithoutHoldingTheLock) {
    launch(project_with({clip("a.wav", 0.5f, 5.0)}));
    const std::int64_t open = lock()->project_id;
    const std::int64_t other = add_large_project();

    std::optional<cmd::Outcome<cmd::DeleteProjectResult>> out;
    run_with_read_held([&] { out = cmd::delete_project(handle, open, false, false); });

    ASSERT_TRUE(out && std::holds_alternative<cmd::DeleteProjectResult>(*out));
    EXPECT_EQ(std::get<cmd::DeleteProjectResult>(*out).session.project_name, "Large");
    auto g = lock();
    EXPECT_EQ(g->project_id, other);
    EXPECT_EQ(g->project_name, "Large");
    ASSERT_GE(g->buttons.size(), 1000u);
    EXPECT_EQ(g->buttons[999].name, "Slot 999");
    EXPECT_EQ(g->db.get_active_project_id(), other);
    EXPECT_EQ(g->db.project_count(), 1);
    EXPECT_FALSE(g->db.get_project_name(open));
}

// A read overtaken every time by a save of the open project (the read may then be stale) is
// made again without the lock, and after a few tries the switch fails with a line: it is
// never made with the lock held, where a database that stopped answering would hold up stop-all.
TEST_F(ProjectRead, AReadOvertakenByEverySaveIsNeverMadeUnderTheLock) {
    launch(project_with({clip("a.wav", 0.5f, 5.0)}));
    const std::int64_t open = lock()->project_id;
    const std::int64_t other = add_large_project();
    std::atomic<int> reads{0};
    std::atomic<bool> under_lock{false};
    const qs::StateHandle h = handle;
    quibex_core::database::set_project_load_hook([&, h](std::int64_t) {
        const int n = ++reads;
        // An edit and its save from another thread while the project is read; with the lock
        // held by the read it cannot come through.
        auto saved = std::make_shared<std::promise<void>>();
        auto done = saved->get_future();
        std::thread([h, saved, n] {
            auto g = h.lock();
            g->buttons[0].name = "Edit " + std::to_string(n);
            g->save_session();
            saved->set_value();
        }).detach();
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) under_lock = true;
    });
    struct Unhook {
        ~Unhook() { quibex_core::database::set_project_load_hook(nullptr); }
    } unhook;

    testing::internal::CaptureStderr();
    const bool switched = qs::switch_project(handle, other);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(switched);
    EXPECT_FALSE(under_lock.load());
    EXPECT_GT(reads.load(), 1);
    EXPECT_NE(err.find("[quibex] project " + std::to_string(other) + " not read: the database kept changing while it "
                       "was read\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(lock()->project_id, open);
}

// Into the open project and into a new one: the imported slots are what the project then holds.
class PackImportRead : public ProjectRead, public testing::WithParamInterface<bool> {};

TEST_P(PackImportRead, ReadsTheProjectWithoutHoldingTheLock) {
    const bool into_new = GetParam();
    launch(project_with({clip("a.wav", 0.5f, 5.0)}));
    const std::int64_t open = lock()->project_id;
    const std::string pack = (dir.path() / "one.qpack").string();
    lock()->buttons[0].name = "Packed";
    ASSERT_TRUE(std::holds_alternative<quibex_core::pack::PackExportReport>(cmd::export_quibex_pack(handle, pack)));
    lock()->buttons[0].name = "Changed";

    std::optional<cmd::Outcome<cmd::ImportedProject>> out;
    std::atomic<std::uint8_t> progress{0};
    run_with_read_held([&] { out = cmd::import_quibex_pack(handle, services, pack, into_new, progress); });

    ASSERT_TRUE(out && std::holds_alternative<cmd::ImportedProject>(*out));
    auto g = lock();
    EXPECT_EQ(std::get<cmd::ImportedProject>(*out).info.project_id, g->project_id);
    EXPECT_EQ(g->project_id != open, into_new);
    EXPECT_EQ(g->db.get_active_project_id(), g->project_id);
    ASSERT_FALSE(g->buttons.empty());
    EXPECT_EQ(g->buttons[0].name, "Packed");
    ASSERT_TRUE(g->buttons[0].file_path);
    EXPECT_EQ(*g->buttons[0].file_path, g->data_dir / "imported_audio" / "one" / "a.wav");
    // What is stored is the import too, not the slots the open project held before.
    const auto stored = g->db.load_project(g->project_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buttons.at(0).name, "Packed");
}

INSTANTIATE_TEST_SUITE_P(Targets, PackImportRead, testing::Bool(),
                         [](const auto& info) { return info.param ? "IntoANewProject" : "IntoTheOpenProject"; });

}  // namespace
