// Stop-all against a live show on NullHost with three clips playing, from each of its sources:
// the UI bridge (the header's STOP ALL), the HTTP API's stop-all event and OSC's (which has no
// answer: the time until every clip fades out). The answer time with no other work, and with 32
// file jobs hung on reads that never return (half of them commands that may block, half long
// jobs: every thread of both pools taken, the rest queued), as on a network mount that stopped
// answering. The goal (`goal_ms`): the same answer time within noise, under 5 ms, from every
// source. (The tests show only that a stop answers while the jobs still hang; this is how soon.)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "http_test_client.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/bridge/server.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/open_control_api.hpp"
#include "velko_quibex/osc_control.hpp"

namespace {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
namespace cmd = velko_quibex::commands;
using quibex_json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClips = 3;

// The show and its commands, as the program wires them, behind the bridge.
struct Program {
    Program() {
        quibex_core::audio_backend::NullDeviceScript main;
        main.name = "Main";
        host = std::make_shared<quibex_core::audio_backend::NullHost>(
            std::vector<quibex_core::audio_backend::NullDeviceScript>{main}, 0);
        const std::string clip = dir.file("clip.wav");
        audio_fixtures::write_wav_f32(clip, 2, 48000, std::vector<float>(48000 * 2, 0.25f));
        auto db = std::move(*quibex_core::database::AppDatabase::open_with_recovery(dir.path() / "quibex.db").db);
        (void)db.set_app_data_dir(dir.path());
        qb::SessionData session;
        session.buttons.resize(kClips);
        for (auto& b : session.buttons) b.file_path = clip;
        const auto id = db.create_project("Bench").value();
        (void)db.set_active_project_id(id);
        (void)db.save_project(id, session);
        qs::StateServices state_services;
        state_services.host = host;
        state_services.clock = clock;
        state_services.runner = std::make_shared<qs::InlineActionRunner>();
        handle = qs::StateHandle(qs::AppState::init(std::move(db), std::nullopt, std::move(state_services)));
        services.runner = std::make_shared<qs::PooledActionRunner>();
        cmd::register_commands(registry, handle, services);
    }
    ~Program() {
        bridge.stop();
        running->store(false);
        if (api_thread.joinable()) api_thread.join();
        if (osc_thread.joinable()) osc_thread.join();
        handle.lock()->session_finalized = true;
    }

    // The HTTP API and the OSC listener, as the program runs them; false when either did not
    // come up.
    bool start_listeners() {
        std::promise<std::uint16_t> api_bound, osc_bound;
        auto api_f = api_bound.get_future(), osc_f = osc_bound.get_future();
        api_thread = std::thread([this, &api_bound] {
            velko_quibex::open_control_api::run_web_api_server(
                "127.0.0.1:0", "127.0.0.1:9000", handle, running, [&api_bound](std::uint16_t p) { api_bound.set_value(p); });
        });
        osc_thread = std::thread([this, &osc_bound] {
            velko_quibex::osc_control::run_osc_listener("127.0.0.1:0", handle, running,
                                                        [&osc_bound](std::uint16_t p) { osc_bound.set_value(p); });
        });
        if (api_f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
        if (osc_f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
        api_port = api_f.get();
        osc_port = osc_f.get();
        return true;
    }

    // Every clip that played is fading out (stop-all's fade) or gone.
    bool all_stopping() {
        const auto g = handle.lock();
        for (const auto& c : g->cart_a)
            if (!c.state.fade_out_started_at) return false;
        return true;
    }

    // The clips of the last round end at once, and play again: the show's clock moves past
    // their fades and past the slots' debounce, which would otherwise ignore the presses.
    void play_all() {
        auto g = handle.lock();
        cmd::stop_all_playing(*g);
        clock->advance_ms(g->debounce_ms + 1000);
        g->tick_playback();
        for (std::size_t slot = 0; slot < kClips; ++slot)
            g->play_or_stop_with_source_inner(slot, qs::TriggerSource::Ui, 0);
    }

    audio_fixtures::TempDir dir;
    audio_fixtures::ManualWorker worker;
    std::shared_ptr<quibex_core::audio_backend::NullHost> host;
    std::shared_ptr<qs::ManualClock> clock = std::make_shared<qs::ManualClock>();
    qs::StateHandle handle;
    cmd::Services services;
    cmd::Registry registry;
    velko_quibex::bridge::EventHub hub;
    velko_quibex::bridge::Server bridge{registry, hub};
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::thread api_thread, osc_thread;
    std::uint16_t api_port = 0, osc_port = 0;
};

// One OSC message without arguments, from a socket of the caller's.
void send_osc(int fd, std::uint16_t port, const std::string& address) {
    std::vector<char> datagram(address.begin(), address.end());
    do datagram.push_back('\0');
    while (datagram.size() % 4);
    for (char c : std::string(",\0\0\0", 4)) datagram.push_back(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

enum Source { kBridge = 0, kApi = 1, kOsc = 2 };

// A file whose reads never return until it is let go: a FIFO whose writer stays open and
// silent. Letting go closes the writer, and every read ends.
struct StalledFile {
    explicit StalledFile(std::string p) : path(std::move(p)) {
        ::mkfifo(path.c_str(), 0600);
        reader_end = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // so that the writer's open returns
        writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    }
    void let_go() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
    ~StalledFile() {
        let_go();
        if (reader_end >= 0) ::close(reader_end);
        ::unlink(path.c_str());
    }
    std::string path;
    int reader_end = -1, writer = -1;
};

void BM_StopAllAnswer(benchmark::State& st) {
    const auto hung = static_cast<std::size_t>(st.range(0));
    const auto source = static_cast<Source>(st.range(1));
    st.SetLabel(source == kBridge ? "bridge" : source == kApi ? "API event" : "OSC event");
    Program p;
    // A job that reads its file to the end: on the stalled file, until it is let go.
    auto reading = std::make_shared<std::atomic<std::size_t>>(0);
    auto read_to_end = [reading](const Value& a) -> cmd::Result {
        ++*reading;
        // Opened without waiting for a writer (a job that starts after the file was let go
        // reads its end at once), then read blocking.
        const int fd = ::open(a.find("path")->as_string().c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        char buf[4096];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
        if (fd >= 0) ::close(fd);
        return Value();
    };
    p.registry.add("read_file_blocking", cmd::Kind::Blocking, read_to_end);
    p.registry.add("read_file_long_job", cmd::Kind::LongJob, read_to_end);
    if (!p.bridge.start() || !p.start_listeners()) {
        st.SkipWithError("the bridge or a listener did not start");
        return;
    }
    const std::uint16_t port = p.bridge.port();
    const testhttp::Headers auth = {{velko_quibex::bridge::TOKEN_HEADER, p.bridge.token()}};

    StalledFile stalled(p.dir.file("stalled.wav"));
    std::vector<std::unique_ptr<testhttp::Connection>> jobs;
    Value args = Value::object();
    args.set("path", stalled.path);
    for (std::size_t i = 0; i < hung; ++i) {
        jobs.push_back(std::make_unique<testhttp::Connection>(port));
        const char* name = i % 2 ? "/bridge/read_file_long_job" : "/bridge/read_file_blocking";
        jobs.back()->send(testhttp::request("POST", name, port, auth, args.dump()));
    }
    // Every thread of both pools reads (16 blocking, 8 long jobs); the rest wait in the queues.
    const std::size_t threads = std::min<std::size_t>(hung, 24);
    for (const auto until = Clock::now() + std::chrono::seconds(30); reading->load() < threads && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reading->load() < threads) {
        st.SkipWithError("the stalled jobs did not start");
        return;
    }

    testhttp::Connection client(source == kApi ? p.api_port : port);
    const std::string request = source == kApi ? testhttp::request("POST", "/api/v1/events/EVN:000", p.api_port)
                                               : testhttp::request("POST", "/bridge/stop_all", port, auth, "{}");
    const int osc_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<double> us;
    std::size_t failures = 0;
    std::size_t not_playing = 0;
    for (auto _ : st) {
        p.play_all();
        not_playing += p.handle.lock()->cart_a.size() != kClips;
        const auto t0 = Clock::now();
        bool answered = false;
        if (source == kOsc) {
            send_osc(osc_fd, p.osc_port, "/quibex/evn/000");
            while (!(answered = p.all_stopping()) && Clock::now() - t0 < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        } else {
            client.send(request);
            auto r = client.read_reply(std::chrono::seconds(5));
            answered = r && r->status == 200 && r->body.find("\"ok\":true") != std::string::npos;
        }
        const auto took = std::chrono::duration<double>(Clock::now() - t0);
        st.SetIterationTime(took.count());
        us.push_back(took.count() * 1e6);
        if (!answered) ++failures;
        if (!p.all_stopping()) ++failures;
    }
    ::close(osc_fd);
    stalled.let_go();
    for (auto& j : jobs) (void)j->read_reply(std::chrono::seconds(30));
    std::sort(us.begin(), us.end());
    const auto pct = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    st.counters["p50_ms"] = pct(0.50) / 1000.0;
    st.counters["p99_ms"] = pct(0.99) / 1000.0;
    st.counters["max_ms"] = us.back() / 1000.0;
    st.counters["failures"] = static_cast<double>(failures);
    st.counters["goal_ms"] = 5.0;
    st.counters["rounds_not_playing"] = static_cast<double>(not_playing);
}
BENCHMARK(BM_StopAllAnswer)
    ->ArgNames({"hung_file_jobs", "source"})
    ->ArgsProduct({{0, 32}, {kBridge, kApi, kOsc}})
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
