// Cost of one audio callback period (64 frames at 48 kHz) for N clips played from real files
// (16-bit WAV, FLAC, MP3) through metered players, as the engine plays them, with and without a
// speed change on every voice; the same show run in real time with the decode pool on its own
// threads, measured from outside; and the time from a trigger to its first sample for each
// format. The files are made in the set-up (the project's WAV writer, FFmpeg's encoders) in a
// scratch folder that is removed at exit.

#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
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

// A show as a benchmark's arguments give it: the number of voices, the format of their file,
// and whether every voice plays with a speed change.
struct Show {
    size_t voices;
    const std::string& path;
    float speed;
    explicit Show(const benchmark::State& state)
        : voices(static_cast<size_t>(state.range(0))),
          path(files().path(static_cast<Format>(state.range(1)))),
          speed(state.range(2) ? 0.9f : 1.0f) {}

    // Its clips, each on its own metered player, all on one mixer and meter (empty: a file did
    // not open).
    std::vector<std::unique_ptr<VolumeControlledPlayer>> players(Mixer& mixer) const {
        auto meter = std::make_shared<MeterState>();
        std::vector<std::unique_ptr<VolumeControlledPlayer>> out;
        for (size_t i = 0; i < voices; ++i) {
            out.push_back(VolumeControlledPlayer::connect_new_with_meter(mixer, meter));
            if (!out.back()->append_segment(path, 0.5f, 0.0f, std::nullopt, speed)) return {};
        }
        return out;
    }
};

// N clips, each a file on its own metered player, all on one output mixer and meter: the
// callback's work for a full show. The decode worker's share runs on its own thread in the
// program; here it runs between periods, outside the timing, and is reported apart (its CPU
// time over the time played).
void BM_CallbackPeriod(benchmark::State& state) {
    const Show show(state);
    auto worker = std::make_shared<AudioWorker>(false);
    Mixer mixer(2, kRate, worker);
    const auto players = show.players(mixer);
    if (players.empty()) {
        state.SkipWithError("file did not open");
        return;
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
    ->ArgsProduct({{16, 64, 256}, {kWav16, kFlac, kMp3}, {0, 1}})
    ->ArgNames({"voices", "format", "varispeed"})
    ->Iterations(kPeriods)
    ->Unit(benchmark::kMicrosecond);

// ---- The show in real time

// A thread's CPU time as the kernel accounts it, read from outside the thread: the nanoseconds
// it ran (schedstat) and its user and system time in clock ticks (stat).
struct ThreadCpu {
    double run_secs = 0.0;
    double tick_secs = 0.0;
};

ThreadCpu thread_cpu(pid_t tid) {
    ThreadCpu c;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream sched(dir + "/schedstat");
    unsigned long long run_ns = 0;
    if (sched >> run_ns) c.run_secs = static_cast<double>(run_ns) * 1e-9;
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the name, which is in parentheses and may hold spaces: utime and stime
    // are the 12th and 13th of them.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i >= 12) ticks += std::stoull(field);
        }
        c.tick_secs = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return c;
}

// The threads of this process with a given name.
std::vector<pid_t> threads_named(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return out;
}

struct ShowFigures {
    size_t workers = 0;
    double worker_max_busy = 0.0;    // the busiest decode thread's CPU time over the time played
    double worker_total_busy = 0.0;  // all decode threads together, in cores
    double callback_inside = 0.0;    // the callback's own timing of its renders, over the time played
    double callback_outside = 0.0;   // the callback thread's CPU time (schedstat), over the time played
    double callback_ticks = 0.0;     // the same from its user and system ticks (stat)
    uint64_t start_underruns = 0;    // while the rings first fill
    uint64_t underruns = 0;          // after that
    uint64_t late = 0;               // periods begun more than a period after their time
};

// The show's clips on metered players, the decode work on a pool of `workers` threads, and a
// thread standing in for the audio callback: one period every 1.33 ms by the clock, for a
// start of `kStartSecs` (the rings fill) and then `seconds` measured. A callback that wakes
// late renders the periods it missed at once, so the rings drain at the real rate whatever
// the machine does meanwhile. The threads' CPU times are read from /proc while they run.
constexpr double kStartSecs = 0.5;

ShowFigures run_show(const Show& show, size_t workers, double seconds) {
    auto pool = std::make_shared<AudioWorker>(workers);
    Mixer mixer(2, kRate, pool);
    const auto players = show.players(mixer);
    if (players.empty()) throw std::runtime_error("file did not open: " + show.path);
    const auto decode_threads = threads_named("quibex-decode");

    // The callback thread; `phase` steps 0 (wait) → 1 (start) → 2 (measured part begun, set by
    // the callback) → 3 (all played, set by the callback) → 4 (may end).
    std::atomic<int> phase{0};
    std::atomic<pid_t> callback_tid{0};
    double inside_secs = 0.0;
    uint64_t late = 0;
    std::thread callback([&] {
        callback_tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (phase.load() < 1) std::this_thread::yield();
        std::vector<float> out(kPeriod * 2);
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(kPeriodSecs * 1e9));
        const auto start_periods = static_cast<size_t>(kStartSecs / kPeriodSecs);
        const auto periods = start_periods + static_cast<size_t>(seconds / kPeriodSecs);
        auto due = std::chrono::steady_clock::now();
        for (size_t n = 0; n < periods; ++n) {
            if (n == start_periods) {
                phase = 2;
                // The main thread takes its first readings now.
                while (phase.load() != 3) std::this_thread::yield();
            }
            const auto before = std::chrono::steady_clock::now();
            if (n > start_periods && before > due + period) ++late;
            mixer.render(out.data(), kPeriod);
            if (n >= start_periods)
                inside_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            due += period;
            if (n == start_periods) due = std::chrono::steady_clock::now() + period;
            std::this_thread::sleep_until(due);
        }
        phase = 4;
        while (phase.load() != 5) std::this_thread::yield();
    });
    while (callback_tid.load() == 0) std::this_thread::yield();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    ShowFigures f;
    f.workers = decode_threads.size();
    f.start_underruns = mixer.underruns();
    std::vector<ThreadCpu> decode_before;
    for (pid_t t : decode_threads) decode_before.push_back(thread_cpu(t));
    const ThreadCpu callback_before = thread_cpu(callback_tid);
    const auto wall0 = std::chrono::steady_clock::now();
    phase = 3;
    while (phase.load() != 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const ThreadCpu callback_after = thread_cpu(callback_tid);
    for (size_t i = 0; i < decode_threads.size(); ++i) {
        const double busy = (thread_cpu(decode_threads[i]).run_secs - decode_before[i].run_secs) / wall;
        f.worker_max_busy = std::max(f.worker_max_busy, busy);
        f.worker_total_busy += busy;
    }
    phase = 5;
    callback.join();
    f.callback_inside = inside_secs / wall;
    f.callback_outside = (callback_after.run_secs - callback_before.run_secs) / wall;
    f.callback_ticks = (callback_after.tick_secs - callback_before.tick_secs) / wall;
    f.underruns = mixer.underruns() - f.start_underruns;
    f.late = late;
    return f;
}

// The show in real time, measured from outside, with the decode pool sized to the machine and
// with a single decode thread, in alternating rounds. Per configuration the counters give the
// busiest decode thread's share of a core (goal: at most 0.5 with the pool), all decode threads
// together (cores), the callback thread's share of the time played, by its own timing and as the
// kernel accounts it (schedstat, and the coarse user+system ticks), and the underruns.
void BM_RealTimeShow(benchmark::State& state) {
    const Show show(state);
    constexpr int kRounds = 2;
    constexpr double kSecs = 3.0;
    const size_t pool_threads = AudioWorker::machine_threads();
    std::vector<ShowFigures> pool_runs, single_runs;
    for (auto _ : state) {
        for (int round = 0; round < 2 * kRounds; ++round) {
            const bool pool_turn = round % 2 == 0;
            (pool_turn ? pool_runs : single_runs).push_back(run_show(show, pool_turn ? pool_threads : 1, kSecs));
        }
    }
    auto report = [&](const char* prefix, const std::vector<ShowFigures>& runs) {
        ShowFigures worst;
        double inside = 0, outside = 0, ticks = 0, total = 0;
        for (const auto& r : runs) {
            worst.workers = r.workers;
            worst.worker_max_busy = std::max(worst.worker_max_busy, r.worker_max_busy);
            worst.underruns += r.underruns;
            worst.start_underruns += r.start_underruns;
            worst.late += r.late;
            inside += r.callback_inside;
            outside += r.callback_outside;
            ticks += r.callback_ticks;
            total += r.worker_total_busy;
        }
        const double n = static_cast<double>(runs.size());
        const std::string p(prefix);
        state.counters[p + "workers"] = static_cast<double>(worst.workers);
        state.counters[p + "worker_max_busy"] = worst.worker_max_busy;
        state.counters[p + "workers_cores"] = total / n;
        state.counters[p + "cb_inside"] = inside / n;
        state.counters[p + "cb_outside"] = outside / n;
        state.counters[p + "cb_ticks"] = ticks / n;
        state.counters[p + "underruns"] = static_cast<double>(worst.underruns);
        state.counters[p + "start_underruns"] = static_cast<double>(worst.start_underruns);
        state.counters[p + "late"] = static_cast<double>(worst.late);
    };
    report("pool_", pool_runs);
    report("one_", single_runs);
}
BENCHMARK(BM_RealTimeShow)
    ->Args({64, kWav16, 0})
    ->Args({64, kMp3, 0})
    ->Args({256, kWav16, 1})
    ->Args({256, kFlac, 1})
    ->Args({256, kMp3, 1})
    ->ArgNames({"voices", "format", "varispeed"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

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
