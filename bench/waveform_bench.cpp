// The waveform of a 1-hour 16-bit stereo WAV file (635 MB) as the peak cache computes it, next
// to the streamed decode of the same file: the goal is a waveform at no less than the decode
// speed with under 50 MB of added resident memory (counter `rss_growth_MB`).

#include <benchmark/benchmark.h>

#include "bench_files.hpp"
#include "bench_memory.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/stream_measure.hpp"

namespace {

constexpr uint32_t kSeconds = 3600;
constexpr int64_t kFrames = int64_t{kSeconds} * bench_files::kRate;

void BM_HourDecodeStreamed(benchmark::State& state) {
    const std::string path = bench_files::wav_file(kSeconds);
    bench_memory::RssWatch watch;
    for (auto _ : state) benchmark::DoNotOptimize(quibex_core::stream_measure::summarize_file(path).value().frames);
    state.counters["rss_growth_MB"] = watch.growth_mb();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_HourWaveform(benchmark::State& state) {
    const std::string path = bench_files::wav_file(kSeconds);
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        auto bins = quibex_core::peak_cache::waveform_job(path, 65536);
        benchmark::DoNotOptimize(bins.value().data());
    }
    state.counters["rss_growth_MB"] = watch.growth_mb();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_HourDecodeStreamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HourWaveform)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
