// The command layer's services in the program: the open-file picker hook reaches the
// platform's picker with one named filter whose extensions match in any letter case; a burst
// of triggers from many clients queues on a few threads, each source's in its order.
#include "velko_quibex/app/workers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "state_fixtures.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace {

namespace app = velko_quibex::app;
namespace qs = quibex_core::state;

TEST(CommandServices, OpenFilePickerHandsThePlatformOneFilterInAnyLetterCase) {
    const app::FilePick r = app::open_file_request("Audio", {"mp3", "wav", "m4a", ""});
    EXPECT_EQ(r.kind, app::FilePick::Kind::Open);
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.filter_name, "Audio");
    EXPECT_EQ(r.filter_patterns, (std::vector<std::string>{"*.[mM][pP]3", "*.[wW][aA][vV]", "*.[mM]4[aA]", "*."}));

    velko_quibex::bridge::EventHub hub;
    std::optional<app::FilePick> seen;
    std::optional<std::string> answer = "/media/Take.WAV";
    auto services = app::make_command_services(hub, {}, [&](const app::FilePick& request) {
        seen = request;
        return answer;
    });
    ASSERT_TRUE(services.pick_open_file);
    EXPECT_EQ(services.pick_open_file("Audio", {"flac"}), answer);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->filter_name, "Audio");
    EXPECT_EQ(seen->filter_patterns, (std::vector<std::string>{"*.[fF][lL][aA][cC]"}));
    // Without a platform picker the command layer has none, and an import answers "cancelled".
    EXPECT_FALSE(app::make_command_services(hub).pick_open_file);
}

class TriggerBurst : public statetest::ShowFixture {
protected:
    static std::size_t threads_now() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    }
};

TEST_F(TriggerBurst, FourHundredTriggersFromEightClientsQueueOnAFewThreadsInEachSourcesOrder) {
    constexpr std::size_t kClients = 8, kEach = 50;
    const std::string wav = clip("a.wav", 0.1f, 0.1);
    start(project_with(std::vector<std::string>(kClients * kEach, wav)));
    state->debounce_ms = 0;
    qs::StateHandle h(std::move(state));
    velko_quibex::bridge::EventHub hub;
    auto services = app::make_command_services(hub);
    const std::size_t before = threads_now();
    std::size_t peak = 0;
    {
        auto busy = h.lock();  // the show is busy meanwhile: every trigger has to wait for it
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                for (std::size_t i = 0; i < kEach; ++i)
                    velko_quibex::commands::play_or_stop_nonblocking_with_source(h, services, c * kEach + i,
                                                                                static_cast<qs::TriggerSource>(c));
            });
        for (auto& t : clients) t.join();
        peak = threads_now();
    }
    EXPECT_LE(peak, before + qs::PooledActionRunner::kActionThreads + qs::PooledActionRunner::kJobThreads);
    auto* pool = dynamic_cast<qs::PooledActionRunner*>(services.runner.get());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->wait_idle(std::chrono::seconds(60)));

    // Every trigger ran, and each source's in the order it was given.
    std::map<std::string, std::vector<std::size_t>> started;
    {
        auto g = h.lock();
        for (const auto& e : statetest::stored_audit_log(*g))
            if (e.message == "clip started") started[e.source].push_back(*e.button_idx);
        g->session_finalized = true;
    }
    ASSERT_EQ(started.size(), kClients);
    for (std::size_t c = 0; c < kClients; ++c) {
        const auto& slots = started[std::string(qs::trigger_source_text(static_cast<qs::TriggerSource>(c)))];
        ASSERT_EQ(slots.size(), kEach) << c;
        for (std::size_t i = 0; i < kEach; ++i) EXPECT_EQ(slots[i], c * kEach + i);
    }
}

}  // namespace
