// Cost of one audio callback period (64 frames at 48 kHz) for N clips played from real files
// (16-bit WAV, FLAC, MP3) through metered players, as the engine plays them, with and without a
// speed change on every voice; and the time from a trigger to its first sample for each format.
// The files are made in the set-up (the project's WAV writer, FFmpeg's encoders) in a scratch
// folder that is removed at exit.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "audio_encode.hpp"
#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kPeriod = 64;
constexpr double kPeriodSecs = static_cast<double>(kPeriod) / kRate;
// Long enough that no voice ends within a run of kPeriods periods.
constexpr size_t kPeriods = 12000;
constexpr size_t kFileSecs = 20;

enum Format { kWav16 = 0, kFlac = 1, kMp3 = 2, kWav16At44k = 3 };
const char* const kFormatNames[] = {"wav16", "flac", "mp3", "wav16_44k"};

class Files {
public:
    Files() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("quibex-mixer-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path(Format f) {
        auto& p = paths_[f];
        if (p.empty()) p = make(f);
        return p;
    }

private:
    static std::vector<float> tone(uint32_t rate) {
        std::vector<float> s(static_cast<size_t>(rate) * kFileSecs * 2);
        for (size_t f = 0; f < s.size() / 2; ++f)
            s[f * 2] = s[f * 2 + 1] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / rate));
        return s;
    }
    std::string make(Format f) {
        const char* ext = f == kFlac ? ".flac" : f == kMp3 ? ".mp3" : ".wav";
        const auto path = (dir_ / (std::string(kFormatNames[f]) + ext)).string();
        const uint32_t rate = f == kWav16At44k ? 44100 : kRate;
        const auto s = tone(rate);
        if (f == kWav16 || f == kWav16At44k) {
            auto w = quibex_core::audio_conversion::Pcm16WavWriter::create(path, 2, rate);
            if (!w) throw std::runtime_error(w.error());
            std::vector<int16_t> pcm(s.size());
            for (size_t i = 0; i < s.size(); ++i) pcm[i] = quibex_core::audio_conversion::float_to_pcm16(s[i]);
            if (auto e = w.value().write(pcm)) throw std::runtime_error(*e);
            if (auto e = w.value().finalize()) throw std::runtime_error(*e);
        } else {
            auto e = audio_fixtures::encode_file(path, f == kFlac ? "flac" : "libmp3lame", 2, rate, s);
            if (!e.empty()) throw std::runtime_error(e);
        }
        return path;
    }
    std::filesystem::path dir_;
    std::string paths_[4];
};

// CPU time of this thread: the worker's share must not count time the machine gave to others.
double thread_cpu_secs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Files& files() {
    static Files f;
    return f;
}

// N clips, each a file on its own metered player, all on one output mixer and meter: the
// callback's work for a full show. The decode worker's share runs on its own thread in the
// program; here it runs between periods, outside the timing, and is reported apart (its CPU
// time over the time played).
void BM_CallbackPeriod(benchmark::State& state) {
    const auto voices = static_cast<size_t>(state.range(0));
    const auto format = static_cast<Format>(state.range(1));
    const float speed = state.range(2) ? 0.9f : 1.0f;
    const std::string& path = files().path(format);
    auto worker = std::make_shared<AudioWorker>(false);
    Mixer mixer(2, kRate, worker);
    auto meter = std::make_shared<MeterState>();
    std::vector<std::unique_ptr<VolumeControlledPlayer>> players;
    for (size_t i = 0; i < voices; ++i) {
        players.push_back(VolumeControlledPlayer::connect_new_with_meter(mixer, meter));
        if (!players.back()->append_segment(path, 0.5f, 0.0f, std::nullopt, speed)) {
            state.SkipWithError("file did not open");
            return;
        }
    }
    std::vector<float> out(kPeriod * 2);
    size_t periods = 0;
    double worker_secs = 0.0;
    for (auto _ : state) {
        if (++periods % 32 == 0) {
            state.PauseTiming();
            const double t0 = thread_cpu_secs();
            worker->service();
            worker_secs += thread_cpu_secs() - t0;
            state.ResumeTiming();
        }
        mixer.render(out.data(), kPeriod);
        benchmark::DoNotOptimize(out.data());
    }
    // Time per period over the period's length (1333 µs): the goal is below 0.25.
    state.counters["period_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSecs,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["worker_share"] = worker_secs / (static_cast<double>(state.iterations()) * kPeriodSecs);
    state.counters["underruns"] = static_cast<double>(mixer.underruns());
}
BENCHMARK(BM_CallbackPeriod)
    ->ArgsProduct({{16, 256}, {kWav16, kFlac, kMp3}, {0, 1}})
    ->ArgNames({"voices", "format", "varispeed"})
    ->Iterations(kPeriods)
    ->Unit(benchmark::kMicrosecond);

// A trigger as the engine makes it: open the file, build the chain on a metered player, decode
// the first block and queue it; the next period must play it. Time per iteration is the time
// to the first sample (goal below 1 ms).
void BM_TriggerToFirstSample(benchmark::State& state) {
    const auto format = static_cast<Format>(state.range(0));
    const std::string& path = files().path(format);
    auto worker = std::make_shared<AudioWorker>(false);
    Mixer mixer(2, kRate, worker);
    auto meter = std::make_shared<MeterState>();
    std::vector<float> out(kPeriod * 2);
    for (auto _ : state) {
        auto player = VolumeControlledPlayer::connect_new_with_meter(mixer, meter);
        player->append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f);
        mixer.render(out.data(), kPeriod);
        float peak = 0.0f;
        for (float v : out) peak = std::max(peak, std::fabs(v));
        if (peak == 0.0f) state.SkipWithError("first sample not in the next period");
        state.PauseTiming();
        player.reset();
        mixer.render(out.data(), kPeriod);
        worker->service();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TriggerToFirstSample)
    ->Arg(kWav16)->Arg(kFlac)->Arg(kMp3)->Arg(kWav16At44k)
    ->ArgName("format")
    ->Unit(benchmark::kMicrosecond);

// Opening alone (probe and codec set-up), the larger part of a trigger.
void BM_OpenDecoder(benchmark::State& state) {
    const std::string& path = files().path(static_cast<Format>(state.range(0)));
    for (auto _ : state) {
        auto dec = Decoder::open_file(path);
        if (!dec) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(dec);
    }
}
BENCHMARK(BM_OpenDecoder)->Arg(kWav16)->Arg(kFlac)->Arg(kMp3)->ArgName("format")->Unit(benchmark::kMicrosecond);

}  // namespace
