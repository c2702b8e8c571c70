// One engine pass (run every 16 ms under the state lock) with 64 playing instances, each
// holding a loop with markers and a skip block, the clock moving 16 ms per pass so loop
// passes are queued and markers are checked as in a show. Goal: well under 1 ms a pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;

struct Show {
    explicit Show(bool crossfade) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        const std::string clip = (dir / "clip.wav").string();
        audio_fixtures::write_wav_f32(clip, 2, 48000, std::vector<float>(48000 * 2 * 10, 0.01f));

        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        qb::SessionData s;
        for (int i = 0; i < 100; ++i) {
            qb::ButtonData b;
            b.name = "Clip " + std::to_string(i);
            b.file_path = clip;
            s.buttons.push_back(b);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);

        quibex_core::audio_backend::NullDeviceScript dev;
        dev.name = "Main";
        qs::StateServices services;
        services.host = std::make_shared<quibex_core::audio_backend::NullHost>(
            std::vector<quibex_core::audio_backend::NullDeviceScript>{dev}, 0);
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        state = qs::AppState::init(std::move(db), std::nullopt, std::move(services));
        for (std::size_t i = 0; i < 64; ++i) {
            qb::ClipPlaybackEditor ed;
            for (int m = 0; m < 8; ++m) {
                qb::PlaybackMarker mk;
                mk.id = "m" + std::to_string(m);
                mk.position_secs = 0.6f + 1.1f * static_cast<float>(m);
                ed.markers.push_back(mk);
            }
            qb::LoopBlock lb;
            lb.id = "L1";
            lb.start_secs = 0.5f;
            lb.end_secs = 2.5f + 0.01f * static_cast<float>(i);
            if (crossfade) lb.crossfade_secs = 0.05f;  // passes come from a decoded buffer
            ed.loop_blocks.push_back(lb);
            qb::SkipBlock sb;
            sb.id = "s1";
            sb.start_secs = 8.0f;
            sb.end_secs = 9.0f;
            ed.skip_blocks.push_back(sb);
            state->buttons[i].editor_metadata = ed;
            state->buttons[i].quick_fire = true;
            state->play_or_stop_with_source_inner(i, qs::TriggerSource::Internal, 0);
        }
    }
    ~Show() {
        state->session_finalized = true;
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::shared_ptr<qs::ManualClock> clock = std::make_shared<qs::ManualClock>();
    std::unique_ptr<qs::ManualClock::PlaybackClockGuard> playback = clock->drive_playback_clock();
    std::unique_ptr<qs::AppState> state;
};

// Plain loops decode their region once and queue every later pass from memory, as crossfaded
// ones do; what is left of a queueing moment is mostly the audit entry's database write.
void BM_TickPlayback64Looping(benchmark::State& st) {
    Show show(st.range(0) != 0);
    for (auto _ : st) {
        show.clock->advance_ms(16);
        show.state->tick_playback();
    }
    st.counters["instances"] = static_cast<double>(show.state->cart_a.size());
}
BENCHMARK(BM_TickPlayback64Looping)->ArgName("crossfade")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The pass itself between queueing moments: fades, meters, markers and boundary checks.
void BM_TickPlayback64Steady(benchmark::State& st) {
    Show show(false);
    show.clock->advance_ms(600);
    show.state->tick_playback();
    for (auto _ : st) show.state->tick_playback();
}
BENCHMARK(BM_TickPlayback64Steady)->Unit(benchmark::kMicrosecond);

}  // namespace
