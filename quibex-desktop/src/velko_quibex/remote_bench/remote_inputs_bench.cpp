// The remote inputs under load on loopback, against a live show on NullHost (the HTTP API is
// measured in bench/http_bench.cpp):
// - an OSC datagram that fires a clip: the time until the listener has started the clip, and the
//   audio blocks of 256 frames rendered after that until the clip's first sample is heard.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/osc_control.hpp"

namespace {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
using quibex_core::audio_backend::NullDeviceScript;
using quibex_core::audio_backend::NullHost;
using Clock = std::chrono::steady_clock;

// Frames per render call; at the clip's 48000 Hz one block lasts 256 / 48000 s, about 5.3 ms.
constexpr std::size_t kBlock = 256;

// A show of 18 one-second clips (one desktop page) whose samples are all 0.25.
struct Show {
    // Builds the session in a fresh database first and only then moves that database into the
    // state, so the show starts with its clips already saved.
    Show() {
        host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{device()}, 0);
        const std::string clip = dir.file("clip.wav");
        // Two channels of 48000 samples make one second. The constant level is never zero, so the
        // first non-zero output sample marks the clip's start.
        audio_fixtures::write_wav_f32(clip, 2, 48000, std::vector<float>(48000 * 2, 0.25f));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir.path() / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir.path());
        qb::SessionData s;
        for (int i = 0; i < 18; ++i) {
            qb::ButtonData b;
            b.name = "Clip " + std::to_string(i + 1);
            b.file_path = clip;
            s.buttons.push_back(b);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        handle = qs::StateHandle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));
    }
    // Runs before any member is destroyed, while the state behind the handle still exists.
    ~Show() { handle.lock()->session_finalized = true; }

    static NullDeviceScript device() {
        NullDeviceScript d;
        d.name = "Main";
        return d;
    }

    // Declared first so that it is destroyed last, after the handle to the state whose database
    // and clip lie in this directory.
    audio_fixtures::TempDir dir;
    audio_fixtures::ManualWorker worker;
    std::shared_ptr<NullHost> host;
    std::shared_ptr<qs::ManualClock> clock = std::make_shared<qs::ManualClock>();
    // Made from `clock`, so it has to be declared after it.
    std::unique_ptr<qs::ManualClock::PlaybackClockGuard> playback = clock->drive_playback_clock();
    qs::StateHandle handle;
};

// Runs one of the remote threads for the lifetime of the object.
struct Worker {
    // Returns only once the body has reported its port through the callback, so `port` is ready
    // for use. The promise lives in this constructor's frame, and the wait has no time limit: the
    // body must report exactly once, while the constructor is waiting.
    template <class Body>
    explicit Worker(Body body) : running(std::make_shared<std::atomic<bool>>(true)) {
        std::promise<std::uint16_t> bound;
        auto got = bound.get_future();
        thread = std::thread([&, body] { body(running, [&bound](std::uint16_t p) { bound.set_value(p); }); });
        port = got.get();
    }
    // The flag has to be cleared before the join, which lasts until the body notices it and
    // returns.
    ~Worker() {
        running->store(false);
        thread.join();
    }
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    std::uint16_t port = 0;
};

// "/quibex/id/N" with no arguments, padded as OSC wants.
std::string osc_fire(int slot) {
    std::string d = "/quibex/id/" + std::to_string(slot);
    // The terminating zero is added before the padding, so it is there even when the length is
    // already a multiple of four. For slot 1 the 12 characters become 13 and are padded to 16; the
    // type tag brings the datagram to 20 bytes.
    d.push_back('\0');
    while (d.size() % 4) d.push_back('\0');
    // The explicit length keeps the three zero bytes, which a plain literal would lose at the
    // first one.
    d += std::string(",\0\0\0", 4);
    return d;
}

// `slot` counts from zero while the OSC address counts from one, so osc_fire(1) is seen here as
// slot 0. A finished cart does not count, even if it is still listed.
bool started(const Show& show, std::size_t slot) {
    auto g = show.handle.lock();
    for (const auto& c : g->cart_a)
        if (c.button_idx == slot && !c.state.is_finished()) return true;
    for (const auto& l : g->exclusive_carts)
        for (const auto& c : l)
            if (c.button_idx == slot && !c.state.is_finished()) return true;
    return false;
}

void BM_OscToFirstSample(benchmark::State& st) {
    Show show;
    // Declared after `show`, so its thread is joined before the show it refers to is destroyed.
    // Port 0 lets the system pick a free one.
    Worker listener([&](auto running, auto bound) {
        velko_quibex::osc_control::run_osc_listener("127.0.0.1:0", show.handle, running, bound);
    });
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto rec = show.host->last_open_output();
    if (!rec) {
        // SkipWithError only marks the run as failed; the function still has to return by itself.
        st.SkipWithError("no output stream on NullHost");
        ::close(sock);
        return;
    }
    const auto render_block = [&] {
        // The worker is serviced once before each block, so a count of blocks is also a count of
        // worker passes.
        show.worker.worker->service();
        return NullHost::render_f32(*rec, kBlock);
    };
    double handled_us = 0, blocks = 0, worst_blocks = 0;
    std::size_t n = 0;
    for (auto _ : st) {
        const std::string d = osc_fire(1);
        // Taken after the datagram is built, so the figure covers the send, the listener's work
        // and the polling for the started clip.
        const auto t0 = Clock::now();
        ::sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        while (!started(show, 0)) std::this_thread::yield();
        handled_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        int k = 0;
        for (;;) {
            // Counts the block being rendered, so a clip heard at once gives 1, not 0.
            ++k;
            const auto out = render_block();
            if (std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; })) break;
            // Gives up after 1001 blocks, about 5.3 s of audio at 48000 Hz and well past the
            // length of the clip.
            if (k > 1000) {
                st.SkipWithError("the clip was never heard");
                break;
            }
        }
        blocks += k;
        worst_blocks = std::max<double>(worst_blocks, k);
        ++n;
        st.PauseTiming();
        // Stop everything and render silence again before the next datagram.
        show.handle.lock()->stop_all_with_source_impl(qs::TriggerSource::Internal, "bench", true);
        // Untimed: 64 rounds advance the show's clock by 1024 ms and render 16384 frames.
        for (int i = 0; i < 64; ++i) {
            render_block();
            show.clock->advance_ms(16);
            show.handle.lock()->tick_playback();
        }
        st.ResumeTiming();
    }
    ::close(sock);
    // The lower bound of 1 avoids dividing by zero when no iteration was completed.
    st.counters["datagram_to_start_us"] = handled_us / static_cast<double>(std::max<std::size_t>(n, 1));
    st.counters["blocks_to_first_sample"] = blocks / static_cast<double>(std::max<std::size_t>(n, 1));
    st.counters["worst_blocks"] = worst_blocks;
}
// Real time is used because part of the work happens on the listener's thread, which the main
// thread's CPU time leaves out.
BENCHMARK(BM_OscToFirstSample)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace
