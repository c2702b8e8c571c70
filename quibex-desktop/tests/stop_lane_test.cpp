// Stop-all's own lane. With 32 jobs queued on FIFOs put where a user names a file (exports,
// pack and package imports, conversions, library copies), stop-all from the UI bridge, the
// HTTP API and OSC each answers while those jobs still wait, and the playing clips stop;
// every job ends, refused with "not a regular file" (or, should an import's own reader still
// wait on its FIFO, once the FIFO lets it go). And however many commands stall on files, the
// stops still run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "http_test_client.hpp"
#include "stalled_fifo.hpp"
#include "state_fixtures.hpp"
#include "velko_quibex/bridge/server.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/media_commands.hpp"
#include "velko_quibex/open_control_api.hpp"
#include "velko_quibex/osc_control.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quibex_core::state;
namespace cmd = velko_quibex::commands;
using quibex_json::Value;
using Clock = std::chrono::steady_clock;

// How long a test waits for a stop-all's answer before calling it lost: only a ceiling for a
// stop that hangs. That a stop waits behind no stalled job is shown by a condition instead:
// it answers while every job it could queue behind is still stalled. How soon it answers is
// measured in bench/stop_all_bench.cpp.
constexpr auto kHangCeiling = std::chrono::seconds(60);
// The FIFOs hold whoever waits on them far longer than every round of stops takes together,
// so that a FIFO let go by its own limit during the stops means a stop waited behind it.
constexpr auto kFifoHold = std::chrono::seconds(400);
constexpr int kRounds = 3;

std::chrono::milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

class StopLane : public statetest::ShowFixture {
protected:
    void SetUp() override {
        std::vector<std::string> paths;
        // Slots 1 to 3 play; conversions are queued for slot 4.
        for (int i = 0; i < 4; ++i) paths.push_back(clip("clip" + std::to_string(i) + ".wav", 0.1f, 1.0));
        start(project_with(paths));
        handle = qs::StateHandle(std::move(state));
        // The program's own runner: short actions and jobs on pools of their own.
        services.runner = std::make_shared<qs::PooledActionRunner>();
        services.start_conversion = cmd::conversion_starter(services, [this](const std::string&, const std::string& text) {
            std::lock_guard l(m);
            dialogs.push_back(text);
        });
        cmd::register_commands(registry, handle, services);
        ASSERT_TRUE(bridge.start());

        running = std::make_shared<std::atomic<bool>>(true);
        std::promise<std::uint16_t> api_bound, osc_bound;
        auto api_port_f = api_bound.get_future(), osc_port_f = osc_bound.get_future();
        api_thread = std::thread([this, &api_bound] {
            velko_quibex::open_control_api::run_web_api_server(
                "127.0.0.1:0", "127.0.0.1:9000", handle, running, [&api_bound](std::uint16_t p) { api_bound.set_value(p); });
        });
        osc_thread = std::thread([this, &osc_bound] {
            velko_quibex::osc_control::run_osc_listener("127.0.0.1:0", handle, running,
                                                        [&osc_bound](std::uint16_t p) { osc_bound.set_value(p); });
        });
        ASSERT_EQ(api_port_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(osc_port_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        api_port = api_port_f.get();
        osc_port = osc_port_f.get();
    }

    void TearDown() override {
        // Whatever still waits on a FIFO is let go, so that every pool can end.
        for (auto& f : fifos) f->release_now();
        bridge.stop();
        running->store(false);
        if (api_thread.joinable()) api_thread.join();
        if (osc_thread.joinable()) osc_thread.join();
        for (auto& f : fifos) f->release_now();
        handle.lock()->session_finalized = true;
    }

    testhttp::Headers auth() const { return {{velko_quibex::bridge::TOKEN_HEADER, bridge.token()}}; }

    // Sends a bridge command on a connection of its own and leaves its answer to be read later.
    std::unique_ptr<testhttp::Connection> post_later(const std::string& name, const Value& args) {
        auto c = std::make_unique<testhttp::Connection>(bridge.port());
        EXPECT_TRUE(c->ok());
        testhttp::Headers h = auth();
        h.emplace_back("Content-Type", "application/json");
        EXPECT_TRUE(c->send(testhttp::request("POST", "/bridge/" + name, bridge.port(), h, args.dump())));
        return c;
    }

    testfifo::StalledFifo& fifo(const std::string& name) {
        fifos.push_back(std::make_unique<testfifo::StalledFifo>(dir.path() / name, kFifoHold));
        return *fifos.back();
    }

    void play_all() {
        auto g = handle.lock();
        for (std::size_t slot = 0; slot < 3; ++slot)
            if (statetest::playing_instances(*g, slot) == 0) g->play_or_stop_with_source_inner(slot, qs::TriggerSource::Ui, 0);
        ASSERT_EQ(g->cart_a.size(), 3u);
    }

    // Rounds of: the clips play, `stop` stops them all (answering whether it answered), the
    // clips fade out and go. `still_stalled` says whether every job a stop could queue behind
    // still waits: a stop that answered while it does waited behind none of them.
    template <class Stop, class Stalled>
    void expect_answers_while_stalled(const std::string& what, Stop stop, Stalled still_stalled) {
        for (int round = 0; round < kRounds; ++round) {
            play_all();
            ASSERT_TRUE(stop()) << what << " never answered";
            EXPECT_TRUE(all_stopping()) << what;
            EXPECT_TRUE(still_stalled()) << what << " answered only once the stalled jobs were let go";
            expect_silent_after_the_fades();
        }
    }

    // Every clip that played is fading out (stop-all's fade) or gone.
    bool all_stopping() {
        auto g = handle.lock();
        for (const auto& c : g->cart_a)
            if (!c.state.fade_out_started_at) return false;
        return true;
    }

    // The fades end once the show's clock has moved past them.
    void expect_silent_after_the_fades() {
        clock->advance_ms(500);
        auto g = handle.lock();
        g->tick_playback();
        EXPECT_TRUE(g->cart_a.empty());
    }

    void send_osc(const std::string& address) const {
        std::vector<char> datagram(address.begin(), address.end());
        do datagram.push_back('\0');
        while (datagram.size() % 4);
        for (char c : std::string(",\0\0\0", 4)) datagram.push_back(c);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(osc_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        ::close(fd);
    }

    qs::StateHandle handle;
    cmd::Services services;
    cmd::Registry registry;
    velko_quibex::bridge::EventHub hub;
    velko_quibex::bridge::Server bridge{registry, hub};
    std::shared_ptr<std::atomic<bool>> running;
    std::thread api_thread, osc_thread;
    std::uint16_t api_port = 0, osc_port = 0;
    std::vector<std::unique_ptr<testfifo::StalledFifo>> fifos;
    std::mutex m;
    std::vector<std::string> dialogs;
};

TEST_F(StopLane, StopAllAnswersFromEverySourceWhile32FileJobsHang) {
    struct Job {
        std::string kind;
        testfifo::StalledFifo* fifo;
        std::unique_ptr<testhttp::Connection> connection;
    };
    std::vector<Job> jobs;
    auto with_path = [](const testfifo::StalledFifo& f) {
        Value a = Value::object();
        a.set("path", f.string());
        return a;
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 32; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 6) {
            case 0: {
                auto& f = fifo("audit" + n + ".csv");
                jobs.push_back({"export", &f, post_later("export_audit_log_csv", with_path(f))});
                break;
            }
            case 1: {
                auto& f = fifo("pack" + n + ".qpack");
                Value a = with_path(f);
                a.set("target", "new");
                jobs.push_back({"pack import", &f, post_later("import_quibex_pack", a)});
                break;
            }
            case 2: {
                auto& f = fifo("package" + n + ".pkg");
                Value a = with_path(f);
                a.set("stop_all_carts", Value::array());
                for (const char* k : {"import_colors", "import_loops", "import_in_out", "import_stop_all",
                                      "apply_default_fade_out"})
                    a.set(k, false);
                jobs.push_back({"package import", &f, post_later("import_spoton_pkg", a)});
                break;
            }
            case 3: {
                auto& f = fifo("song" + n + ".mp3");
                Value a = with_path(f);
                a.set("slot", std::uint64_t{3});
                jobs.push_back({"conversion", &f, post_later("queue_conversion", a)});
                break;
            }
            case 4: {
                auto& f = fifo("copy" + n + ".wav");
                jobs.push_back({"library copy", &f, post_later("copy_into_library", with_path(f))});
                break;
            }
            default: {
                auto& f = fifo("export" + n + ".qpack");
                jobs.push_back({"pack export", &f, post_later("export_quibex_pack", with_path(f))});
                break;
            }
        }
    }
    ASSERT_EQ(jobs.size(), 32u);

    // Whatever waits on a FIFO waits on: none has been let go by its limit.
    const auto fifos_hold = [&] {
        return std::none_of(fifos.begin(), fifos.end(), [](const auto& f) { return f->had_to_release(); });
    };
    // The header's STOP ALL, over the bridge.
    expect_answers_while_stalled("the bridge's stop_all", [&] {
        testhttp::Connection c(bridge.port());
        EXPECT_TRUE(c.ok());
        testhttp::Headers h = auth();
        h.emplace_back("Content-Type", "application/json");
        EXPECT_TRUE(c.send(testhttp::request("POST", "/bridge/stop_all", bridge.port(), h, "{}")));
        auto reply = c.read_reply(kHangCeiling);
        EXPECT_TRUE(reply && reply->body == R"({"ok":true,"result":null})");
        return reply.has_value();
    }, fifos_hold);
    // The HTTP API's stop-all event.
    expect_answers_while_stalled("the API's stop-all", [&] {
        testhttp::Connection c(api_port);
        EXPECT_TRUE(c.ok());
        EXPECT_TRUE(c.send(testhttp::request("POST", "/api/v1/events/EVN:000", api_port)));
        auto reply = c.read_reply(kHangCeiling);
        EXPECT_TRUE(reply && reply->status == 200 && reply->body.find("\"ok\":true") != std::string::npos);
        return reply.has_value();
    }, fifos_hold);
    // OSC has no answer: the stop is seen in the show.
    expect_answers_while_stalled("OSC's stop-all", [&] {
        const auto t0 = Clock::now();
        send_osc("/quibex/evn/000");
        while (!all_stopping() && Clock::now() - t0 < kHangCeiling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return all_stopping();
    }, fifos_hold);

    // Every job ends: refused as not a regular file, or (an import whose own reader waits on
    // its FIFO) let go by the FIFO and then refused.
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (auto& job : jobs) {
        std::optional<testhttp::Reply> reply;
        while (!reply && Clock::now() < until) {
            reply = job.connection->read_reply(std::chrono::milliseconds(100));
            if (!reply && (job.kind == "pack import" || job.kind == "package import")) job.fifo->release_now();
        }
        ASSERT_TRUE(reply) << job.kind << " " << job.fifo->string() << " never ended";
        SCOPED_TRACE(job.kind + " " + job.fifo->string() + ": " + reply->body);
        EXPECT_EQ(reply->status, 200);
        if (job.kind == "export") {
            EXPECT_EQ(reply->body, R"({"ok":false,"error":"not a regular file"})");
            EXPECT_FALSE(job.fifo->had_to_release());
        } else if (job.kind == "pack import" || job.kind == "package import") {
            EXPECT_NE(reply->body.find(R"("ok":false)"), std::string::npos);
        } else if (job.kind == "pack export") {
            // Written beside the target and renamed over it, or refused: the FIFO is never
            // opened.
            EXPECT_TRUE(reply->body == R"({"ok":true,"result":null})" ||
                        reply->body.find("not a regular file") != std::string::npos);
            EXPECT_FALSE(job.fifo->had_to_release());
        } else if (job.kind == "library copy") {
            // The copy answers why it made no library copy.
            EXPECT_NE(reply->body.find(R"("ok":false)"), std::string::npos);
            EXPECT_NE(reply->body.find("not a regular file"), std::string::npos);
            EXPECT_FALSE(job.fifo->had_to_release());
        } else {
            // The conversion is queued, and its failure shown as it ends.
            EXPECT_EQ(reply->body, R"({"ok":true,"result":null})");
            EXPECT_FALSE(job.fifo->had_to_release());
        }
    }
    const bool conversions_reported = [&] {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            {
                std::lock_guard l(m);
                if (dialogs.size() >= 5) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conversions_reported);
    {
        std::lock_guard l(m);
        for (const auto& d : dialogs) EXPECT_NE(d.find("not a regular file"), std::string::npos) << d;
    }
    for (const auto& job : jobs) {
        if (job.kind == "library copy") {
            EXPECT_NE(log.find("copy to media library failed: Could not copy " + job.fifo->string() + ": not a regular file"),
                      std::string::npos)
                << log;
        }
    }
    EXPECT_FALSE(fs::exists(handle.lock()->data_dir / "library"));
}

// However many commands stall on files (a drive that stopped answering), filling every pool
// that may wait, stop-all still answers while they wait.
TEST_F(StopLane, StopsNeverQueueBehindStalledCommandsOfAnyKind) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // The stalled commands are let go however the test ends, so that the pools can end.
    struct LetGo {
        std::promise<void>& p;
        ~LetGo() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } let_go{release};
    std::atomic<int> stalled{0};
    for (auto kind : {cmd::Kind::Quick, cmd::Kind::Blocking, cmd::Kind::LongJob}) {
        registry.add("stall_" + std::to_string(static_cast<int>(kind)), kind, [&, released](const Value&) -> cmd::Result {
            ++stalled;
            released.wait();
            return Value();
        });
    }
    std::vector<std::unique_ptr<testhttp::Connection>> waiting;
    for (int i = 0; i < 40; ++i)
        for (int kind = 0; kind < 3; ++kind) waiting.push_back(post_later("stall_" + std::to_string(kind), Value::object()));
    // Every thread of the three pools is taken (4 quick, 16 blocking, 8 long), the rest queued.
    const auto t_fill = Clock::now();
    while (stalled.load() < 28 && since(t_fill) < std::chrono::seconds(30)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stalled.load(), 28);

    for (const char* name : {"stop_all", "stop_all_force_nonblocking"}) {
        expect_answers_while_stalled(name, [&] {
            testhttp::Connection c(bridge.port());
            testhttp::Headers h = auth();
            h.emplace_back("Content-Type", "application/json");
            const auto t0 = Clock::now();
            EXPECT_TRUE(c.send(testhttp::request("POST", std::string("/bridge/") + name, bridge.port(), h, "{}")));
            auto reply = c.read_reply(kHangCeiling);
            EXPECT_TRUE(reply && reply->body == R"({"ok":true,"result":null})") << name;
            // The forced stop is handed to the action runner: it has acted once the show says so.
            while (!all_stopping() && Clock::now() - t0 < kHangCeiling)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return reply.has_value();
        }, [&] {
            // The stalled commands are let go only below: no thread of the pools came free, so
            // no queued command has started.
            return stalled.load() == 28;
        });
    }
    release.set_value();
    for (auto& c : waiting) EXPECT_TRUE(c->read_reply(std::chrono::seconds(30)));
}

}  // namespace
