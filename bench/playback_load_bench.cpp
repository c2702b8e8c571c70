// Playback on a busy machine: a tone file plays through the real PulseAudio path (a private
// server with a null sink, the automatic buffer) while busy processes keep every core taken
// twice over, and the sink's monitor is recorded. Counted: the silent gaps in the recording
// (5 ms and longer), their total length, and the underruns of the mixer (a reader that fell
// behind). The short form plays 3 s; QUIBEX_LOAD_BENCH_SECS sets a longer run (600 for ten
// minutes, by hand). QUIBEX_LOAD_BENCH_BUFFER_MS plays with a fixed buffer instead, and
// QUIBEX_LOAD_BENCH_PAPLAY=1 has the server's own player play the file, to compare.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "database_fixtures.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/playback/sink.hpp"
#include "support/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace ab = quibex_core::audio_backend;
namespace pb = quibex_core::playback;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// Busy processes, two per core, at normal priority: each spins until it is ended.
class CpuHogs {
public:
    explicit CpuHogs(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~CpuHogs() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

struct Gaps {
    size_t count = 0;
    double silent_ms = 0.0;
    double longest_ms = 0.0;
};

// Silent stretches of 5 ms or more between the first and last sound of a recording.
Gaps gaps_in(const std::vector<float>& s, unsigned rate) {
    Gaps g;
    size_t first = 0, last = s.size();
    while (first < s.size() && std::fabs(s[first]) < 1e-4f) ++first;
    while (last > first && std::fabs(s[last - 1]) < 1e-4f) --last;
    const size_t least = rate / 200;
    size_t run = 0;
    auto close = [&] {
        if (run >= least) {
            ++g.count;
            const double ms = 1000.0 * double(run) / rate;
            g.silent_ms += ms;
            g.longest_ms = std::max(g.longest_ms, ms);
        }
        run = 0;
    };
    for (size_t i = first; i < last; ++i) {
        // A sine crosses zero: silence is a stretch of near-zero samples longer than a crossing.
        if (std::fabs(s[i]) < 1e-4f) ++run;
        else close();
    }
    close();
    return g;
}

void BM_ToneUnderCpuLoad(benchmark::State& state) {
    if (!sound_server::PulseServer::installed()) {
        state.SkipWithError("PulseAudio is not installed");
        return;
    }
    sound_server::PulseServer server;
    if (!server.start({"t"})) {
        state.SkipWithError("no private PulseAudio server could be started");
        return;
    }
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    const double secs = env_number("QUIBEX_LOAD_BENCH_SECS", 3.0);
    const auto buffer_ms = static_cast<uint32_t>(env_number("QUIBEX_LOAD_BENCH_BUFFER_MS", 0.0));
    dbtest::TempDir dir;
    const unsigned file_rate = 44100;
    std::vector<float> tone;
    for (size_t i = 0; i < size_t((secs + 1.0) * file_rate); ++i) {
        const float v = 0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / file_rate));
        tone.push_back(v);
        tone.push_back(v);
    }
    const std::string path = (dir.path() / "tone.wav").string();
    audio_fixtures::write_wav_f32(path, 2, file_rate, tone);

    Gaps total;
    uint64_t underruns = 0;
    for (auto _ : state) {
        std::unique_ptr<ab::AudioHost> host = ab::make_rtaudio_host(ab::RtApi::Pulse);
        auto stream = ab::open_default_stream(*host, buffer_ms);
        if (!stream || !*stream) {
            state.SkipWithError("the null sink could not be opened");
            return;
        }
        const pb::Mixer& mixer = (*stream)->mixer();
        sound_server::PulseServer::Recording rec(server, "t", "capture");
        rec.wait_for(rec.rate() / 10, 10s);
        const size_t from = rec.written();
        Gaps g;
        if (std::getenv("QUIBEX_LOAD_BENCH_PAPLAY")) {
            // The same file played by the sound server's own player, for comparison.
            CpuHogs hogs(2 * std::thread::hardware_concurrency());
            const pid_t pid = sound_server::PulseServer::spawn({"/usr/bin/paplay", "-d", "t", path},
                                                               {"PULSE_SERVER=" + server.address()},
                                                               server.dir() / "paplay.log");
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        } else {
            CpuHogs hogs(2 * std::thread::hardware_concurrency());
            auto player = pb::VolumeControlledPlayer::connect_new_with_meter(mixer, std::make_shared<pb::MeterState>());
            player->set_volume(1.0f);
            player->volume()->store(1.0f);
            if (!player->append_file(path, 1.0f, 1.0f)) {
                state.SkipWithError("the tone could not be queued");
                return;
            }
            player->play();
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
            player->stop();
        }
        std::this_thread::sleep_for(300ms);
        g = gaps_in(rec.samples(from), rec.rate());
        total.count += g.count;
        total.silent_ms += g.silent_ms;
        total.longest_ms = std::max(total.longest_ms, g.longest_ms);
        underruns += mixer.underruns();
    }
    state.counters["gaps"] = double(total.count);
    state.counters["silent_ms"] = total.silent_ms;
    state.counters["longest_gap_ms"] = total.longest_ms;
    state.counters["underruns"] = double(underruns);
}
BENCHMARK(BM_ToneUnderCpuLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
