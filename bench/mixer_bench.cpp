// Cost of one audio callback period (64 frames at 48 kHz) for N stereo voices, with and
// without a speed change on every voice, and the cost of a trigger up to its first sample.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kPeriod = 64;

std::shared_ptr<const std::vector<float>> tone_samples() {
    static auto samples = [] {
        auto v = std::make_shared<std::vector<float>>(kRate * 2);
        for (size_t f = 0; f < kRate; ++f) (*v)[f * 2] = (*v)[f * 2 + 1] = 0.1f * std::sin(0.05f * static_cast<float>(f));
        return std::shared_ptr<const std::vector<float>>(v);
    }();
    return samples;
}

// One endless voice per player, metered like a clip on an output.
void BM_CallbackPeriod(benchmark::State& state) {
    const auto voices = static_cast<size_t>(state.range(0));
    const float speed = state.range(1) ? 0.9f : 1.0f;
    auto worker = std::make_shared<AudioWorker>(false);
    Mixer mixer(2, kRate, worker);
    auto meter = std::make_shared<MeterState>();
    std::vector<std::unique_ptr<VolumeControlledPlayer>> players;
    for (size_t i = 0; i < voices; ++i) {
        players.push_back(VolumeControlledPlayer::connect_new_with_meter(mixer, meter));
        SourcePtr s = std::make_unique<RepeatForever>(
            std::make_unique<quibex_core::loop_buffer::LoopBufferSource>(quibex_core::loop_buffer::LoopBuffer{tone_samples(), kRate, 2}));
        players.back()->append_source(with_varispeed(std::move(s), speed));
    }
    std::vector<float> out(kPeriod * 2);
    size_t periods = 0;
    for (auto _ : state) {
        if (++periods % 32 == 0) {  // the decode worker's share runs on its own thread
            state.PauseTiming();
            worker->service();
            state.ResumeTiming();
        }
        mixer.render(out.data(), kPeriod);
        benchmark::DoNotOptimize(out.data());
    }
    // The period lasts 1333 µs: compare the time per iteration with it.
    state.counters["underruns"] = static_cast<double>(mixer.underruns());
}
BENCHMARK(BM_CallbackPeriod)->ArgsProduct({{1, 16, 64, 256}, {0, 1}})->ArgNames({"voices", "varispeed"});

// A trigger: build the chain, decode the first block and queue it; the next period plays it.
void BM_TriggerToFirstSample(benchmark::State& state) {
    auto worker = std::make_shared<AudioWorker>(false);
    Mixer mixer(2, kRate, worker);
    std::vector<float> out(kPeriod * 2);
    for (auto _ : state) {
        VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
        auto player = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
        player->append_loop_buffer({tone_samples(), kRate, 2}, 1.0f, 1.0f);
        mixer.render(out.data(), kPeriod);
        if (out[2] == 0.0f) state.SkipWithError("first sample not in the next period");
        state.PauseTiming();
        player.reset();
        mixer.render(out.data(), kPeriod);
        worker->service();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TriggerToFirstSample);

}  // namespace
