// Decoding a whole 10-minute file as `quibex-probe decode` does (streamed, one block at a time,
// frames counted and the peak found) next to a bare FFmpeg loop that decodes and converts to
// float the same way (the goal: within 1.10 of it), and next to the former whole-file decode
// into memory, for 16-bit WAV, FLAC and MP3. The counter `rss_growth_MB` is the resident
// memory the job added at its height.
//
// Then the playability probe that every file entering a slot or a playlist passes (its first
// and last second decoded, the end found by seeks) on the same 10-minute files, next to the
// whole decode it spares, and on a 1-minute file to show its cost does not grow with length.

#include <benchmark/benchmark.h>

#include "bench_files.hpp"
#include "bench_memory.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/probe.hpp"
#include "quibex_core/stream_measure.hpp"

namespace {

constexpr uint32_t kSeconds = 600;

std::string file_for(int format, uint32_t seconds = kSeconds) {
    switch (format) {
        case 0: return bench_files::wav_file(seconds);
        case 1: return bench_files::encoded_file(seconds, "flac", "flac", "flac");
        default: return bench_files::encoded_file(seconds, "libmp3lame", "mp3", "mp3");
    }
}

const char* format_name(int format) { return format == 0 ? "wav16" : format == 1 ? "flac" : "mp3"; }

template <class Job>
void run(benchmark::State& state, Job job, uint32_t seconds = kSeconds) {
    const std::string path = file_for(static_cast<int>(state.range(0)), seconds);
    if (path.empty()) {
        state.SkipWithError("the encoder for this format is missing");
        return;
    }
    state.SetLabel(format_name(static_cast<int>(state.range(0))));
    bench_memory::RssWatch watch;
    size_t samples = 0;
    for (auto _ : state) {
        samples = job(path);
        benchmark::DoNotOptimize(samples);
    }
    state.counters["rss_growth_MB"] = watch.growth_mb();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples / 2));
}

void BM_DecodeBareFfmpegToFloat(benchmark::State& state) { run(state, bench_files::bare_ffmpeg_to_float); }

void BM_DecodeStreamed(benchmark::State& state) {
    run(state, [](const std::string& path) {
        auto s = quibex_core::stream_measure::summarize_file(path);
        return static_cast<size_t>(s.value().frames * s.value().channels);
    });
}

// The former way: every sample gathered in memory, then the peak.
void BM_DecodeWholeFileIntoMemory(benchmark::State& state) {
    run(state, [](const std::string& path) {
        auto d = quibex_core::playback::decode_file(path);
        benchmark::DoNotOptimize(quibex_core::stream_measure::peak_magnitude(d.value().samples));
        return d.value().samples.size();
    });
}

// The probe: what a file costs to be let into a slot or a playlist.
size_t probe(const std::string& path) {
    auto r = quibex_core::playback::probe_playable(path);
    return static_cast<size_t>(r.value().frames * r.value().channels);
}
void BM_ProbePlayable(benchmark::State& state) { run(state, probe); }
void BM_ProbePlayableOneMinute(benchmark::State& state) { run(state, probe, 60); }

BENCHMARK(BM_DecodeBareFfmpegToFloat)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStreamed)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeWholeFileIntoMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbePlayable)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProbePlayableOneMinute)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
