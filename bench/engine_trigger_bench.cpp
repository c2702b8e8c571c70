// Triggers against the show as the program wires it (pooled actions and clip starts, the audit
// journal on its own thread), with 100 slots of real WAV files on a scripted output:
// - the HTTP API's trigger answer (audit entry, trigger, the start's file opened and first
//   block decoded, the slot's record) with 0, 5 000 and 100 000 entries in the audit log;
//   goal: the same within noise, under 2 ms;
// - the same answer at 100 000 entries in rounds with and without a save every 250 ms (after
//   a swap of two slots), interleaved; goal: the p99 under saves within 2x of the p99 without;
// - engine passes per second (the 16 ms loop: step, snapshot, push) while 100 remote triggers
//   a second come in, with the default 5 000 entries; goal: at least 55;
// - one engine pass while nothing plays and nothing else touches the show (only the clock
//   moves): its time and the heap allocations it makes, the idle engine thread's whole cost;
// - the first fire of a slot with a crossfaded loop against a repeat of it: the answer and the
//   time until the start is committed; goal: the first as fast as a repeat;
// - the HTTP API's trigger answer, 10 a second, while busy processes keep the CPUs this process
//   may run on taken QUIBEX_START_LOAD_PER_CPU times over (3 by default: run it under
//   `taskset -c 4-7` to load only those), with the engine pass running as in the program: the
//   starts refused as "the storage does not answer" (every file is in the page cache, so each
//   is a refusal for want of a CPU), those answered later than the storage bound (each refused
//   when that bound was real time), and the slowest answer. QUIBEX_START_LOAD_SECS sets the
//   run's length (10 s).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "audio_fixtures.hpp"
#include "bench_load.hpp"
#include "bench_audit_log.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/app/engine_loop.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/commands/commands.hpp"

// Every heap allocation of the program is counted, so a bench can report its allocations.
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replacements pair with each other; the compiler cannot see that and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
namespace app = velko_quibex::app;
namespace cmd = velko_quibex::commands;

struct Show {
    // With `loops`, every clip is 4 s long and loops 0.5..3.5 s with a 0.5 s crossfade.
    explicit Show(std::size_t audit_entries, bool loops = false) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        qb::SessionData s;
        for (int i = 0; i < 100; ++i) {
            const std::string clip = (dir / ("clip" + std::to_string(i) + ".wav")).string();
            const std::size_t secs = loops ? 4 : 2;
            audio_fixtures::write_wav_f32(clip, 2, 48000, std::vector<float>(48000 * 2 * secs, 0.01f * (i % 10)));
            qb::ButtonData b;
            b.name = "Clip " + std::to_string(i);
            b.file_path = clip;
            b.retrigger_mode = qb::RetriggerMode::Restart;
            if (loops) {
                qb::LoopBlock loop;
                loop.id = "L1";
                loop.start_secs = 0.5f;
                loop.end_secs = 3.5f;
                loop.crossfade_secs = 0.5f;
                qb::ClipPlaybackEditor ed;
                ed.loop_blocks.push_back(loop);
                b.editor_metadata = ed;
            }
            s.buttons.push_back(b);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);
        bench_audit::fill(db, id.value(), static_cast<std::int64_t>(audit_entries));

        quibex_core::audio_backend::NullDeviceScript dev;
        dev.name = "Main";
        qs::StateServices services;
        services.host = std::make_shared<quibex_core::audio_backend::NullHost>(
            std::vector<quibex_core::audio_backend::NullDeviceScript>{dev}, 0);
        services.clock = std::make_shared<qs::SystemClock>();
        services.runner = std::make_shared<qs::PooledActionRunner>();
        services.starts = std::make_shared<qs::PooledStartRunner>();
        show = app::make_show(std::move(db), std::nullopt, app::ShowSettings{}, std::move(services));
        handle = *show->state_handle();

        auto g = handle.lock();
        g->debounce_ms = 0;
        g->audit_retention_limit = 100'000;
        g->save_session();
        g->flush_disk_writes();
    }
    ~Show() {
        handle.lock()->session_finalized = true;
        handle = {};
        show.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string ref(std::size_t i) const {
        char text[16];
        std::snprintf(text, sizeof text, "ID:%03zu", i % 100 + 1);
        return text;
    }

    fs::path dir;
    std::unique_ptr<app::Show> show;
    qs::StateHandle handle;
};

void BM_TriggerAnswer(benchmark::State& state) {
    Show show(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        auto answer = cmd::trigger_clip_ref_with_source(show.handle, show.ref(i++), qs::TriggerSource::OpenControlApi);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["audit_entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TriggerAnswer)->Arg(0)->Arg(5000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The trigger answer at 100 000 stored entries, side by side: rounds of one second without
// saves and rounds with a save every 250 ms (after a swap of two slots, as the operator's edits
// make them), interleaved; the p99 and the worst of each. Goal: the p99 under saves within 2x
// of the p99 without.
void BM_TriggerAnswerUnderSavesEvery250ms(benchmark::State& state) {
    Show show(100'000);
    std::vector<double> quiet, saving;
    std::size_t i = 0, saves = 0;
    for (auto _ : state) {
        for (int with_saves = 0; with_saves < 2; ++with_saves) {
            std::atomic<bool> stop{false};
            std::thread saver;
            if (with_saves)
                saver = std::thread([&] {
                    auto next = std::chrono::steady_clock::now();
                    while (!stop.load()) {
                        {
                            auto g = show.handle.lock();
                            std::swap(g->buttons[10 + saves % 40], g->buttons[60 + saves % 40]);
                            g->save_session();
                        }
                        ++saves;
                        next += std::chrono::milliseconds(250);
                        std::this_thread::sleep_until(next);
                    }
                });
            auto& samples = with_saves ? saving : quiet;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < end) {
                const auto t0 = std::chrono::steady_clock::now();
                auto answer = cmd::trigger_clip_ref_with_source(show.handle, show.ref(i++), qs::TriggerSource::OpenControlApi);
                benchmark::DoNotOptimize(answer);
                samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
            stop = true;
            if (saver.joinable()) saver.join();
        }
    }
    auto report = [&](std::vector<double>& v, const std::string& name) {
        std::sort(v.begin(), v.end());
        state.counters[name + "_p50_ms"] = v[v.size() / 2];
        state.counters[name + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
        state.counters[name + "_max_ms"] = v.back();
        state.counters[name + "_n"] = static_cast<double>(v.size());
    };
    report(quiet, "no_saves");
    report(saving, "saves");
    state.counters["saves"] = static_cast<double>(saves);
}
BENCHMARK(BM_TriggerAnswerUnderSavesEvery250ms)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnginePassesUnder100TriggersPerSecond(benchmark::State& state) {
    Show show(5000);
    velko_quibex::bridge::EventHub hub;
    auto running = std::make_shared<std::atomic<bool>>(true);
    app::EngineLoop loop(*show.show, hub, running, {});
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::size_t triggers = 0;
        std::thread remote([&] {
            // 100 a second, as a flood of OSC messages delivers them.
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                (void)cmd::trigger_clip_ref_with_source(show.handle, show.ref(triggers++), qs::TriggerSource::Osc);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t passes = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(app::ENGINE_PASS_INTERVAL);
            loop.pass(std::chrono::steady_clock::now());
            ++passes;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        remote.join();
        state.counters["passes_per_sec"] = static_cast<double>(passes) / secs;
        state.counters["triggers_per_sec"] = static_cast<double>(triggers) / secs;
    }
}
BENCHMARK(BM_EnginePassesUnder100TriggersPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleEnginePass(benchmark::State& state) {
    Show show(5000);
    {
        // A show as an operator keeps it: a few playlists and gangs beside the slots.
        auto g = show.handle.lock();
        for (int p = 0; p < 4; ++p) {
            quibex_core::playlist::PlaylistData list;
            list.id = static_cast<std::uint32_t>(p + 1);
            list.name = "Playlist " + std::to_string(p + 1);
            for (int t = 0; t < 8; ++t) list.tracks.push_back(show.dir / ("clip" + std::to_string(t) + ".wav"));
            g->playlists.push_back(list);
        }
        for (int k = 0; k < 4; ++k) {
            qb::GangData gang;
            gang.id = "GNG:00" + std::to_string(k + 1);
            gang.name = "Gang " + std::to_string(k + 1);
            g->gangs.push_back(gang);
        }
    }
    velko_quibex::bridge::EventHub hub;
    auto running = std::make_shared<std::atomic<bool>>(true);
    app::EngineLoop loop(*show.show, hub, running, {});
    for (int i = 0; i < 100; ++i) loop.pass(std::chrono::steady_clock::now());  // meters settle
    std::uint64_t allocations = 0;
    std::uint64_t passes = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load();
        loop.pass(std::chrono::steady_clock::now());
        allocations += g_allocations.load() - before;
        ++passes;
    }
    state.counters["allocations_per_pass"] = static_cast<double>(allocations) / static_cast<double>(passes);
}
BENCHMARK(BM_IdleEnginePass)->Unit(benchmark::kMicrosecond);

// The first fire of each of 100 slots with a crossfaded loop, and a repeat of each after a stop,
// side by side: the answer, and the time until the start is committed (the voice is with the
// mixer and sounds at the next callback). The project has been open for a second of engine
// passes, as it is before an operator's first fire.
void BM_CrossfadedLoopFirstFireAndRepeat(benchmark::State& state) {
    Show show(0, true);
    const auto opened = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - opened < std::chrono::seconds(1)) {
        show.handle.lock()->tick_playback();
        std::this_thread::sleep_for(app::ENGINE_PASS_INTERVAL);
    }
    std::vector<double> first_answer, first_start, repeat_answer, repeat_start;
    auto fire = [&](std::size_t slot, std::vector<double>& answer_ms, std::vector<double>& start_ms) {
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = cmd::trigger_clip_ref_with_source(show.handle, show.ref(slot), qs::TriggerSource::OpenControlApi);
        benchmark::DoNotOptimize(answer);
        const auto t1 = std::chrono::steady_clock::now();
        for (;;) {
            {
                auto g = show.handle.lock();
                if (std::any_of(g->cart_a.begin(), g->cart_a.end(), [&](const auto& c) { return c.button_idx == slot; }))
                    break;
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto t2 = std::chrono::steady_clock::now();
        answer_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        start_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        show.handle.lock()->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", true);
        // Until the stopped instance has gone, so that the next fire starts a new one.
        const auto stopped = std::chrono::steady_clock::now();
        for (;;) {
            {
                auto g = show.handle.lock();
                g->tick_playback();
                if (std::none_of(g->cart_a.begin(), g->cart_a.end(), [&](const auto& c) { return c.button_idx == slot; }))
                    break;
            }
            if (std::chrono::steady_clock::now() - stopped > std::chrono::seconds(5)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (auto _ : state) {
        for (std::size_t slot = 0; slot < 100; ++slot) {
            fire(slot, first_answer, first_start);
            fire(slot, repeat_answer, repeat_start);
        }
    }
    auto p50 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["first_answer_p50_ms"] = p50(first_answer);
    state.counters["repeat_answer_p50_ms"] = p50(repeat_answer);
    state.counters["first_started_p50_ms"] = p50(first_start);
    state.counters["repeat_started_p50_ms"] = p50(repeat_start);
}
BENCHMARK(BM_CrossfadedLoopFirstFireAndRepeat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench_load::CpuHogs;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

void BM_TriggerAnswerUnderCpuLoad(benchmark::State& state) {
    Show show(5000);
    velko_quibex::bridge::EventHub hub;
    auto running = std::make_shared<std::atomic<bool>>(true);
    app::EngineLoop loop(*show.show, hub, running, {});
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1u;
    const auto per_cpu = static_cast<unsigned>(env_number("QUIBEX_START_LOAD_PER_CPU", 3));
    const auto secs = std::chrono::duration<double>(env_number("QUIBEX_START_LOAD_SECS", 10));
    std::size_t fired = 0, refused = 0, slower_than_bound = 0;
    std::vector<double> took_ms;
    for (auto _ : state) {
        CpuHogs hogs(per_cpu * cpus);
        std::atomic<bool> stop{false};
        std::thread pass([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                loop.pass(std::chrono::steady_clock::now());
                next += app::ENGINE_PASS_INTERVAL;
                std::this_thread::sleep_until(next);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        auto next = t0;
        while (std::chrono::steady_clock::now() - t0 < secs) {
            const auto a = std::chrono::steady_clock::now();
            auto answer =
                cmd::trigger_clip_ref_with_source(show.handle, show.ref(fired++), qs::TriggerSource::OpenControlApi);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
            took_ms.push_back(ms);
            if (const auto* e = std::get_if<cmd::Error>(&answer);
                e && e->text.find("the storage does not answer") != std::string::npos)
                ++refused;
            if (ms > static_cast<double>(qs::AppState::kStartOpenBound.count())) ++slower_than_bound;
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        stop = true;
        pass.join();
    }
    std::sort(took_ms.begin(), took_ms.end());
    state.counters["busy_processes"] = static_cast<double>(per_cpu * cpus);
    state.counters["fired"] = static_cast<double>(fired);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["slower_than_bound"] = static_cast<double>(slower_than_bound);
    state.counters["answer_p50_ms"] = took_ms.empty() ? 0.0 : took_ms[took_ms.size() / 2];
    state.counters["answer_p99_ms"] = took_ms.empty() ? 0.0 : took_ms[took_ms.size() * 99 / 100];
    state.counters["answer_max_ms"] = took_ms.empty() ? 0.0 : took_ms.back();
}
BENCHMARK(BM_TriggerAnswerUnderCpuLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
