// A flood of OSC triggers against a show wired as the program wires it (clip starts prepared
// off the lock, the audit log on its own writer, a log of the default 5 000 entries): the
// engine's passes go on through it, and every trigger is acted on. The pace the passes keep
// under the flood is a speed goal, measured in bench/engine_trigger_bench.cpp: a loaded machine
// takes the processor from either side at random, so here only a pass held up for seconds fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "remote_fixture.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/osc_control.hpp"

namespace {

using namespace remotetest;
namespace osc = velko_quibex::osc_control;
namespace cmd = velko_quibex::commands;

class TriggerFlood : public RemoteShow {
protected:
    void SetUp() override {
        std::vector<std::string> clips;
        for (int i = 0; i < 20; ++i) clips.push_back(clip("c" + std::to_string(i) + ".wav", 0.01f * i, 2.0));
        auto session = project_with(clips);
        for (auto& b : session.buttons) b.retrigger_mode = qb::RetriggerMode::Restart;
        auto db = open_db();
        store_project(db, session);
        starts = std::make_shared<qs::PooledStartRunner>();
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.starts = starts;
        handle = qs::StateHandle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));
        starts->attach(handle);
        {
            auto g = handle.lock();
            g->debounce_ms = 0;
            qa::AuditLogEntry e;
            e.timestamp_unix_ms = 1'700'000'000'000;
            e.kind = qa::AuditEventKind::ClipStart;
            e.source = "osc";
            e.message = "clip started";
            e.button_name = "Walk-in music";
            g->playback_audit_log.assign(5000, e);
        }
        running = std::make_shared<std::atomic<bool>>(true);
        std::promise<std::uint16_t> bound;
        auto got = bound.get_future();
        listener = std::thread([this, &bound] {
            osc::run_osc_listener("127.0.0.1:0", handle, running, [&bound](std::uint16_t p) { bound.set_value(p); });
        });
        ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        port = got.get();
    }
    void TearDown() override {
        running->store(false);
        if (listener.joinable()) listener.join();
        // The starts still opening their files finish before the show goes with the fixture.
        if (starts) starts->wait_idle(std::chrono::seconds(30));
    }

    void send_trigger(int slot) const {
        // "/quibex/id/<n>" with no arguments: a padded address and an empty type tag string.
        std::string address = "/quibex/id/" + std::to_string(slot + 1);
        std::vector<char> d(address.begin(), address.end());
        do d.push_back(0);
        while (d.size() % 4);
        for (char c : std::string(",\0\0\0", 4)) d.push_back(c);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    }

    // Engine passes run for `span` as the engine loop runs them (the step, the snapshot's lists,
    // the slot page and the project summary in one hold of the lock): how many, and the longest
    // time between two.
    struct Passes {
        std::size_t count = 0;
        std::chrono::steady_clock::duration longest{};
    };
    Passes passes_during(std::chrono::milliseconds span) {
        Passes p;
        auto last = std::chrono::steady_clock::now();
        const auto until = last + span;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            {
                auto g = handle.lock();
                g->tick_playback();
                (void)cmd::build_cart_status(*g);
                (void)cmd::build_buttons(*g);
                (void)cmd::state_to_session_info(*g);
            }
            const auto now = std::chrono::steady_clock::now();
            p.longest = std::max(p.longest, now - last);
            last = now;
            ++p.count;
        }
        return p;
    }

    std::shared_ptr<qs::PooledStartRunner> starts;
    std::shared_ptr<std::atomic<bool>> running;
    std::thread listener;
    std::uint16_t port = 0;
};

TEST_F(TriggerFlood, EnginePassesGoOnWhile100OscTriggersASecondComeInAndEachIsActedOn) {
    std::atomic<int> sent{0};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        while (flooding.load()) {
            send_trigger(sent++ % 20);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    const Passes flooded = passes_during(std::chrono::milliseconds(2000));
    flooding = false;
    flood.join();

    EXPECT_GE(flooded.count, 2u);
    EXPECT_LT(flooded.longest, std::chrono::seconds(5)) << "an engine pass waited that long under the flood";
    // Every trigger was acted on (the listener may still be working through the last ones).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reference_audits().size() < static_cast<std::size_t>(sent.load()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reference_audits().size(), static_cast<std::size_t>(sent.load()));
}

}  // namespace
