// The separation's spectral transforms over a 3-minute stereo song, chunk by chunk as the
// pipeline calls them (forward transform of each chunk, inverse of one source block), next to
// the same FFTW plans called directly for the same transforms with no windowing or layout work
// (the goal: within 1.2 of it). The difference is what the transforms add around FFTW: the
// window, the turn between FFTW's per-frame spectra and the model's bin-major block (an 11 MB
// block written and read again per chunk, which the reference never touches), and the
// overlap-add. And the resident memory of a whole 10-minute split with a tiny model
// (`rss_growth_MB`; the goal: at most 1.5 GB).

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "../stem-splitter-core/tests/tiny_models.hpp"
#include "bench_memory.hpp"
#include "quibex_core/vocal_removal/split_job.hpp"
#include "stem_splitter_core/core/audio.hpp"
#include "stem_splitter_core/core/dsp.hpp"
#include "stem_splitter_core/core/splitter.hpp"

namespace {

namespace dsp = stem_splitter_core::core::dsp;
namespace fs = std::filesystem;

const std::size_t kSongFrames = 180 * 44100;
const std::size_t kHop = stem_splitter_core::core::splitter::local_model_manifest().hop;
const std::size_t kChunks = (kSongFrames + kHop - 1) / kHop;

std::vector<float> song_channel(double freq) {
    std::vector<float> s(kSongFrames + dsp::kChunk);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * freq * i / 44100.0));
    return s;
}

void BM_PipelineTransforms(benchmark::State& state) {
    const auto left = song_channel(440.0), right = song_channel(660.0);
    dsp::fft_cache().get_or_create(dsp::kFftSize);
    std::vector<float> block(dsp::kBlock);  // reused across chunks, as the pipeline does
    std::vector<std::pair<std::vector<float>, std::vector<float>>> out;  // likewise
    for (auto _ : state) {
        for (std::size_t c = 0; c < kChunks; ++c) {
            std::span<const float> l(left.data() + c * kHop, dsp::kChunk), r(right.data() + c * kHop, dsp::kChunk);
            dsp::stft_cac_stereo_into(l, r, block);
            std::vector<std::span<const float>> blocks{block};
            dsp::istft_cac_stereo_parallel_into(blocks, dsp::kBins, dsp::kFrames, out);
            benchmark::DoNotOptimize(out[0].first.data());
        }
    }
    state.counters["chunks"] = static_cast<double>(kChunks);
}
BENCHMARK(BM_PipelineTransforms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the very plans the transforms run (taken from the plan cache), on the same
// frames of the same song, each channel from its own signal, in the same number. Only the copy
// that puts a frame into an aligned array is added (the plans were made for aligned arrays, and
// the song's frames are not); no window, no change of layout, no overlap-add.
void BM_DirectFftwPlans(benchmark::State& state) {
    const auto left = song_channel(440.0), right = song_channel(660.0);
    const auto entry = dsp::fft_cache().get_or_create(dsp::kFftSize);
    const auto fwd = static_cast<fftwf_plan>(entry->forward);
    const auto inv = static_cast<fftwf_plan>(entry->inverse);
    float* frame = fftwf_alloc_real(dsp::kFftSize);
    fftwf_complex* spec = fftwf_alloc_complex(dsp::kFftSize / 2 + 1);
    for (auto _ : state) {
        for (std::size_t c = 0; c < kChunks; ++c) {
            for (const auto* x : {&left, &right}) {
                for (std::size_t t = 0; t < dsp::kFrames; ++t) {
                    const float* src = x->data() + c * kHop + t * dsp::kHop;
                    std::copy(src, src + dsp::kFftSize, frame);
                    fftwf_execute_dft_r2c(fwd, frame, spec);
                    fftwf_execute_dft_c2r(inv, spec, frame);
                    benchmark::DoNotOptimize(frame[0]);
                }
            }
        }
    }
    fftwf_free(frame);
    fftwf_free(spec);
}
BENCHMARK(BM_DirectFftwPlans)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitTenMinutes(benchmark::State& state) {
    char tmpl[] = "/tmp/stems_bench_XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    tiny_models::write_separation_model(dir / "tiny.onnx", {1.0f, 0.5f, 0.25f, 0.0f}, {0.0f, 0.0f, 0.5f, 0.0f});
    {
        stem_splitter_core::core::audio::AudioData a{{}, 44100, 2};
        a.samples.resize(600ull * 44100 * 2);
        for (std::size_t i = 0; i < a.samples.size(); ++i)
            a.samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * (i / 2) / 44100.0));
        (void)stem_splitter_core::core::audio::write_audio(dir / "song.wav", a);
    }
    double growth = 0.0;
    for (auto _ : state) {
        bench_memory::RssWatch watch;
        auto r = quibex_core::vocal_removal::split_audio_file((dir / "song.wav").string(), (dir / "data").string(), "",
                                                             4, dir / "tiny.onnx");
        if (!r) state.SkipWithError(r.error().c_str());
        growth = watch.growth_mb();
    }
    state.counters["rss_growth_MB"] = growth;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SplitTenMinutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
