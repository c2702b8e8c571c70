// Loudness of a whole 10-minute 16-bit stereo WAV file as `quibex-probe loudness` measures it
// (streamed through the output meter) next to libebur128 fed by the same streamed decode (the
// goal: within 1.5 of it), and the two meters alone over one minute held in memory.
// libebur128 is loaded at run time with our own declarations of the calls used; the
// reference computes integrated loudness and sample peaks, as the output meter does.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "bench_files.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/meter.hpp"
#include "quibex_core/stream_measure.hpp"

namespace {

// Four benchmarks form two pairs, each timing our meter and libebur128 on the same samples: one
// pair starts from a WAV path, the other from the vector that minute() builds once. Input is
// prepared before the timed loop, while meters, and decoders where used, are made afresh in each
// iteration. Both reference benchmarks get their functions from ebur128() and skip with an error
// if loading failed, so ours still run without the library. Items are counted in frames, which
// makes the rates within a pair comparable.
constexpr uint32_t kSeconds = 600;

struct Ebur128 {
    using Init = void* (*)(unsigned, unsigned long, int);
    using Add = int (*)(void*, const float*, size_t);
    using Global = int (*)(void*, double*);
    using Destroy = void (*)(void**);
    // In libebur128's flags, integrated loudness is bit 2 and sample peak bit 4, and both build on
    // bit 0, the momentary mode: 4 + 1 + 16 = 21.
    static constexpr int kModeIntegratedAndSamplePeak = (1 << 2) | (1 << 0) | (1 << 4);
    // Must stay declared above the function pointers: members initialise in declaration order, and
    // each lookup below reads lib. The handle stays open because the pointers are only valid while
    // the library is loaded.
    void* lib = dlopen("libebur128.so.1", RTLD_NOW);
    Init init = lib ? reinterpret_cast<Init>(dlsym(lib, "ebur128_init")) : nullptr;
    Add add = lib ? reinterpret_cast<Add>(dlsym(lib, "ebur128_add_frames_float")) : nullptr;
    Global global = lib ? reinterpret_cast<Global>(dlsym(lib, "ebur128_loudness_global")) : nullptr;
    Destroy destroy = lib ? reinterpret_cast<Destroy>(dlsym(lib, "ebur128_destroy")) : nullptr;
    bool ok() const { return init && add && global && destroy; }
};

Ebur128& ebur128() {
    // Built on the first call, so the library is loaded once, and only if a benchmark that needs
    // it runs.
    static Ebur128 e;
    return e;
}

void BM_LoudnessFileOurMeter(benchmark::State& state) {
    const std::string path = bench_files::wav_file(kSeconds);
    for (auto _ : state) benchmark::DoNotOptimize(quibex_core::stream_measure::measure_file_loudness(path).value());
    state.SetItemsProcessed(state.iterations() * int64_t{kSeconds} * bench_files::kRate);
}

void BM_LoudnessFileLibebur128(benchmark::State& state) {
    auto& e = ebur128();
    if (!e.ok()) return state.SkipWithError("libebur128 is not installed");
    const std::string path = bench_files::wav_file(kSeconds);
    for (auto _ : state) {
        // Opening is inside the timed loop because our side also starts from a path.
        auto dec = quibex_core::playback::Decoder::open_file(path);
        auto& d = *dec.value();
        void* st = e.init(d.channels(), d.sample_rate(), Ebur128::kModeIntegratedAndSamplePeak);
        // An empty block ends the stream. Blocks hold interleaved samples but the call counts
        // frames, hence the division: 4096 stereo samples are 2048 frames.
        for (auto block = d.read_block(); !block.empty(); block = d.read_block())
            e.add(st, block.data(), block.size() / d.channels());
        double lufs = 0;
        e.global(st, &lufs);
        e.destroy(&st);
        benchmark::DoNotOptimize(lufs);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kSeconds} * bench_files::kRate);
}

const std::vector<float>& minute() {
    static const std::vector<float> s = [] {
        std::vector<float> v(size_t{60} * bench_files::kRate * 2);
        for (size_t f = 0; f < v.size() / 2; ++f)
            for (size_t c = 0; c < 2; ++c) v[f * 2 + c] = bench_files::programme(f, c);
        return v;
    }();
    return s;
}

// Samples held elsewhere, read without taking a copy of them all.
class SpanSource : public quibex_core::playback::Source {
public:
    // Keeps a reference, so the vector must outlive the source; minute()'s static does.
    explicit SpanSource(const std::vector<float>& s) : s_(s) {}
    uint16_t channels() const override { return 2; }
    uint32_t sample_rate() const override { return bench_files::kRate; }
    std::optional<quibex_core::playback::Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override {
        // pos_ never passes the size, so the subtraction cannot wrap. With 10 samples left and
        // 8192 asked for, 10 are copied and returned; after that, 0.
        const size_t n = std::min(samples, s_.size() - pos_);
        std::copy_n(s_.data() + pos_, n, out);
        pos_ += n;
        return n;
    }

private:
    const std::vector<float>& s_;
    size_t pos_ = 0;
};

void BM_MeterOnlyOurs(benchmark::State& state) {
    using namespace quibex_core::playback;
    const auto& s = minute();
    std::vector<float> out(8192);
    for (auto _ : state) {
        // The source cannot rewind and the meter must not carry over the last pass, so both are
        // new each time.
        auto meter = std::make_shared<MeterState>();
        MeteredVolumeSource src(std::make_unique<SpanSource>(s), std::make_shared<SharedVolume>(1.0f), meter);
        // Our time includes SpanSource's copy into out; the reference reads the vector directly.
        for (size_t done = 0; done < s.size(); done += out.size()) src.read(out.data(), std::min(out.size(), s.size() - done));
        benchmark::DoNotOptimize(read_meter(meter.get()).integrated_lufs);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size() / 2));
}

void BM_MeterOnlyLibebur128(benchmark::State& state) {
    auto& e = ebur128();
    if (!e.ok()) return state.SkipWithError("libebur128 is not installed");
    const auto& s = minute();
    for (auto _ : state) {
        void* st = e.init(2, bench_files::kRate, Ebur128::kModeIntegratedAndSamplePeak);
        // The same 8192-sample step as our side, passed as 4096 frames; the last step may be
        // shorter.
        for (size_t done = 0; done < s.size(); done += 8192) e.add(st, s.data() + done, std::min<size_t>(8192, s.size() - done) / 2);
        double lufs = 0;
        e.global(st, &lufs);
        e.destroy(&st);
        benchmark::DoNotOptimize(lufs);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size() / 2));
}

// Wall-clock time sets the rates here, so waiting on file reads counts too.
BENCHMARK(BM_LoudnessFileOurMeter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoudnessFileLibebur128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeterOnlyOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeterOnlyLibebur128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
